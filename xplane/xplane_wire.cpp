#include "xplane/xplane_wire.h"

#include <algorithm>
#include <cstring>

static const char RREF_TAG[4] = {'R', 'R', 'E', 'F'};
static const char BEACON_TAG[4] = {'B', 'E', 'C', 'N'};
constexpr size_t TAG_SIZE = 4;

static void putI32(uint8_t* at, int32_t value) {
    uint32_t bits = uint32_t(value);
    for (int i = 0; i < 4; ++i) at[i] = uint8_t(bits >> (8 * i));
}

static uint32_t getU32(const uint8_t* at) {
    return uint32_t(at[0]) | uint32_t(at[1]) << 8 | uint32_t(at[2]) << 16 | uint32_t(at[3]) << 24;
}

static float getF32(const uint8_t* at) {
    uint32_t bits = getU32(at);
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

bool encodeRrefRequest(std::string_view path, int32_t frequency, int32_t index, RrefRequest* request,
                       std::string* error) {
    if (path.empty()) {
        if (error) *error = "the dataref's path is empty";
        return false;
    }
    if (path.size() >= RREF_PATH_FIELD_SIZE) {
        if (error) *error = "the dataref's path is longer than " + std::to_string(RREF_PATH_FIELD_SIZE - 1) + " characters";
        return false;
    }
    if (path.find('\0') != std::string_view::npos) {
        if (error) *error = "the dataref's path holds a NUL character";
        return false;
    }
    request->fill(0);
    std::memcpy(request->data(), RREF_TAG, TAG_SIZE);  // the NUL after the tag is the fill's
    putI32(request->data() + RREF_REQUEST_FREQUENCY, frequency);
    putI32(request->data() + RREF_REQUEST_INDEX, index);
    std::memcpy(request->data() + RREF_REQUEST_PATH, path.data(), path.size());
    return true;
}

bool decodeRrefReply(const uint8_t* data, size_t size, std::vector<RrefValue>* values) {
    if (size < RREF_REPLY_HEADER_SIZE || std::memcmp(data, RREF_TAG, TAG_SIZE) != 0) return false;
    size_t body = size - RREF_REPLY_HEADER_SIZE;
    if (body % RREF_REPLY_PAIR_SIZE != 0 || body / RREF_REPLY_PAIR_SIZE > RREF_REPLY_MAX_PAIRS) return false;
    values->clear();
    for (size_t at = RREF_REPLY_HEADER_SIZE; at < size; at += RREF_REPLY_PAIR_SIZE)
        values->push_back({int32_t(getU32(data + at)), getF32(data + at + 4)});
    return true;
}

BeaconVerdict decodeBeacon(const uint8_t* data, size_t size, XPlaneBeacon* beacon) {
    if (size < TAG_SIZE || std::memcmp(data, BEACON_TAG, TAG_SIZE) != 0) return BeaconVerdict::NotABeacon;
    if (size < BEACON_MIN_SIZE) return BeaconVerdict::TooShort;
    XPlaneBeacon decoded;
    decoded.majorVersion = data[BEACON_MAJOR_VERSION];
    decoded.minorVersion = data[BEACON_MINOR_VERSION];
    decoded.application = int32_t(getU32(data + BEACON_APPLICATION));
    decoded.versionNumber = int32_t(getU32(data + BEACON_VERSION_NUMBER));
    decoded.role = getU32(data + BEACON_ROLE);
    decoded.port = uint16_t(data[BEACON_PORT] | data[BEACON_PORT + 1] << 8);
    // The name ends at its NUL, at the end of its field or of the datagram.
    size_t end = std::min(size, BEACON_COMPUTER_NAME + BEACON_COMPUTER_NAME_SIZE);
    for (size_t at = BEACON_COMPUTER_NAME; at < end && data[at] != 0; ++at)
        decoded.computerName.push_back(data[at] < 0x20 || data[at] == 0x7F ? '?' : char(data[at]));
    *beacon = std::move(decoded);
    return beacon->majorVersion == BEACON_SUPPORTED_MAJOR_VERSION ? BeaconVerdict::Accepted
                                                                  : BeaconVerdict::UnsupportedVersion;
}
