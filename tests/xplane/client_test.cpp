// The client against the stand-in X-Plane on the loopback, at the address a
// setting names: subscriptions, values, a change of aircraft, restarts,
// silence, and nothing left subscribed at the end.
#include "xplane/xplane_client.h"

#include "testing/clock/test_clock.h"
#include "testing/xplane_standin/xplane_standin.h"
#include "tests/xplane/polled_client.h"
#include "xplane/aircraft_detection.h"

#include <gtest/gtest.h>

#include <asio/ip/udp.hpp>

#ifndef _WIN32
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

const char* const TOLISS_LIGHTING = "AirbusFBW/PanelBrightnessLevel";
const char* const A333_LIGHTING = "laminar/a333/rheostats/integ_light_brightness";

class XPlaneClientTest : public ::testing::Test, protected PolledClient {
protected:
    void SetUp() override {
        std::string error;
        standIn = startXPlaneStandIn(XPlaneStandInOptions{}, &error);
        ASSERT_NE(standIn, nullptr) << error;
        setStandInText(standIn, XPLANE_ICAO_DATAREF, "A320");
        setStandInDataref(standIn, TOLISS_LIGHTING, 0.4f);
        setStandInDataref(standIn, A333_LIGHTING, 0.25f);
        options.where.useBeacon = false;
        options.where.address = {0x7F000001, xplaneStandInPort(standIn)};
    }

    void TearDown() override {
        client.reset();
        stopXPlaneStandIn(standIn);
    }

    void connect() {
        client = std::make_unique<XPlaneClient>(options);
        std::string error;
        ASSERT_TRUE(client->connect(&error)) << error;
    }

    // Polls until the stand-in's state satisfies `check`.
    bool pollUntilStandIn(const std::function<bool(const XPlaneStandInState&)>& check,
                          std::chrono::milliseconds limit = 10s) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (!check(xplaneStandInState(standIn))) {
            if (std::chrono::steady_clock::now() >= end) return false;
            pollOnce(50ms);
        }
        return true;
    }

    size_t countSeen(XPlaneEventKind kind) const {
        return size_t(std::count_if(seen.begin(), seen.end(), [kind](const XPlaneEvent& e) { return e.kind == kind; }));
    }

    // Until the ToLiss A320's lighting is reported.
    void followTheA320() {
        connect();
        ASSERT_TRUE(pollUntil(lightingValue(TOLISS_LIGHTING, 0.4f))) << history();
    }

    XPlaneStandIn* standIn = nullptr;
    XPlaneClientOptions options;
};

TEST_F(XPlaneClientTest, FollowsTheAircraftsLightingFromTheSubscriptions) {
    followTheA320();
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(seen[0].kind, XPlaneEventKind::Answering);
    EXPECT_EQ(describeEvent(seen[1]), "aircraft A320 1");
    setStandInDataref(standIn, TOLISS_LIGHTING, 0.75f);
    ASSERT_TRUE(pollUntil(lightingValue(TOLISS_LIGHTING, 0.75f))) << history();

    XPlaneStandInState state = xplaneStandInState(standIn);
    EXPECT_EQ(state.malformedRequests, 0u);
    std::set<std::string> paths;
    for (const StandInSubscription& subscription : state.subscriptions) {
        paths.insert(subscription.path);
        EXPECT_EQ(subscription.clientPort, client->localPort());
        EXPECT_EQ(subscription.frequency, subscription.path == TOLISS_LIGHTING ? 10 : 2) << subscription.path;
    }
    std::set<std::string> expected = {TOLISS_LIGHTING};
    for (size_t n = 0; n < XPLANE_ICAO_CHARACTERS; ++n) expected.insert(icaoCharacterDataref(n));
    EXPECT_EQ(paths, expected);
    EXPECT_EQ(state.subscriptions.size(), expected.size());
}

