// The client's protocol without sockets, on exact times: what it asks of
// X-Plane and when, what it takes from the replies and beacons.
#include "xplane/xplane_session.h"

#include "testing/xplane_standin/xplane_standin.h"
#include "xplane/aircraft_detection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr uint32_t XPLANE_IP = 0x0A000005;  // 10.0.0.5
constexpr uint32_t OTHER_IP = 0x0A000006;
const SteadyTime t0 = SteadyTime{} + 1h;

// A request as X-Plane reads it: the fields at their documented offsets.
struct Sent {
    XPlaneAddress to;
    int32_t frequency;
    int32_t index;
    std::string path;
};

int32_t int32At(const RrefRequest& bytes, size_t at) {
    return int32_t(uint32_t(bytes[at]) | uint32_t(bytes[at + 1]) << 8 | uint32_t(bytes[at + 2]) << 16 |
                   uint32_t(bytes[at + 3]) << 24);
}

// Everything queued, each batch taken as soon as the pause after the one
// before allows.
std::vector<Sent> drain(XPlaneSession& session, SteadyTime now) {
    std::vector<Sent> sent;
    std::vector<OutgoingRequest> batch;
    while (session.requestsPending()) {
        now = std::max(now, session.nextBatchDue());
        if (!session.takeBatch(now, &batch)) break;
        for (const OutgoingRequest& request : batch)
            sent.push_back({request.to, int32At(request.bytes, 5), int32At(request.bytes, 9),
                            reinterpret_cast<const char*>(request.bytes.data() + 13)});
    }
    return sent;
}

XPlaneSetting fixedAt(uint32_t ipv4, uint16_t port = 49000) {
    XPlaneSetting setting;
    setting.useBeacon = false;
    setting.address = {ipv4, port};
    return setting;
}

XPlaneSetting byBeacon() { return XPlaneSetting{}; }

std::vector<XPlaneEvent> ofKind(const std::vector<XPlaneEvent>& events, XPlaneEventKind kind) {
    std::vector<XPlaneEvent> found;
    for (const XPlaneEvent& event : events)
        if (event.kind == kind) found.push_back(event);
    return found;
}

void reply(XPlaneSession& session, const std::vector<std::pair<int32_t, float>>& values, SteadyTime now,
           std::vector<XPlaneEvent>* events, uint32_t from = XPLANE_IP) {
    std::vector<uint8_t> datagram = standInReply(values);
    session.takeReply(datagram.data(), datagram.size(), from, now, events);
}

// The ICAO characters of `icao` for the subscriptions in `sent`.
std::vector<std::pair<int32_t, float>> icaoValues(const std::vector<Sent>& sent, const std::string& icao) {
    std::vector<std::pair<int32_t, float>> values;
    for (const Sent& request : sent)
        for (size_t n = 0; n < XPLANE_ICAO_CHARACTERS; ++n)
            if (request.frequency > 0 && request.path == icaoCharacterDataref(n))
                values.push_back({request.index, n < icao.size() ? float(icao[n]) : 0.0f});
    return values;
}

int32_t indexOf(const std::vector<Sent>& sent, const std::string& path) {
    for (const Sent& request : sent)
        if (request.path == path && request.frequency > 0) return request.index;
    return -1;
}

// A session at a fixed address with the ToLiss A320 detected and its
// lighting subscribed.
struct DetectedA320 {
    XPlaneSession session{fixedAt(XPLANE_IP), builtInXPlaneProfiles(), XPlaneTimings{}};
    std::vector<XPlaneEvent> events;
    std::vector<Sent> subscribed;
    int32_t lighting = -1;

    DetectedA320() {
        session.start(t0, &events);
        subscribed = drain(session, t0);
        reply(session, icaoValues(subscribed, "A320"), t0, &events);
        reply(session, icaoValues(subscribed, "A320"), t0 + 500ms, &events);  // two readings agree
        session.subscribeLighting(&events);
        std::vector<Sent> more = drain(session, t0);
        subscribed.insert(subscribed.end(), more.begin(), more.end());
        lighting = indexOf(subscribed, "AirbusFBW/PanelBrightnessLevel");
    }
};

