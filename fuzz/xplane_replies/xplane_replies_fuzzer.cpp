// Datagrams on the client's reply port, from X-Plane (10.0.0.5) or another
// sender, taken by a client with its ICAO characters (indices 1-8) and a
// detect dataref (index 9) subscribed. The decoder takes only whole replies;
// a value reported is finite and the lighting of the profile last
// subscribed, under the table in force; no run of replies, aircraft changes,
// new tables and silences piles subscriptions up.
//
// Input: datagrams, each as (control, one byte: bit 0 from another sender,
// bit 1 subscribe the detected aircraft's lighting afterwards, bit 2 six
// seconds of silence first, bit 3 subscribe the fallback's lighting
// afterwards, bit 4 the other table first; length, two bytes,
// little-endian; that many bytes).
#include "xplane/aircraft_detection.h"
#include "xplane/xplane_session.h"

#include <cmath>
#include <cstdlib>

constexpr uint32_t XPLANE_IP = 0x0A000005;

static void checkDecoded(const uint8_t* data, size_t size) {
    std::vector<RrefValue> values;
    if (!decodeRrefReply(data, size, &values)) return;
    if (size < RREF_REPLY_HEADER_SIZE || (size - RREF_REPLY_HEADER_SIZE) % RREF_REPLY_PAIR_SIZE != 0) std::abort();
    if (values.size() != (size - RREF_REPLY_HEADER_SIZE) / RREF_REPLY_PAIR_SIZE) std::abort();
    if (values.size() > RREF_REPLY_MAX_PAIRS) std::abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    XPlaneSetting where;
    where.useBeacon = false;
    where.address = {XPLANE_IP, 49000};
    std::vector<XPlaneProfile> tables[2] = {builtInXPlaneProfiles(), {}};
    tables[0].push_back({"Mine", "MINE", "", "my/loaded", "my/panel[2]", 1.0});
    tables[0].push_back({"Any", "ANY", "", "", "any/panel", 1.0});  // the fallback
    tables[1] = {{"Other", "OTHER", "A320", "", "other/panel", 1.0}, {"Any", "ANY", "", "", "any/flood[1]", 2.0}};
    size_t table = 0;
    int subscribed = -1;  // whose lighting, under the table in force
    XPlaneSession session(where, tables[0], XPlaneTimings{});
    SteadyTime now = SteadyTime{} + std::chrono::hours(1);
    std::vector<XPlaneEvent> events;
    std::vector<OutgoingRequest> batch;
    session.start(now, &events);
    const size_t mostInForce = XPLANE_ICAO_CHARACTERS + 2;  // and the detect dataref, and one lighting
    size_t at = 0;
    while (at + 3 <= size) {
        uint8_t control = data[at];
        size_t length = std::min(size_t(data[at + 1] | data[at + 2] << 8), size - at - 3);
        at += 3;
        if (control & 4) {
            now += std::chrono::seconds(6);
            session.tick(now, &events);
        }
        if (control & 16) {
            table = 1 - table;
            if (!session.setProfiles(tables[table], now, &events)) std::abort();
            subscribed = -1;
        }
        const std::vector<XPlaneProfile>& profiles = tables[table];
        checkDecoded(data + at, length);
        events.clear();
        session.takeReply(data + at, length, control & 1 ? XPLANE_IP + 1 : XPLANE_IP, now, &events);
        for (const XPlaneEvent& event : events) {
            if (event.kind == XPlaneEventKind::AircraftChanged) subscribed = -1;  // the lighting goes with the aircraft
            if (event.kind != XPlaneEventKind::Value) continue;
            if (!std::isfinite(event.value) || event.profile != subscribed) std::abort();
            if (event.dataref != profiles[size_t(event.profile)].lightingDataref) std::abort();
        }
        if ((control & 2) && session.subscribeLighting(&events)) subscribed = session.profile();
        if ((control & 8) && session.subscribeLighting(int(profiles.size()) - 1, &events))
            subscribed = int(profiles.size()) - 1;
        while (session.takeBatch(now, &batch)) now += std::chrono::milliseconds(50);
        if (session.subscriptionCount() > mostInForce) std::abort();
        at += length;
        now += std::chrono::milliseconds(100);
    }
    return 0;
}