TEST_F(XPlaneClientTest, AChangeOfAircraftCancelsEverySubscriptionBeforeTheNewOnes) {
    followTheA320();
    XPlaneStandInState before = xplaneStandInState(standIn);
    setStandInText(standIn, XPLANE_ICAO_DATAREF, "A333");
    ASSERT_TRUE(pollUntil(lightingValue(A333_LIGHTING, 0.25f))) << history();

    XPlaneStandInState after = xplaneStandInState(standIn);
    std::vector<StandInRequest> sinceChange(after.requests.begin() + std::ptrdiff_t(before.requests.size()),
                                            after.requests.end());
    // Each subscription in force before is cancelled, and every cancel comes
    // before the first new subscription.
    std::set<int32_t> cancelled;
    size_t firstSubscription = sinceChange.size();
    for (size_t i = 0; i < sinceChange.size(); ++i) {
        if (sinceChange[i].frequency == 0) {
            EXPECT_LT(i, firstSubscription) << "a cancel after a new subscription\n" << history();
            cancelled.insert(sinceChange[i].index);
        } else if (firstSubscription == sinceChange.size()) {
            firstSubscription = i;
        }
    }
    std::set<int32_t> inForceBefore;
    for (const StandInSubscription& subscription : before.subscriptions) inForceBefore.insert(subscription.index);
    EXPECT_EQ(cancelled, inForceBefore);
    EXPECT_EQ(after.cancelsOfNothing, 0u);
    // In force now: the characters and the A330's lighting, nothing of before.
    EXPECT_EQ(after.subscriptions.size(), XPLANE_ICAO_CHARACTERS + 1);
    for (const StandInSubscription& subscription : after.subscriptions) {
        EXPECT_EQ(inForceBefore.count(subscription.index), 0u) << subscription.path;
        EXPECT_NE(subscription.path, TOLISS_LIGHTING);
    }
}

TEST_F(XPlaneClientTest, DisconnectCancelsEverySubscription) {
    followTheA320();
    XPlaneStandInState before = xplaneStandInState(standIn);
    ASSERT_EQ(before.subscriptions.size(), XPLANE_ICAO_CHARACTERS + 1);
    client->disconnect();
    EXPECT_FALSE(client->connected());
    ASSERT_TRUE(waitForXPlaneStandIn(standIn, [](const XPlaneStandInState& state) { return state.subscriptions.empty(); }))
        << xplaneStandInState(standIn).subscriptions.size() << " subscriptions left";
    XPlaneStandInState after = xplaneStandInState(standIn);
    EXPECT_EQ(after.cancels, before.cancels + before.subscriptions.size());
    EXPECT_EQ(after.cancelsOfNothing, 0u);
}

TEST_F(XPlaneClientTest, TheDestructorCancelsToo) {
    followTheA320();
    client.reset();
    ASSERT_TRUE(waitForXPlaneStandIn(standIn, [](const XPlaneStandInState& state) { return state.subscriptions.empty(); }));
}

TEST_F(XPlaneClientTest, ARestartIsNoticedAndSubscribedAgain) {
    options.timings = quickTimings(1s);
    followTheA320();
    size_t sinceRestart = seen.size();
    // Down for longer than it takes to be gone: the first retry meets a closed port.
    restartXPlaneStandIn(standIn, 1500ms);
    ASSERT_TRUE(pollUntil(eventOfKind(XPlaneEventKind::Gone))) << history();
    ASSERT_TRUE(pollUntil(eventOfKind(XPlaneEventKind::Answering))) << history();
    // The same aircraft: no change, and its lighting is asked for again.
    ASSERT_TRUE(pollUntil(lightingValue(TOLISS_LIGHTING, 0.4f))) << history();
    EXPECT_EQ(std::count_if(seen.begin() + std::ptrdiff_t(sinceRestart), seen.end(),
                            [](const XPlaneEvent& event) { return event.kind == XPlaneEventKind::AircraftChanged; }),
              0)
        << history();

    XPlaneStandInState state = xplaneStandInState(standIn);
    EXPECT_EQ(state.reopenFailure, "");
    EXPECT_EQ(state.subscriptions.size(), XPLANE_ICAO_CHARACTERS + 1);
    // The restarted X-Plane had forgotten what the cancels were for.
    EXPECT_GE(state.cancelsOfNothing, XPLANE_ICAO_CHARACTERS + 1);
}