TEST(XPlaneSession, AFixedAddressIsAskedForTheIcaoCharactersAtOnce) {
    XPlaneSession session(fixedAt(XPLANE_IP, 49001), builtInXPlaneProfiles(), XPlaneTimings{});
    std::vector<XPlaneEvent> events;
    session.start(t0, &events);
    EXPECT_TRUE(events.empty());
    std::vector<Sent> sent = drain(session, t0);
    ASSERT_EQ(sent.size(), XPLANE_ICAO_CHARACTERS);
    std::set<int32_t> indices;
    for (size_t n = 0; n < sent.size(); ++n) {
        EXPECT_EQ(sent[n].to, (XPlaneAddress{XPLANE_IP, 49001}));
        EXPECT_EQ(sent[n].path, icaoCharacterDataref(n));
        EXPECT_EQ(sent[n].frequency, 2);
        indices.insert(sent[n].index);
    }
    EXPECT_EQ(indices.size(), sent.size()) << "each subscription its own index";
}

TEST(XPlaneSession, DetectsTheAircraftOnceEveryCharacterHasCome) {
    XPlaneSession session(fixedAt(XPLANE_IP), builtInXPlaneProfiles(), XPlaneTimings{});
    std::vector<XPlaneEvent> events;
    session.start(t0, &events);
    std::vector<Sent> sent = drain(session, t0);
    auto values = icaoValues(sent, "A320");
    reply(session, {values.begin(), values.begin() + 3}, t0, &events);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, XPlaneEventKind::Answering);
    EXPECT_EQ(events[0].address, (XPlaneAddress{XPLANE_IP, 49000}));
    EXPECT_FALSE(session.aircraftKnown()) << "three characters of eight";
    reply(session, {values.begin() + 3, values.end()}, t0, &events);
    reply(session, values, t0 + 500ms, &events);  // the second reading
    auto changed = ofKind(events, XPlaneEventKind::AircraftChanged);
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed[0].icao, "A320");
    EXPECT_EQ(changed[0].profile, 1);
    EXPECT_TRUE(drain(session, t0).empty()) << "the first aircraft needs no new subscriptions";
}

TEST(XPlaneSession, AnAircraftCountsOnceTwoReadingsInARowAgree) {
    XPlaneSession session(fixedAt(XPLANE_IP), builtInXPlaneProfiles(), XPlaneTimings{});
    std::vector<XPlaneEvent> events;
    session.start(t0, &events);
    auto values = icaoValues(drain(session, t0), "A320");
    reply(session, values, t0, &events);
    EXPECT_TRUE(ofKind(events, XPlaneEventKind::AircraftChanged).empty()) << "one reading";
    reply(session, values, t0 + 500ms, &events);
    ASSERT_EQ(ofKind(events, XPlaneEventKind::AircraftChanged).size(), 1u);
}

// X-Plane sends each subscription on its own schedule: a change of
// aircraft can fall between two datagrams of one reading, whose characters
// then spell neither aircraft.
TEST(XPlaneSession, AReadingMixedFromTwoAircraftIsNoAircraft) {
    DetectedA320 a;
    a.events.clear();
    reply(a.session, icaoValues(a.subscribed, "A330"), t0 + 1s, &a.events);
    reply(a.session, {{a.lighting, 0.6f}}, t0 + 1s, &a.events);
    reply(a.session, icaoValues(a.subscribed, "A333"), t0 + 1500ms, &a.events);
    EXPECT_TRUE(a.events.empty()) << "no reading was confirmed yet, and the lighting is held meanwhile";
    reply(a.session, icaoValues(a.subscribed, "A333"), t0 + 2s, &a.events);
    ASSERT_EQ(a.events.size(), 1u);
    EXPECT_EQ(a.events[0].kind, XPlaneEventKind::AircraftChanged);
    EXPECT_EQ(a.events[0].icao, "A333");
}

