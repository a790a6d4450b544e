// The real executable on the drop-in virtual bus following the stand-in
// X-Plane, found by its beacon: a built-in and a user's profile, the header,
// X-Plane restarting, and no subscription left once the program is closed.
// The beacon is multicast: this suite runs only in a network namespace of its
// own (tests/xplane/run_in_netns.sh), whose one interface is the loopback.
#include "tests/sim/lighting_on_screen.h"

#include "testing/network/network_interfaces.h"
#include "testing/xplane_standin/xplane_standin.h"

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

namespace {

using namespace std::chrono_literals;

const char* const TOLISS_LIGHTING = "AirbusFBW/PanelBrightnessLevel";
const char* const ICAO = "sim/aircraft/view/acf_ICAO";

class XPlaneOnScreen : public LightingOnScreenTest {
protected:
    void SetUp() override {
        // Nothing is sent before this holds: the beacon must not reach a network.
        ASSERT_EQ(networkInterfaceNames(), std::set<std::string>{"lo"})
            << "run this suite through tests/xplane/run_in_netns.sh, in a network namespace of its own";
        LightingOnScreenTest::SetUp();
        xplaneByBeacon = true;
        XPlaneStandInOptions options;
        options.beacon = true;
        options.beaconPeriod = 200ms;
        std::string error;
        standIn = startXPlaneStandIn(options, &error);
        ASSERT_NE(standIn, nullptr) << error;
        // FS Data ticked: the backlight follows from the start.
        writeSettings("[AppSettings][General]\nFSDataCheckbox=1\n");
    }
    void TearDown() override {
        LightingOnScreenTest::TearDown();
        if (standIn) stopXPlaneStandIn(standIn);
    }

    bool logged(const std::string& text) { return readWholeFile(app.outputPath).find(text) != std::string::npos; }
    bool reached(const std::string& trace, int level) {
        return waitFor([&] {
            std::vector<int> levels = tracedLevels(trace);
            return !levels.empty() && levels.back() == level;
        }, 20);
    }
    // Closes the program; true once the stand-in holds no subscription of it.
    bool closedLeavingNothingSubscribed(unsigned long window) {
        EXPECT_EQ(closeAndWait(window), 0);
        return waitForXPlaneStandIn(standIn, [](const XPlaneStandInState& state) { return state.subscriptions.empty(); });
    }

    XPlaneStandIn* standIn = nullptr;
};

TEST_F(XPlaneOnScreen, ABuiltInToLissIsFollowedThroughTheBeaconAndAfterARestart) {
    setStandInText(standIn, ICAO, "A320");
    setStandInDataref(standIn, TOLISS_LIGHTING, 0.7f);
    std::string trace = (folder / "usb.trace").string();
    unsigned long window = startAndFindWindow(environment(trace));
    ASSERT_NE(window, 0ul);
    ASSERT_TRUE(reached(trace, 70)) << "levels: " << ::testing::PrintToString(tracedLevels(trace)) << "\n"
                                    << readWholeFile(app.outputPath);
    EXPECT_EQ(tracedLevels(trace), steps(20, 70));
    EXPECT_TRUE(logged("X-Plane found by its beacon at 127.0.0.1:" + std::to_string(xplaneStandInPort(standIn)) +
                       ": X-Plane 121000 on \"VOKA stand-in\"\n"));

    // "X-Plane" in light grey ending where "MSFS" ends, "ToLiss 320" in darker grey before it.
    EXPECT_TRUE(waitFor([&] { return brightShare(window, 566, 48, 614, 66, 150) > 0.03; }, 5)) << "no X-Plane label";
    EXPECT_LT(brightShare(window, 620, 48, 624, 66, 60), 0.01) << "X-Plane runs into \"Device Connected\"";
    EXPECT_GT(brightShare(window, 487, 48, 556, 66, 80), 0.03) << "no aircraft label";
    EXPECT_LT(brightShare(window, 487, 48, 556, 66, 140), 0.01) << "the aircraft label is darker than X-Plane";
    if (HasFailure()) saveWindowPng(window, (folder / "header.png").string());

    // X-Plane restarts, its lighting set meanwhile: it is found by its beacon again.
    size_t before = tracedLevels(trace).size();
    restartXPlaneStandIn(standIn, 1s);
    setStandInDataref(standIn, TOLISS_LIGHTING, 0.4f);
    ASSERT_TRUE(reached(trace, 40)) << readWholeFile(app.outputPath) << "the stand-in: "
                                     << (xplaneStandInState(standIn).reopenFailure.empty() ? "back on its port"
                                                                                          : xplaneStandInState(standIn).reopenFailure);
    std::vector<int> levels = tracedLevels(trace);
    EXPECT_EQ(std::vector<int>(levels.begin() + std::ptrdiff_t(before), levels.end()), steps(70, 40));
    EXPECT_TRUE(logged("stopped answering\n"));

    EXPECT_TRUE(closedLeavingNothingSubscribed(window))
        << xplaneStandInState(standIn).subscriptions.size() << " subscriptions left";
    EXPECT_EQ(readWholeFile(app.errorPath), "");
}

TEST_F(XPlaneOnScreen, AUserProfileIsFollowedOnItsScale) {
    std::filesystem::create_directories(folder / "VOKA-ZurozizAdudiv");
    std::ofstream(folder / "VOKA-ZurozizAdudiv" / "Aircraft.ini") << "[My Twin Otter]\n"
                                                                    "Simulator=X-Plane\n"
                                                                    "Label=OTTER\n"
                                                                    "ICAO=DHC6\n"
                                                                    "Lighting=my/otter/panel_lights[1]\n"
                                                                    "FullScale=10\n";
    setStandInText(standIn, ICAO, "DHC6");
    setStandInDataref(standIn, "my/otter/panel_lights[1]", 3.5f);
    std::string trace = (folder / "usb.trace").string();
    unsigned long window = startAndFindWindow(environment(trace));
    ASSERT_NE(window, 0ul);
    ASSERT_TRUE(reached(trace, 35)) << readWholeFile(app.outputPath);
    EXPECT_EQ(tracedLevels(trace), steps(20, 35));
    EXPECT_TRUE(logged("Detected: My Twin Otter\n"));
    EXPECT_TRUE(closedLeavingNothingSubscribed(window))
        << xplaneStandInState(standIn).subscriptions.size() << " subscriptions left";
    EXPECT_EQ(readWholeFile(app.errorPath), "");
}

}  // namespace