TEST_F(XPlaneClientTest, SilenceIsGoneAndTheRetriesNeverPileUp) {
    options.timings = quickTimings(500ms);
    followTheA320();
    setStandInSilent(standIn, true);
    ASSERT_TRUE(pollUntil(eventOfKind(XPlaneEventKind::Gone))) << history();
    // Asked again while silent, each time cancelling what it asked before:
    // the subscriptions in force never grow.
    const size_t set = XPLANE_ICAO_CHARACTERS + 1;
    for (int retry = 0; retry < 3; ++retry) {
        size_t before = xplaneStandInState(standIn).requests.size();
        ASSERT_TRUE(pollUntilStandIn([&](const XPlaneStandInState& state) {
            EXPECT_LE(state.subscriptions.size(), set) << "subscriptions piled up";
            return state.requests.size() >= before + 2 * set;
        })) << "no retry";
    }
    XPlaneStandInState silent = xplaneStandInState(standIn);
    EXPECT_EQ(silent.cancelsOfNothing, 0u);
    EXPECT_EQ(silent.malformedRequests, 0u);

    setStandInSilent(standIn, false);
    ASSERT_TRUE(pollUntil(eventOfKind(XPlaneEventKind::Answering))) << history();
    ASSERT_TRUE(pollUntil(lightingValue(TOLISS_LIGHTING, 0.4f))) << history();
    EXPECT_EQ(xplaneStandInState(standIn).subscriptions.size(), set);
}

TEST_F(XPlaneClientTest, ASlowPeerIsFollowedNotDropped) {
    setStandInReplyDelay(standIn, 300ms);
    followTheA320();
    setStandInDataref(standIn, TOLISS_LIGHTING, 0.5f);
    ASSERT_TRUE(pollUntil(lightingValue(TOLISS_LIGHTING, 0.5f))) << history();
    EXPECT_EQ(countSeen(XPlaneEventKind::Gone), 0u) << history();
}

TEST_F(XPlaneClientTest, AnAircraftWithoutProfileLeavesTheLightingUnsubscribed) {
    setStandInText(standIn, XPLANE_ICAO_DATAREF, "C172");
    connect();
    ASSERT_TRUE(pollUntil(eventOfKind(XPlaneEventKind::AircraftChanged))) << history();
    EXPECT_EQ(describeEvent(seen.back()), "aircraft C172 -1");
    // A change to a known aircraft afterwards shows what would have come.
    setStandInText(standIn, XPLANE_ICAO_DATAREF, "A320");
    ASSERT_TRUE(pollUntil(lightingValue(TOLISS_LIGHTING, 0.4f))) << history();
    for (const XPlaneEvent& event : seen)
        if (event.kind == XPlaneEventKind::Value) {
            EXPECT_EQ(event.dataref, TOLISS_LIGHTING);
        }
}

TEST_F(XPlaneClientTest, RepliesFromElsewhereAndBrokenRepliesChangeNothing) {
    followTheA320();
    XPlaneStandInState state = xplaneStandInState(standIn);
    int32_t lighting = -1;
    for (const StandInSubscription& subscription : state.subscriptions)
        if (subscription.path == TOLISS_LIGHTING) lighting = subscription.index;
    ASSERT_GE(lighting, 0);
    // Torn, over-long, another tag, a stale index: all from the stand-in's socket.
    std::vector<uint8_t> torn = standInReply({{lighting, 0.9f}});
    torn.pop_back();
    std::vector<std::pair<int32_t, float>> many(184, {lighting, 0.9f});
    std::vector<uint8_t> renamed = standInReply({{lighting, 0.9f}});
    renamed[0] = 'X';
    for (const auto& datagram : {torn, standInReply(many), renamed, standInReply({{lighting + 1000, 0.9f}})})
        sendStandInToClients(standIn, datagram);
    // The next real change is reported; 0.9 never was.
    setStandInDataref(standIn, TOLISS_LIGHTING, 0.6f);
    ASSERT_TRUE(pollUntil(lightingValue(TOLISS_LIGHTING, 0.6f))) << history();
    for (const XPlaneEvent& event : seen) EXPECT_NE(event.value, 0.9f) << describeEvent(event);
}