TEST(XPlaneSession, AnOddReadingHoldsTheLightingUntilTheAircraftIsReadAgain) {
    DetectedA320 a;
    a.events.clear();
    reply(a.session, icaoValues(a.subscribed, "A321"), t0 + 1s, &a.events);
    reply(a.session, {{a.lighting, 0.6f}}, t0 + 1s, &a.events);
    EXPECT_TRUE(a.events.empty());
    reply(a.session, icaoValues(a.subscribed, "A320"), t0 + 1500ms, &a.events);
    reply(a.session, {{a.lighting, 0.6f}}, t0 + 1500ms, &a.events);
    ASSERT_EQ(a.events.size(), 1u);
    EXPECT_EQ(a.events[0].kind, XPlaneEventKind::Value);
    EXPECT_EQ(a.events[0].value, 0.6f);
}

TEST(XPlaneSession, AfterSubscribingAgainTheLightingWaitsForTheAircraftToBeReadAgain) {
    DetectedA320 a;
    a.session.tick(t0 + 6s, &a.events);  // gone, and asked again
    std::vector<Sent> sent = drain(a.session, t0 + 6s);
    std::vector<Sent> again(sent.begin() + std::ptrdiff_t(a.subscribed.size()), sent.end());
    int32_t lighting = indexOf(again, "AirbusFBW/PanelBrightnessLevel");
    ASSERT_GE(lighting, 0);
    a.events.clear();
    // X-Plane may have come back with another aircraft: its lighting waits.
    reply(a.session, {{lighting, 0.3f}}, t0 + 7s, &a.events);
    EXPECT_EQ(ofKind(a.events, XPlaneEventKind::Value).size(), 0u);
    reply(a.session, icaoValues(again, "A320"), t0 + 7s, &a.events);
    reply(a.session, {{lighting, 0.3f}}, t0 + 7s, &a.events);
    auto values = ofKind(a.events, XPlaneEventKind::Value);
    ASSERT_EQ(values.size(), 1u);
    EXPECT_EQ(values[0].value, 0.3f);
}

TEST(XPlaneSession, ReportsTheLightingWhenItsValueIsNew) {
    DetectedA320 a;
    ASSERT_GE(a.lighting, 0);
    const Sent& lighting = a.subscribed.back();
    EXPECT_EQ(lighting.path, "AirbusFBW/PanelBrightnessLevel");
    EXPECT_EQ(lighting.frequency, 10);
    a.events.clear();
    reply(a.session, {{a.lighting, 0.4f}}, t0 + 100ms, &a.events);
    reply(a.session, {{a.lighting, 0.4f}}, t0 + 200ms, &a.events);
    reply(a.session, {{a.lighting, 0.7f}}, t0 + 300ms, &a.events);
    ASSERT_EQ(a.events.size(), 2u) << "0.4 once, then 0.7";
    EXPECT_EQ(a.events[0].kind, XPlaneEventKind::Value);
    EXPECT_EQ(a.events[0].dataref, "AirbusFBW/PanelBrightnessLevel");
    EXPECT_EQ(a.events[0].profile, 1);
    EXPECT_EQ(a.events[0].value, 0.4f);
    EXPECT_EQ(a.events[1].value, 0.7f);
}

TEST(XPlaneSession, ValuesCountOnlyFromTheXPlaneAskedAndASubscriptionInForce) {
    DetectedA320 a;
    a.events.clear();
    reply(a.session, {{a.lighting, 0.1f}}, t0, &a.events, OTHER_IP);
    reply(a.session, {{a.lighting + 100, 0.2f}}, t0, &a.events);
    reply(a.session, {{a.lighting, std::nanf("")}, {a.lighting, INFINITY}}, t0, &a.events);
    std::vector<uint8_t> torn = standInReply({{a.lighting, 0.3f}});
    torn.pop_back();
    a.session.takeReply(torn.data(), torn.size(), XPLANE_IP, t0, &a.events);
    // A good value after them shows that they would have been seen.
    reply(a.session, {{a.lighting, 0.5f}}, t0, &a.events);
    ASSERT_EQ(a.events.size(), 1u);
    EXPECT_EQ(a.events[0].value, 0.5f);
}

