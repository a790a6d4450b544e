// Messages from the simulator as the simulator source takes them, without a
// connection (every subscription the aircraft check starts fails, as a
// broken one would), for the built-in aircraft and a user profile with a
// detection of its own. A lighting value handed on is exactly the value its
// report carries; an aircraft check answers for every profile of the table.
//
// Input: pairs of (message length, one byte, 0..255; that many bytes); a
// length byte with its top bit set ends the pass after its message.
#include "sim/aircraft_check.h"
#include "sim/simconnect_source.h"
#include "simconnect/wire.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

class CheckedEvents final : public LightingEvents {
public:
    const uint8_t* message = nullptr;
    uint32_t size = 0;
    size_t tableSize = 0;
    void aircraftChecked(const std::vector<bool>& loaded) override {
        if (loaded.size() != tableSize) std::abort();
    }
    void lightingValue(size_t position, double value) override {
        if (position >= tableSize || !message || size < OBJECT_DATA_VALUES + 8) std::abort();
        double carried = getF64(message, OBJECT_DATA_VALUES);
        if (std::memcmp(&carried, &value, sizeof value) != 0) std::abort();
    }
};

const std::vector<AircraftProfile>& profiles() {
    static const std::vector<AircraftProfile> table = parseAircraftProfiles(
        "[Mine]\nLabel=MINE\nDetect=L:MINE\nLighting=L:MINE_LIGHT\nFullScale=3\n", "Aircraft.ini", nullptr);
    return table;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The source logs every message on standard output.
    if (!std::freopen("/dev/null", "w", stdout)) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    SimConnectSource source;
    source.detect(profiles());
    CheckedEvents events;
    events.tableSize = profiles().size();
    size_t at = 0;
    while (at < size) {
        uint8_t head = data[at++];
        size_t length = std::min<size_t>(head & 0x7F, size - at);
        // The client hands over aligned copies; so does this.
        uint8_t* message = static_cast<uint8_t*>(std::malloc(length ? length : 1));
        if (length) std::memcpy(message, data + at, length);
        events.message = message;
        events.size = uint32_t(length);
        source.takeMessage(message, uint32_t(length), events);
        events.message = nullptr;
        if (head & 0x80) source.finishPass(events);
        std::free(message);
        at += length;
    }
    source.finishPass(events);
    return 0;
}
