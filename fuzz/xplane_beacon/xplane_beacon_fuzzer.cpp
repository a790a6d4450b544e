// Datagrams on X-Plane's beacon port: each is decoded, then taken by a
// client that follows the beacon, a second apart. A decoded beacon holds
// what its bytes say, and no run of beacons leaves more than one set of
// subscriptions, or one at port 0.
//
// Input: datagrams, each as (sender, one byte: 10.0.0.<byte>; length, two
// bytes, little-endian; that many bytes).
#include "xplane/aircraft_detection.h"
#include "xplane/xplane_session.h"

#include <cstdlib>

static void checkDecoded(const uint8_t* data, size_t size) {
    XPlaneBeacon beacon;
    BeaconVerdict verdict = decodeBeacon(data, size, &beacon);
    if (verdict == BeaconVerdict::NotABeacon || verdict == BeaconVerdict::TooShort) return;
    if (size < BEACON_MIN_SIZE) std::abort();
    if ((verdict == BeaconVerdict::Accepted) != (beacon.majorVersion == BEACON_SUPPORTED_MAJOR_VERSION)) std::abort();
    if (beacon.port != uint16_t(data[BEACON_PORT] | data[BEACON_PORT + 1] << 8)) std::abort();
    if (beacon.computerName.size() > BEACON_COMPUTER_NAME_SIZE) std::abort();
    for (char c : beacon.computerName)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) std::abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    XPlaneSession session(XPlaneSetting{}, builtInXPlaneProfiles(), XPlaneTimings{});
    SteadyTime now = SteadyTime{} + std::chrono::hours(1);
    std::vector<XPlaneEvent> events;
    std::vector<OutgoingRequest> batch;
    size_t at = 0;
    while (at + 3 <= size) {
        uint32_t sender = 0x0A000000u | data[at];
        size_t length = std::min(size_t(data[at + 1] | data[at + 2] << 8), size - at - 3);
        at += 3;
        checkDecoded(data + at, length);
        session.takeBeacon(data + at, length, sender, now, &events);
        session.tick(now, &events);
        while (session.takeBatch(now, &batch))
            for (const OutgoingRequest& request : batch)
                if (request.to.port == 0) std::abort();
        if (session.subscriptionCount() > XPLANE_ICAO_CHARACTERS) std::abort();
        at += length;
        now += std::chrono::seconds(1);
    }
    return 0;
}