TEST(XPlaneSession, AChangeOfAircraftCancelsEverySubscriptionThenSubscribesAgain) {
    DetectedA320 a;
    a.events.clear();
    reply(a.session, icaoValues(a.subscribed, "A333"), t0 + 1s, &a.events);
    reply(a.session, icaoValues(a.subscribed, "A333"), t0 + 1s, &a.events);
    auto changed = ofKind(a.events, XPlaneEventKind::AircraftChanged);
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed[0].icao, "A333");
    EXPECT_EQ(changed[0].profile, 5);

    std::vector<Sent> sent = drain(a.session, t0 + 1s);
    ASSERT_EQ(sent.size(), a.subscribed.size() + XPLANE_ICAO_CHARACTERS);
    // First a cancel of each subscription, as it was made...
    for (size_t i = 0; i < a.subscribed.size(); ++i) {
        EXPECT_EQ(sent[i].frequency, 0);
        EXPECT_EQ(sent[i].index, a.subscribed[i].index);
        EXPECT_EQ(sent[i].path, a.subscribed[i].path);
    }
    // ...then the characters again under new indices; the lighting waits for
    // the caller to ask for the new aircraft's.
    std::vector<Sent> again(sent.begin() + std::ptrdiff_t(a.subscribed.size()), sent.end());
    for (const Sent& request : again) {
        EXPECT_GT(request.frequency, 0);
        EXPECT_NE(request.index, indexOf(a.subscribed, request.path)) << request.path;
    }
    EXPECT_EQ(a.session.subscriptionCount(), XPLANE_ICAO_CHARACTERS);

    // The old lighting's late values no longer count.
    a.events.clear();
    reply(a.session, {{a.lighting, 0.9f}}, t0 + 1s, &a.events);
    EXPECT_TRUE(a.events.empty());
    // The same aircraft reported under the new indices is no change.
    reply(a.session, icaoValues(again, "A333"), t0 + 2s, &a.events);
    EXPECT_TRUE(a.events.empty());
    ASSERT_TRUE(a.session.subscribeLighting(&a.events));
    std::vector<Sent> lighting = drain(a.session, t0 + 2s);
    ASSERT_EQ(lighting.size(), 1u);
    EXPECT_EQ(lighting[0].path, "laminar/a333/rheostats/integ_light_brightness");
}

TEST(XPlaneSession, ALightingValueBesideANewAircraftsCodeDoesNotCount) {
    DetectedA320 a;
    a.events.clear();
    // Datagrams that carry the old aircraft's lighting, read when the A330
    // was already loaded, with its code. The value is not the A320's any more.
    auto values = std::vector<std::pair<int32_t, float>>{{a.lighting, 0.9f}};
    auto codes = icaoValues(a.subscribed, "A333");
    values.insert(values.end(), codes.begin(), codes.end());
    reply(a.session, values, t0 + 1s, &a.events);
    values[0].second = 0.8f;
    reply(a.session, values, t0 + 1500ms, &a.events);
    ASSERT_EQ(a.events.size(), 1u);
    EXPECT_EQ(a.events[0].kind, XPlaneEventKind::AircraftChanged);
    EXPECT_EQ(a.events[0].icao, "A333");
}

TEST(XPlaneSession, AnAircraftWithoutProfileHasNoLightingToSubscribe) {
    XPlaneSession session(fixedAt(XPLANE_IP), builtInXPlaneProfiles(), XPlaneTimings{});
    std::vector<XPlaneEvent> events;
    session.start(t0, &events);
    auto codes = icaoValues(drain(session, t0), "C172");
    reply(session, codes, t0, &events);
    reply(session, codes, t0 + 500ms, &events);
    auto changed = ofKind(events, XPlaneEventKind::AircraftChanged);
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed[0].icao, "C172");
    EXPECT_EQ(changed[0].profile, -1);
    EXPECT_FALSE(session.subscribeLighting(&events));
    EXPECT_TRUE(drain(session, t0).empty());
}

