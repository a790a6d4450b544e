#pragma once
// X-Plane's UDP data interface, as Laminar Research documents it in
// "Exchanging Data with X-Plane" (X-Plane's Instructions folder): dataref
// subscriptions (RREF), their replies, and the beacon (BECN) by which a
// running X-Plane announces itself. Every number is little-endian.
//
// The decoders take any bytes: whatever arrives on a UDP port is outside
// input.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Where X-Plane beacons, and where it listens unless told otherwise.
constexpr const char* XPLANE_BEACON_GROUP = "239.255.1.1";
constexpr uint16_t XPLANE_BEACON_PORT = 49707;
constexpr uint16_t XPLANE_DEFAULT_PORT = 49000;

// Subscription request: "RREF\0", frequency (times a second, 0 cancels),
// the index X-Plane puts on each value, the dataref's path NUL-padded.
constexpr size_t RREF_REQUEST_SIZE = 413;
constexpr size_t RREF_REQUEST_FREQUENCY = 5;
constexpr size_t RREF_REQUEST_INDEX = 9;
constexpr size_t RREF_REQUEST_PATH = 13;
constexpr size_t RREF_PATH_FIELD_SIZE = 400;  // the path and at least one NUL
constexpr int32_t RREF_CANCEL_FREQUENCY = 0;

// Reply: "RREF" and one byte that varies between versions, then pairs of
// (int32 index, float32 value).
constexpr size_t RREF_REPLY_HEADER_SIZE = 5;
constexpr size_t RREF_REPLY_PAIR_SIZE = 8;
constexpr size_t RREF_REPLY_MAX_PAIRS = 183;

// Beacon: "BECN\0", then the packed fields below; the computer's name is
// NUL-terminated within its 500 bytes. Minor version 2 adds a port after the
// name, which nothing here needs.
constexpr size_t BEACON_MAJOR_VERSION = 5;   // uint8
constexpr size_t BEACON_MINOR_VERSION = 6;   // uint8
constexpr size_t BEACON_APPLICATION = 7;     // int32: 1 X-Plane, 2 PlaneMaker
constexpr size_t BEACON_VERSION_NUMBER = 11; // int32: 120100 for 12.1.0
constexpr size_t BEACON_ROLE = 15;           // uint32: 1 master, 2 external visual, 3 instructor station
constexpr size_t BEACON_PORT = 19;           // uint16: where X-Plane listens
constexpr size_t BEACON_COMPUTER_NAME = 21;
constexpr size_t BEACON_COMPUTER_NAME_SIZE = 500;
constexpr size_t BEACON_MIN_SIZE = BEACON_COMPUTER_NAME;
constexpr uint8_t BEACON_SUPPORTED_MAJOR_VERSION = 1;
constexpr int32_t BEACON_APPLICATION_XPLANE = 1;
constexpr uint32_t BEACON_ROLE_MASTER = 1;

using RrefRequest = std::array<uint8_t, RREF_REQUEST_SIZE>;

// The request for `path` ("sim/aircraft/view/acf_ICAO[0]"). False, with the
// reason in *error, for a path that is empty, holds a NUL or does not fit.
bool encodeRrefRequest(std::string_view path, int32_t frequency, int32_t index, RrefRequest* request,
                       std::string* error);

struct RrefValue {
    int32_t index;
    float value;
};

// The values of one reply datagram. False (and *values untouched) for
// anything that is not a whole reply: another tag, a pair cut short, more
// pairs than X-Plane puts in one datagram.
bool decodeRrefReply(const uint8_t* data, size_t size, std::vector<RrefValue>* values);

struct XPlaneBeacon {
    uint8_t majorVersion = 0;
    uint8_t minorVersion = 0;
    int32_t application = 0;
    int32_t versionNumber = 0;
    uint32_t role = 0;
    uint16_t port = 0;
    std::string computerName;  // control characters replaced by '?'
};

enum class BeaconVerdict {
    Accepted,
    NotABeacon,          // another tag
    TooShort,            // ends before the port
    UnsupportedVersion,  // a major version other than 1
};

BeaconVerdict decodeBeacon(const uint8_t* data, size_t size, XPlaneBeacon* beacon);