TEST_F(XPlaneClientTest, ManyDatarefsAreAllSubscribedThenAllCancelled) {
    for (int i = 0; i < 230; ++i)
        options.profiles.push_back({"Detect " + std::to_string(i), "D", "", "my/detect/" + std::to_string(i), "my/l", 1});
    connect();
    ASSERT_TRUE(pollUntil(eventOfKind(XPlaneEventKind::AircraftChanged))) << history();
    ASSERT_TRUE(pollUntilStandIn([](const XPlaneStandInState& state) {
        return state.subscriptions.size() == XPLANE_ICAO_CHARACTERS + 230 + 1;  // and the A320's lighting
    })) << xplaneStandInState(standIn).subscriptions.size();
    XPlaneStandInState state = xplaneStandInState(standIn);
    EXPECT_EQ(state.malformedRequests, 0u);
    EXPECT_EQ(state.cancelsOfNothing, 0u);
    client->disconnect();
    ASSERT_TRUE(waitForXPlaneStandIn(standIn, [](const XPlaneStandInState& state) { return state.subscriptions.empty(); }))
        << xplaneStandInState(standIn).subscriptions.size() << " subscriptions left";
}

TEST_F(XPlaneClientTest, AStopRequestEndsAWaitEarly) {
    std::atomic<bool> stop{false};
    options.stopRequested = &stop;
    setStandInSilent(standIn, true);
    connect();
    // Nothing will come: only the stop request ends this poll before 30 s.
    std::atomic<bool> stopSent{false};
    auto polled = std::async(std::launch::async, [&] {
        std::vector<XPlaneEvent> events;
        client->poll(30s, &events);
        return stopSent.load();
    });
    std::this_thread::sleep_for(200ms);  // let it settle into its wait
    stopSent.store(true);
    stop.store(true);
    ASSERT_EQ(polled.wait_for(10s), std::future_status::ready) << "the poll did not see the stop request";
    EXPECT_TRUE(polled.get()) << "the poll ended before the stop request";
}

TEST_F(XPlaneClientTest, WaitsAndRetriesRunOnTheClock) {
    ClockScope scope;
    useVirtualClock();
    setStandInSilent(standIn, true);
    connect();
    const size_t set = XPLANE_ICAO_CHARACTERS;
    ASSERT_TRUE(waitForXPlaneStandIn(standIn, [&](const XPlaneStandInState& state) { return state.requests.size() == set; }));
    auto polled = std::async(std::launch::async, [&] {
        std::vector<XPlaneEvent> events;
        client->poll(30s, &events);
        return events.size();
    });
    // Thirty seconds of clock time in a moment: the poll sleeps in the clock
    // and asks again (cancels, then the set) every five seconds of it.
    ASSERT_TRUE(runVirtualClockFor(29900ms, 100ms, 1));
    advanceVirtualClock(100ms);  // the end of the poll: it sleeps no more
    ASSERT_EQ(polled.wait_for(10s), std::future_status::ready) << "the poll did not end with its clock time";
    EXPECT_EQ(polled.get(), 0u) << "nothing answered";
    ASSERT_TRUE(waitForXPlaneStandIn(standIn, [&](const XPlaneStandInState& state) {
        return state.requests.size() == set + 5 * 2 * set;
    })) << xplaneStandInState(standIn).requests.size() << " requests";
    EXPECT_EQ(xplaneStandInState(standIn).subscriptions.size(), set);
    // On the clock it started on: its last batch went out long enough ago.
    client->disconnect();
}