TEST(XPlaneSession, SilenceIsGoneAndAFixedAddressIsAskedAgainAfterCancels) {
    DetectedA320 a;
    a.events.clear();
    SteadyTime lastReply = t0 + 2s;
    reply(a.session, {{a.lighting, 0.4f}}, lastReply, &a.events);
    a.events.clear();
    a.session.tick(lastReply + 4999ms, &a.events);
    EXPECT_TRUE(a.events.empty());
    EXPECT_EQ(a.session.nextDue(), lastReply + 5s);
    a.session.tick(lastReply + 5s, &a.events);
    ASSERT_EQ(a.events.size(), 1u);
    EXPECT_EQ(a.events[0].kind, XPlaneEventKind::Gone);
    EXPECT_FALSE(a.session.answering());

    // Subscribed last at t0, more than retryEvery ago: asked again at once,
    // every old subscription cancelled first, the lighting included again.
    std::vector<Sent> sent = drain(a.session, lastReply + 5s);
    ASSERT_EQ(sent.size(), 2 * a.subscribed.size());
    for (size_t i = 0; i < a.subscribed.size(); ++i) {
        EXPECT_EQ(sent[i].frequency, 0);
        EXPECT_EQ(sent[i].index, a.subscribed[i].index);
    }
    std::vector<Sent> again(sent.begin() + std::ptrdiff_t(a.subscribed.size()), sent.end());
    int32_t lighting = indexOf(again, "AirbusFBW/PanelBrightnessLevel");
    ASSERT_GE(lighting, 0);

    // No answer: asked again every retryEvery, never more than one set in force.
    a.session.tick(lastReply + 9999ms, &a.events);
    EXPECT_TRUE(drain(a.session, lastReply + 9999ms).empty());
    a.session.tick(lastReply + 10s, &a.events);
    EXPECT_EQ(drain(a.session, lastReply + 10s).size(), 2 * a.subscribed.size());
    EXPECT_EQ(a.session.subscriptionCount(), a.subscribed.size());
}

TEST(XPlaneSession, RequestsLeaveInBatchesOfAHundredWithAPause) {
    std::vector<XPlaneProfile> many;
    for (int i = 0; i < 150; ++i) many.push_back({"P", "P", "", "my/detect/" + std::to_string(i), "my/light", 1.0});
    // Profiles sharing a detect dataref share its subscription.
    many.push_back({"Q", "Q", "", "my/detect/0", "my/light", 1.0});
    XPlaneSession session(fixedAt(XPLANE_IP), many, XPlaneTimings{});
    std::vector<XPlaneEvent> events;
    session.start(t0, &events);
    std::vector<OutgoingRequest> batch;
    ASSERT_TRUE(session.takeBatch(t0, &batch));
    EXPECT_EQ(batch.size(), 100u);
    EXPECT_FALSE(session.takeBatch(t0 + 49ms, &batch));
    EXPECT_EQ(session.nextDue(), t0 + 50ms);
    ASSERT_TRUE(session.takeBatch(t0 + 50ms, &batch));
    EXPECT_EQ(batch.size(), XPLANE_ICAO_CHARACTERS + 150 - 100);
    EXPECT_FALSE(session.requestsPending());
}

TEST(XPlaneSession, AClockThatWentBackDoesNotHoldTheRequests) {
    XPlaneSession session(fixedAt(XPLANE_IP), builtInXPlaneProfiles(), XPlaneTimings{});
    std::vector<XPlaneEvent> events;
    session.start(t0 + 1h, &events);
    std::vector<OutgoingRequest> batch;
    ASSERT_TRUE(session.takeBatch(t0 + 1h, &batch));
    session.cancelAll();
    // An hour earlier than the last batch: no pause is that long.
    EXPECT_TRUE(session.takeBatch(t0, &batch));
    EXPECT_EQ(batch.size(), XPLANE_ICAO_CHARACTERS);
}

TEST(XPlaneSession, ADetectDatarefAboveZeroPicksItsProfile) {
    std::vector<XPlaneProfile> table = {{"Mine", "MINE", "", "my/loaded", "my/panel[3]", 2.0}};
    XPlaneSession session(fixedAt(XPLANE_IP), table, XPlaneTimings{});
    std::vector<XPlaneEvent> events;
    session.start(t0, &events);
    std::vector<Sent> sent = drain(session, t0);
    int32_t detect = indexOf(sent, "my/loaded");
    ASSERT_GE(detect, 0);
    auto values = icaoValues(sent, "C172");
    values.push_back({detect, 0.0f});
    reply(session, values, t0, &events);
    reply(session, values, t0 + 500ms, &events);
    auto changed = ofKind(events, XPlaneEventKind::AircraftChanged);
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed[0].profile, -1);

    events.clear();
    values.back().second = 1.0f;
    reply(session, values, t0 + 1s, &events);
    reply(session, values, t0 + 1500ms, &events);
    changed = ofKind(events, XPlaneEventKind::AircraftChanged);
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed[0].icao, "C172");
    EXPECT_EQ(changed[0].profile, 0);
    // Every subscription starts again (the characters are needed again
    // before the next decision), then the lighting's element.
    drain(session, t0 + 1s);
    ASSERT_TRUE(session.subscribeLighting(&events));
    std::vector<Sent> lighting = drain(session, t0 + 1s);
    ASSERT_EQ(lighting.size(), 1u);
    EXPECT_EQ(lighting[0].path, "my/panel[3]");
}

