// Finding X-Plane by its beacon, against the stand-in X-Plane. The beacon is
// multicast: these tests run only in a network namespace of their own
// (run_in_netns.sh), where the loopback is the one interface, and refuse to
// run anywhere else.
#include "xplane/xplane_client.h"

#include "testing/network/network_interfaces.h"
#include "testing/xplane_standin/xplane_standin.h"
#include "tests/xplane/polled_client.h"
#include "xplane/aircraft_detection.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

const char* const TOLISS_LIGHTING = "AirbusFBW/PanelBrightnessLevel";

class XPlaneBeaconTest : public ::testing::Test, protected PolledClient {
protected:
    void SetUp() override {
        // Nothing is sent before this holds: the beacon must not reach a network.
        ASSERT_EQ(networkInterfaceNames(), std::set<std::string>{"lo"})
            << "run this suite through tests/xplane/run_in_netns.sh, in a network namespace of its own";
        standInOptions.beacon = true;
        standInOptions.beaconPeriod = 100ms;
        clientOptions.timings = quickTimings(1s);
    }

    void TearDown() override {
        client.reset();
        if (standIn) stopXPlaneStandIn(standIn);
    }

    void start() {
        std::string error;
        standIn = startXPlaneStandIn(standInOptions, &error);
        ASSERT_NE(standIn, nullptr) << error;
        setStandInText(standIn, XPLANE_ICAO_DATAREF, "A321");
        setStandInDataref(standIn, TOLISS_LIGHTING, 0.3f);
        client = std::make_unique<XPlaneClient>(clientOptions);
        ASSERT_TRUE(client->connect(&error)) << error;
    }

    XPlaneStandInOptions standInOptions;
    XPlaneClientOptions clientOptions;  // the beacon: no setting
    XPlaneStandIn* standIn = nullptr;
};

TEST_F(XPlaneBeaconTest, FindsXPlaneByItsBeaconAndFollowsItsAircraft) {
    start();
    ASSERT_TRUE(pollUntil(eventOfKind(XPlaneEventKind::BeaconHeard))) << history();
    // The sender's address, and the port the beacon names (the beacon leaves
    // from a socket of its own, on another port).
    EXPECT_EQ(seen[lookedAt - 1].address, (XPlaneAddress{0x7F000001, xplaneStandInPort(standIn)}));
    EXPECT_EQ(seen[lookedAt - 1].text, "X-Plane 121000 on \"VOKA stand-in\"");
    ASSERT_TRUE(pollUntil(eventOfKind(XPlaneEventKind::AircraftChanged))) << history();
    EXPECT_EQ(seen[lookedAt - 1].icao, "A321");
    EXPECT_EQ(seen[lookedAt - 1].profile, 2);
    ASSERT_TRUE(pollUntil(lightingValue(TOLISS_LIGHTING, 0.3f))) << history();

    client->disconnect();
    ASSERT_TRUE(waitForXPlaneStandIn(standIn, [](const XPlaneStandInState& state) { return state.subscriptions.empty(); }));
    EXPECT_EQ(xplaneStandInState(standIn).cancelsOfNothing, 0u);
}

TEST_F(XPlaneBeaconTest, AnyMinorVersionOfVersionOne) {
    standInOptions.beaconMinorVersion = 1;
    start();
    ASSERT_TRUE(pollUntil(lightingValue(TOLISS_LIGHTING, 0.3f))) << history();
}

TEST_F(XPlaneBeaconTest, BeaconsItCannotFollowAreReportedAndLeftAlone) {
    standInOptions.beacon = false;
    start();
    StandInBeaconFields version2, visual, good;
    version2.majorVersion = 2;
    version2.port = xplaneStandInPort(standIn);
    visual.role = 2;
    visual.port = xplaneStandInPort(standIn);
    good.port = xplaneStandInPort(standIn);
    sendStandInBeacon(standIn, standInBeacon(version2));
    sendStandInBeacon(standIn, standInBeacon(visual));
    sendStandInBeacon(standIn, standInBeacon(good));
    ASSERT_TRUE(pollUntil(eventOfKind(XPlaneEventKind::BeaconHeard))) << history();
    std::vector<std::string> ignored;
    for (const XPlaneEvent& event : seen)
        if (event.kind == XPlaneEventKind::BeaconIgnored) ignored.push_back(event.text);
    EXPECT_EQ(ignored, (std::vector<std::string>{"beacon version 2.2 (only version 1 is understood)",
                                                 "role 2: not the master, whose cockpit the tiller follows"}));
    // Only the good beacon's X-Plane was asked anything.
    ASSERT_TRUE(pollUntil(lightingValue(TOLISS_LIGHTING, 0.3f))) << history();
}

TEST_F(XPlaneBeaconTest, ARestartedXPlaneIsFoundByItsBeaconAndSubscribedAgain) {
    start();
    ASSERT_TRUE(pollUntil(lightingValue(TOLISS_LIGHTING, 0.3f))) << history();
    // Down for longer than it takes to be gone, then up and beaconing.
    restartXPlaneStandIn(standIn, 2s);
    ASSERT_TRUE(pollUntil(eventOfKind(XPlaneEventKind::Gone))) << history();
    ASSERT_TRUE(pollUntil(eventOfKind(XPlaneEventKind::Answering))) << history();
    ASSERT_TRUE(pollUntil(lightingValue(TOLISS_LIGHTING, 0.3f))) << history();
    XPlaneStandInState state = xplaneStandInState(standIn);
    EXPECT_EQ(state.subscriptions.size(), XPLANE_ICAO_CHARACTERS + 1);
    EXPECT_EQ(state.restarts, 1u);
}

}  // namespace

namespace {
// The lighting source closes the client when X-Plane is gone and opens a new
// one: that one hears the beacon again.
TEST_F(XPlaneBeaconTest, AClientOpenedAgainHearsTheBeacon) {
    start();
    ASSERT_TRUE(pollUntil(lightingValue(TOLISS_LIGHTING, 0.3f))) << history();
    restartXPlaneStandIn(standIn, 500ms);
    ASSERT_TRUE(pollUntil(eventOfKind(XPlaneEventKind::Gone))) << history();
    client->disconnect();
    client = std::make_unique<XPlaneClient>(clientOptions);
    std::string error;
    ASSERT_TRUE(client->connect(&error)) << error;
    ASSERT_TRUE(pollUntil(eventOfKind(XPlaneEventKind::BeaconHeard))) << history();
    ASSERT_TRUE(pollUntil(lightingValue(TOLISS_LIGHTING, 0.3f))) << history();
}
}  // namespace