TEST_F(XPlaneClientTest, ARequestThatCannotBeSentIsAProblemOnce) {
    ClockScope scope;
    useVirtualClock();
    // Port 0 is no destination: the system refuses every send to it.
    options.where.address.port = 0;
    connect();
    std::vector<XPlaneEvent> events;
    client->poll(0ms, &events);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, XPlaneEventKind::Problem);
    EXPECT_EQ(events[0].text.rfind("cannot send to X-Plane at 127.0.0.1:0: ", 0), 0u) << events[0].text;
    // Each poll five seconds on asks again, and meets the same refusal: it
    // is not said again.
    for (int retry = 0; retry < 3; ++retry) {
        advanceVirtualClock(5s);
        events.clear();
        client->poll(0ms, &events);
        EXPECT_TRUE(events.empty()) << describeEvent(events.front());
    }
    advanceVirtualClock(1s);  // past the pause after the last batch
    client->disconnect(&events);
    ASSERT_EQ(events.size(), 1u) << "the cancels at the end meet it too, and say so";
    EXPECT_EQ(events[0].kind, XPlaneEventKind::Problem);
}

#ifndef _WIN32
// Windows lets a socket that asks to share a port take it from one that does
// not; Linux refuses, which shows the failure.
TEST_F(XPlaneClientTest, ABeaconPortThatCannotBeHadIsAClearFailure) {
    asio::io_context io;
    asio::ip::udp::socket holder(io, asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0));
    options.where.useBeacon = true;
    options.beaconPort = holder.local_endpoint().port();
    XPlaneClient beaconClient(options);
    std::string error;
    ASSERT_FALSE(beaconClient.connect(&error));
    EXPECT_FALSE(beaconClient.connected());
    EXPECT_EQ(error.rfind("cannot listen for X-Plane's beacon on UDP port " + std::to_string(options.beaconPort) + ": ", 0), 0u)
        << error;
}
#endif

}  // namespace