TEST(XPlaneSession, ALightingDatarefThatCannotBeSentIsAProblem) {
    std::vector<XPlaneProfile> table = {{"Long", "LONG", "C172", "", std::string(400, 'x'), 1.0}};
    XPlaneSession session(fixedAt(XPLANE_IP), table, XPlaneTimings{});
    std::vector<XPlaneEvent> events;
    session.start(t0, &events);
    auto codes = icaoValues(drain(session, t0), "C172");
    reply(session, codes, t0, &events);
    reply(session, codes, t0 + 500ms, &events);
    events.clear();
    session.subscribeLighting(&events);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, XPlaneEventKind::Problem);
    EXPECT_NE(events[0].text.find("longer than 399 characters"), std::string::npos) << events[0].text;
    EXPECT_TRUE(drain(session, t0).empty());
    // Said once, not again at each retry.
    events.clear();
    session.tick(t0 + 6s, &events);
    session.tick(t0 + 12s, &events);
    EXPECT_TRUE(ofKind(events, XPlaneEventKind::Problem).empty());
    EXPECT_EQ(ofKind(events, XPlaneEventKind::Gone).size(), 1u) << "the retries did happen";
}

void beacon(XPlaneSession& session, const StandInBeaconFields& fields, uint32_t from, SteadyTime now,
            std::vector<XPlaneEvent>* events) {
    std::vector<uint8_t> datagram = standInBeacon(fields);
    session.takeBeacon(datagram.data(), datagram.size(), from, now, events);
}

TEST(XPlaneSession, TakesTheAddressFromTheSenderAndThePortFromTheBeacon) {
    XPlaneSession session(byBeacon(), builtInXPlaneProfiles(), XPlaneTimings{});
    std::vector<XPlaneEvent> events;
    session.start(t0, &events);
    EXPECT_TRUE(drain(session, t0).empty()) << "nothing to ask before the beacon";
    StandInBeaconFields fields;
    fields.port = 49123;
    fields.versionNumber = 121400;
    fields.computerName = "Cockpit";
    beacon(session, fields, XPLANE_IP, t0, &events);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, XPlaneEventKind::BeaconHeard);
    EXPECT_EQ(events[0].address, (XPlaneAddress{XPLANE_IP, 49123}));
    EXPECT_EQ(events[0].text, "X-Plane 121400 on \"Cockpit\"");
    std::vector<Sent> sent = drain(session, t0);
    ASSERT_EQ(sent.size(), XPLANE_ICAO_CHARACTERS);
    for (const Sent& request : sent) EXPECT_EQ(request.to, (XPlaneAddress{XPLANE_IP, 49123}));
    // The next beacon of the same X-Plane asks nothing again.
    beacon(session, fields, XPLANE_IP, t0 + 1s, &events);
    EXPECT_TRUE(drain(session, t0 + 1s).empty());
}

