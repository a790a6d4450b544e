// Arbitrary byte streams, cut into reads at arbitrary points, through the
// receive path and dispatchMessages. Every delivered message must be exactly
// what a plain framer finds in the same stream, and a malformed size word
// must end the connection with 0x80004004.
//
// Input: one byte of settings (bit 0: a 4 MiB maximum message size instead
// of the default; bit 1: dispatch after every read), then pairs of
// (read length - 1, that many stream bytes).
#include "simconnect/client.h"
#include "simconnect/messages.h"
#include "simconnect/wire.h"
#include "testing/simserver/receive_feed.h"

#include <cstdlib>
#include <cstring>
#include <vector>

using Bytes = std::vector<uint8_t>;

static void collect(const void* message, uint32_t size, void* context) {
    auto* bytes = static_cast<const uint8_t*>(message);
    if (size < 12 || getU32(message, 0) != size) std::abort();
    static_cast<std::vector<Bytes>*>(context)->emplace_back(bytes, bytes + size);
}

// What a plain framer finds; *malformed when a bad size word is reached.
static std::vector<Bytes> frame(const Bytes& stream, uint32_t maxSize, bool* malformed) {
    std::vector<Bytes> messages;
    *malformed = false;
    size_t at = 0;
    while (stream.size() - at >= 4) {
        uint32_t size = getU32(stream.data() + at, 0);
        if (size < 4 || size > maxSize || size > RECEIVE_BUFFER_LIMIT) {
            *malformed = true;
            break;
        }
        if (stream.size() - at < size) break;
        if (size >= 12) messages.emplace_back(stream.begin() + long(at), stream.begin() + long(at + size));
        at += size;
    }
    return messages;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    uint32_t maxSize = (data[0] & 1) ? 4u << 20 : DEFAULT_MAX_RECEIVE_SIZE;
    bool dispatchEachRead = data[0] & 2;
    ClientClient* client = newFedConnection(maxSize);
    std::vector<Bytes> delivered;
    Bytes stream;
    int32_t status = 0;
    size_t at = 1;
    while (at < size && !client->closedWithFailure.load()) {
        size_t length = std::min<size_t>(size_t(data[at]) + 1, size - at - 1);
        ++at;
        for (size_t done = 0; done < length && !client->closedWithFailure.load();) {
            uint32_t taken = feedBytes(client, data + at + done, uint32_t(length - done));
            if (taken == 0) std::abort();  // a live connection always has room
            stream.insert(stream.end(), data + at + done, data + at + done + taken);
            done += taken;
        }
        at += length;
        if (dispatchEachRead) status = dispatchMessages(client, collect, &delivered);
    }
    status = dispatchMessages(client, collect, &delivered);

    bool malformed;
    std::vector<Bytes> expected = frame(stream, maxSize, &malformed);
    if (delivered != expected) std::abort();
    if (malformed != (status == SC_ABORT)) std::abort();
    if (!malformed && status != 0) std::abort();
    freeFedConnection(client);
    return 0;
}