namespace {

TEST_F(XPlaneClientTest, ANamedComputerIsLookedUpAtConnect) {
    options.where.hostName = "localhost";
    options.where.address.ipv4 = 0;
    followTheA320();
    EXPECT_EQ(client->state().address(), (XPlaneAddress{0x7F000001, xplaneStandInPort(standIn)}));
}

// The caller chooses whose lighting to follow: a fallback profile's for an
// aircraft that none matches, and one lighting at a time.
TEST_F(XPlaneClientTest, TheLightingOfAnyProfileTheCallerPicksOneAtATime) {
    const char* const panel = "my/any/panel[2]";
    setStandInText(standIn, XPLANE_ICAO_DATAREF, "C172");
    setStandInDataref(standIn, panel, 0.7f);
    options.profiles.push_back({"Any", "ANY", "", "", panel, 1});
    const int fallback = int(options.profiles.size()) - 1;
    subscribeOnChange = false;
    connect();
    ASSERT_TRUE(pollUntil(eventOfKind(XPlaneEventKind::AircraftChanged))) << history();
    EXPECT_EQ(describeEvent(seen[lookedAt - 1]), "aircraft C172 -1");
    std::vector<XPlaneEvent> events;
    EXPECT_FALSE(client->subscribeLighting(fallback + 1, &events)) << "no such profile";
    ASSERT_TRUE(client->subscribeLighting(fallback, &events));
    ASSERT_TRUE(pollUntil(lightingValue(panel, 0.7f))) << history();
    EXPECT_EQ(seen[lookedAt - 1].profile, fallback);

    // Another profile's lighting replaces it: the first is cancelled.
    ASSERT_TRUE(client->subscribeLighting(1, &events));
    ASSERT_TRUE(pollUntil(lightingValue(TOLISS_LIGHTING, 0.4f))) << history();
    std::vector<std::string> lightings;
    for (const StandInSubscription& subscription : xplaneStandInState(standIn).subscriptions)
        if (subscription.frequency == 10) lightings.push_back(subscription.path);
    EXPECT_EQ(lightings, std::vector<std::string>{TOLISS_LIGHTING});
    EXPECT_EQ(xplaneStandInState(standIn).cancelsOfNothing, 0u);
}

TEST_F(XPlaneClientTest, ANewTableReadsTheAircraftAgainFromNewSubscriptions) {
    followTheA320();
    std::vector<XPlaneEvent> events;
    EXPECT_FALSE(client->setProfiles(options.profiles, &events)) << "the same table changes nothing";
    XPlaneStandInState before = xplaneStandInState(standIn);

    // The A320 now has a profile of the user's own, with its own dataref.
    const char* const mine = "my/a320/flood";
    setStandInDataref(standIn, mine, 0.2f);
    std::vector<XPlaneProfile> table = {{"My A320", "MINE", "A320", "", mine, 1}};
    ASSERT_TRUE(client->setProfiles(table, &events));
    seen.insert(seen.end(), events.begin(), events.end());
    ASSERT_TRUE(pollUntil(eventOfKind(XPlaneEventKind::AircraftChanged))) << history();
    EXPECT_EQ(describeEvent(seen[lookedAt - 1]), "aircraft A320 0");
    ASSERT_TRUE(pollUntil(lightingValue(mine, 0.2f))) << history();

    XPlaneStandInState after = xplaneStandInState(standIn);
    std::set<int32_t> inForceBefore, inForceAfter;
    for (const StandInSubscription& subscription : before.subscriptions) inForceBefore.insert(subscription.index);
    for (const StandInSubscription& subscription : after.subscriptions) {
        inForceAfter.insert(subscription.index);
        EXPECT_NE(subscription.path, TOLISS_LIGHTING);
    }
    for (int32_t index : inForceBefore) EXPECT_EQ(inForceAfter.count(index), 0u) << "index " << index << " kept";
    EXPECT_EQ(after.subscriptions.size(), XPLANE_ICAO_CHARACTERS + 1);
    EXPECT_EQ(after.cancelsOfNothing, 0u);

    // The next connect keeps the new table.
    client->disconnect();
    seen.clear();
    lookedAt = 0;
    std::string error;
    ASSERT_TRUE(client->connect(&error)) << error;
    ASSERT_TRUE(pollUntil(eventOfKind(XPlaneEventKind::AircraftChanged))) << history();
    EXPECT_EQ(describeEvent(seen[lookedAt - 1]), "aircraft A320 0");
}

}  // namespace

#ifndef _WIN32
namespace {

// The sockets of this process bound to a UDP port, each with whether it
// closes when a program is started.
std::vector<std::pair<uint16_t, bool>> boundPortsAndCloseOnExec() {
    std::vector<std::pair<uint16_t, bool>> found;
    DIR* folder = opendir("/proc/self/fd");
    if (!folder) return found;
    while (dirent* entry = readdir(folder)) {
        int fd = std::atoi(entry->d_name);
        sockaddr_in address{};
        socklen_t size = sizeof address;
        int type = 0;
        socklen_t typeSize = sizeof type;
        if (fd <= 2 || getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0 ||
            address.sin_family != AF_INET || getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeSize) != 0 ||
            type != SOCK_DGRAM)
            continue;
        found.push_back({ntohs(address.sin_port), (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0});
    }
    closedir(folder);
    return found;
}

// A program the application starts (a browser) must not keep X-Plane's ports.
TEST_F(XPlaneClientTest, ItsSocketsStayWithTheProgram) {
    connect();
    bool seenReplies = false;
    for (const auto& [port, closesOnExec] : boundPortsAndCloseOnExec()) {
        if (port != client->localPort()) continue;
        seenReplies = true;
        EXPECT_TRUE(closesOnExec) << "the reply socket goes to started programs";
    }
    EXPECT_TRUE(seenReplies);
}

}  // namespace
#endif