TEST(XPlaneSession, BeaconsItCannotFollowAreReportedOncePerSenderAndReason) {
    XPlaneSession session(byBeacon(), builtInXPlaneProfiles(), XPlaneTimings{});
    std::vector<XPlaneEvent> events;
    StandInBeaconFields version2, planeMaker, visual, noPort;
    version2.majorVersion = 2;
    planeMaker.application = 2;
    visual.role = 2;
    noPort.port = 0;
    const struct {
        StandInBeaconFields fields;
        const char* reason;
    } cases[] = {
        {version2, "beacon version 2.2 (only version 1 is understood)"},
        {planeMaker, "application 2, not X-Plane"},
        {visual, "role 2: not the master, whose cockpit the tiller follows"},
        {noPort, "port 0"},
    };
    for (const auto& c : cases) {
        events.clear();
        beacon(session, c.fields, OTHER_IP, t0, &events);
        beacon(session, c.fields, OTHER_IP, t0 + 1s, &events);
        ASSERT_EQ(events.size(), 1u) << c.reason;
        EXPECT_EQ(events[0].kind, XPlaneEventKind::BeaconIgnored);
        EXPECT_EQ(events[0].address.ipv4, OTHER_IP);
        EXPECT_EQ(events[0].text, c.reason);
    }
    std::vector<uint8_t> cut = standInBeacon(StandInBeaconFields{});
    cut.resize(20);
    events.clear();
    session.takeBeacon(cut.data(), cut.size(), OTHER_IP, t0, &events);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].text, "a beacon cut short");
    EXPECT_FALSE(session.addressKnown());
    EXPECT_TRUE(drain(session, t0).empty());
}

TEST(XPlaneSession, KeepsTheXPlaneThatAnswersAndMovesOnlyOnceItIsGone) {
    XPlaneSession session(byBeacon(), builtInXPlaneProfiles(), XPlaneTimings{});
    std::vector<XPlaneEvent> events;
    StandInBeaconFields fields;
    beacon(session, fields, XPLANE_IP, t0, &events);
    std::vector<Sent> first = drain(session, t0);
    reply(session, icaoValues(first, "A320"), t0, &events);
    ASSERT_TRUE(session.answering());

    // Another X-Plane beacons: the one that answers is kept.
    events.clear();
    beacon(session, fields, OTHER_IP, t0 + 6s, &events);
    EXPECT_TRUE(events.empty());
    EXPECT_TRUE(drain(session, t0 + 6s).empty());

    // Gone: with the beacon, time alone brings no retry...
    session.tick(t0 + 6s, &events);
    ASSERT_EQ(ofKind(events, XPlaneEventKind::Gone).size(), 1u);
    EXPECT_TRUE(drain(session, t0 + 6s).empty());
    // ...the next beacon does, and may come from another X-Plane: the
    // cancels go where the subscriptions were made.
    events.clear();
    beacon(session, fields, OTHER_IP, t0 + 7s, &events);
    ASSERT_EQ(ofKind(events, XPlaneEventKind::BeaconHeard).size(), 1u);
    std::vector<Sent> sent = drain(session, t0 + 7s);
    ASSERT_EQ(sent.size(), 2 * XPLANE_ICAO_CHARACTERS);
    for (size_t i = 0; i < XPLANE_ICAO_CHARACTERS; ++i) {
        EXPECT_EQ(sent[i].frequency, 0);
        EXPECT_EQ(sent[i].to.ipv4, XPLANE_IP);
        EXPECT_EQ(sent[i + XPLANE_ICAO_CHARACTERS].frequency, 2);
        EXPECT_EQ(sent[i + XPLANE_ICAO_CHARACTERS].to.ipv4, OTHER_IP);
    }
}

TEST(XPlaneSession, WithAnAddressSetBeaconsAreNotFollowed) {
    XPlaneSession session(fixedAt(XPLANE_IP), builtInXPlaneProfiles(), XPlaneTimings{});
    std::vector<XPlaneEvent> events;
    session.start(t0, &events);
    drain(session, t0);
    beacon(session, StandInBeaconFields{}, OTHER_IP, t0 + 10s, &events);
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(session.address().ipv4, XPLANE_IP);
}

TEST(XPlaneSession, CancelAllLeavesNothingInForce) {
    DetectedA320 a;
    a.session.cancelAll();
    std::vector<Sent> sent = drain(a.session, t0);
    ASSERT_EQ(sent.size(), a.subscribed.size());
    for (size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(sent[i].frequency, 0);
        EXPECT_EQ(sent[i].index, a.subscribed[i].index);
        EXPECT_EQ(sent[i].path, a.subscribed[i].path);
    }
    EXPECT_EQ(a.session.subscriptionCount(), 0u);
}

}  // namespace
