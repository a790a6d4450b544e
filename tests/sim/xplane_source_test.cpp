// The lighting monitor with X-Plane as its source, against the stand-in
// X-Plane on the loopback at the address of X-Plane.ini, and beside the
// stand-in simulator: the built-in and user profiles, a dataref the aircraft
// lacks, a restart, the subscriptions cancelled at the stop, and which of two
// connected simulators the lighting follows. Real time: the stand-in
// X-Plane answers in it, and its "gone" is a second here.
#include "tests/sim/lighting_test_support.h"

#include "device/device_selection.h"
#include "sim/lighting_monitor.h"
#include "sim/simconnect_source.h"
#include "sim/xplane_source.h"
#include "testing/simserver/simserver.h"
#include "testing/xplane_standin/xplane_standin.h"
#include "tests/simconnect/test_env.h"
#include "xplane/aircraft_detection.h"

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

const char* const TOLISS_LIGHTING = "AirbusFBW/PanelBrightnessLevel";
const char* const defaultPipe = "\\\\.\\pipe\\Microsoft Flight Simulator\\SimConnect";

// Every level from one to the other, one step a frame.
std::vector<int> steps(int from, int to) {
    std::vector<int> levels;
    for (int level = from; level != to;) levels.push_back(level += to > from ? 1 : -1);
    return levels;
}

class XPlaneLighting : public LightingTest {
protected:
    void SetUp() override {
        LightingTest::SetUp();
        useSteadyClock();
        world = enterTestWorld();
        aircraftFile = world.root + "/Aircraft.ini";
        options.settingFile = world.root + "/X-Plane.ini";
        options.timings.goneAfter = 1s;
        options.timings.retryEvery = 1s;
        options.timings.detectionFrequency = 20;
        options.timings.lightingFrequency = 20;
        std::string error;
        standIn = startXPlaneStandIn(XPlaneStandInOptions{}, &error);
        ASSERT_NE(standIn, nullptr) << error;
        writeTextFile(options.settingFile,
                      "[X-Plane]\nHost=127.0.0.1\nPort=" + std::to_string(xplaneStandInPort(standIn)) + "\n");
    }
    void TearDown() override {
        monitor.reset();
        LightingTest::TearDown();
        std::string rest = untapStdout(tap);
        if (HasFailure()) std::fprintf(stderr, "%s%s", stoppedLog.c_str(), rest.c_str());
        if (standIn) stopXPlaneStandIn(standIn);
        if (server) stopSimServer(server);
        leaveTestWorld(world);
    }

    // The stand-in simulator on the default pipe (what the simulator's
    // source tries without a SimConnect.cfg), its aircraft check every 200 ms.
    void startSimulator(bool fenixLoaded) {
        SimServerOptions serverOptions;
        serverOptions.periodUnit = 20ms;
        serverOptions.listenIPv4 = false;
        serverOptions.pipeName = defaultPipe;
        std::string error;
        server = startSimServer(serverOptions, &error);
        ASSERT_NE(server, nullptr) << error;
        setSimVariable(server, "L:FNX_FLT_LOADED", fenixLoaded ? 1 : 0);
        setSimVariable(server, "L:A32NX_IS_READY", 0);
        setSimVariable(server, "L:N_PED_LIGHTING_PEDESTAL", 1.6);  // 80 %
    }

    // The sources in the program's order: the simulator's first.
    void startMonitor(bool withSimulator = false) {
        tap = tapStdout();
        ASSERT_GE(tap.savedFd, 0);
        monitor = std::make_unique<LightingMonitor>();
        if (withSimulator) monitor->addSource(std::make_unique<SimConnectSource>());
        monitor->addSource(std::make_unique<XPlaneSource>(options));
        monitor->start(aircraftFile);
    }
    std::string stopMonitor() {
        monitor->stop();
        stoppedLog = untapStdout(tap);
        return stoppedLog;
    }

    LightingReading reading() { return monitor->reading(); }
    bool logged(const std::string& text) { return tappedText(tap).find(text) != std::string::npos; }
    bool fadedTo(int slot, int level) { return usbsimBacklight(slot) == level && !fade.active; }
    bool follows(const std::string& simulator, const std::string& label) {
        LightingReading now = reading();
        return now.simulator == simulator && now.aircraftLabel == label;
    }

    // UI frames, 10 ms apart, until the condition holds; false after `limit`.
    bool framesUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            applyLightingToBacklight(fade, reading(), true, selectedDevice());
            if (condition()) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    bool nothingSubscribed() {
        return waitForXPlaneStandIn(standIn, [](const XPlaneStandInState& state) { return state.subscriptions.empty(); });
    }

    TestWorld world;
    std::string aircraftFile;
    XPlaneSourceOptions options;
    XPlaneStandIn* standIn = nullptr;
    SimServer* server = nullptr;
    std::unique_ptr<LightingMonitor> monitor;
    StdoutTap tap;
    std::string stoppedLog;
};

TEST_F(XPlaneLighting, ABuiltInToLissIsFollowedAndEverySubscriptionCancelledAtTheStop) {
    setStandInText(standIn, XPLANE_ICAO_DATAREF, "A321");
    setStandInDataref(standIn, TOLISS_LIGHTING, 0.3f);
    int slot = plugSelectedTiller(UsbsimModel::cpt, 20);
    startMonitor();
    ASSERT_TRUE(framesUntil([&] { return fadedTo(slot, 30); }));
    EXPECT_EQ(sentLevels(slot), steps(20, 30));
    LightingReading now = reading();
    EXPECT_TRUE(now.connected);
    EXPECT_EQ(now.simulator, "X-Plane");
    EXPECT_EQ(now.aircraftLabel, "ToLiss 321");
    EXPECT_EQ(now.fullScale, 1.0);

    setStandInDataref(standIn, TOLISS_LIGHTING, 0.55f);
    ASSERT_TRUE(framesUntil([&] { return fadedTo(slot, 55); }));
    std::string log = stopMonitor();
    EXPECT_TRUE(nothingSubscribed()) << xplaneStandInState(standIn).subscriptions.size() << " left";
    EXPECT_EQ(xplaneStandInState(standIn).cancelsOfNothing, 0u);
    std::string port = std::to_string(xplaneStandInPort(standIn));
    EXPECT_TRUE(appearInOrder(log, {"Asking X-Plane at 127.0.0.1:" + port + "...\n",
                                    "Connected to X-Plane at 127.0.0.1:" + port + "\n",
                                    "X-Plane aircraft: ICAO \"A321\"\nDetected: ToLiss A321\n"
                                    "Setting up ToLiss A321 lighting system...\nToLiss A321 lighting system activated!\n",
                                    "ToLiss A321 Lighting: 0.30\n", "ToLiss A321 Lighting: 0.55\n",
                                    "X-Plane subscriptions cancelled\n"}));
    EXPECT_FALSE(reading().connected);
}

TEST_F(XPlaneLighting, AUserProfileByItsDetectDatarefFollowsAnArrayElementOnItsScale) {
    writeTextFile(aircraftFile, "[My Glider]\n"
                                "Simulator=X-Plane\n"
                                "Label=GLIDER\n"
                                "Detect=my/glider/loaded\n"
                                "Lighting=my/glider/panel[2]\n"
                                "FullScale=100\n");
    setStandInText(standIn, XPLANE_ICAO_DATAREF, "GLID");
    setStandInDataref(standIn, "my/glider/loaded", 1);
    setStandInDataref(standIn, "my/glider/panel", 90);  // element 0: not the profile's
    setStandInDataref(standIn, "my/glider/panel[2]", 45);
    int slot = plugSelectedTiller(UsbsimModel::fo, 40);
    startMonitor();
    ASSERT_TRUE(framesUntil([&] { return fadedTo(slot, 45); }));
    EXPECT_EQ(sentLevels(slot), steps(40, 45));
    EXPECT_EQ(reading().aircraftLabel, "GLIDER");
    EXPECT_EQ(reading().fullScale, 100.0);
    std::string log = stopMonitor();
    EXPECT_TRUE(appearInOrder(log, {"Aircraft profiles for X-Plane: 7, from " + aircraftFile + "\n",
                                    "Detected: My Glider\n", "My Glider Lighting: 45.00\n"}));
    EXPECT_TRUE(nothingSubscribed());
}

TEST_F(XPlaneLighting, ASectionNamedLikeABuiltInReplacesItsDataref) {
    writeTextFile(aircraftFile, "[ToLiss A320]\nSimulator=X-Plane\nLabel=MY A320\nICAO=A320\n"
                                "Lighting=AirbusFBW/DUBrightness[4]\nFullScale=2\n");
    setStandInText(standIn, XPLANE_ICAO_DATAREF, "A320");
    setStandInDataref(standIn, TOLISS_LIGHTING, 0.9f);
    setStandInDataref(standIn, "AirbusFBW/DUBrightness[4]", 1.5f);  // 75 %
    int slot = plugSelectedTiller(UsbsimModel::cpt, 70);
    startMonitor();
    ASSERT_TRUE(framesUntil([&] { return fadedTo(slot, 75); }));
    EXPECT_EQ(sentLevels(slot), steps(70, 75));
    EXPECT_EQ(reading().aircraftLabel, "MY A320");
    for (const StandInSubscription& subscription : xplaneStandInState(standIn).subscriptions)
        EXPECT_NE(subscription.path, TOLISS_LIGHTING);
}

// Another maker's A320 matches the ToLiss A320 by its ICAO code, but has no
// ToLiss dataref, which X-Plane reads as 0: the tiller must not go dark.
TEST_F(XPlaneLighting, ALightingDatarefThatOnlyReadsZeroLeavesTheBacklightAlone) {
    setStandInText(standIn, XPLANE_ICAO_DATAREF, "A320");
    int slot = plugSelectedTiller(UsbsimModel::cpt, 60);
    startMonitor();
    ASSERT_TRUE(framesUntil([&] {
        return logged("ToLiss A320 Lighting: 0.00 - not followed until it reads other than 0 (X-Plane reads 0 for a "
                      "dataref the aircraft does not have)\n");
    }));
    EXPECT_EQ(reading().aircraftLabel, "ToLiss 320");
    EXPECT_FALSE(reading().hasValue);
    // Once it reads something else it is followed, from the tiller's level:
    // no dip to 0 before.
    setStandInDataref(standIn, TOLISS_LIGHTING, 0.62f);
    ASSERT_TRUE(framesUntil([&] { return fadedTo(slot, 62); }));
    EXPECT_EQ(sentLevels(slot), steps(60, 62));
    // And from then on 0 is a value like any other.
    setStandInDataref(standIn, TOLISS_LIGHTING, 0.0f);
    ASSERT_TRUE(framesUntil([&] { return fadedTo(slot, 0); }));
}

TEST_F(XPlaneLighting, AnAircraftWithoutAProfileLeavesTheBacklightUntilOneWithAProfileComes) {
    setStandInText(standIn, XPLANE_ICAO_DATAREF, "C172");
    setStandInDataref(standIn, TOLISS_LIGHTING, 0.8f);  // what a profile would follow
    int slot = plugSelectedTiller(UsbsimModel::cpt, 20);
    startMonitor();
    ASSERT_TRUE(framesUntil([&] { return logged("No supported aircraft detected - lighting disabled\n"); }));
    EXPECT_TRUE(reading().connected);
    EXPECT_EQ(reading().simulator, "X-Plane");
    EXPECT_EQ(reading().aircraftLabel, "");
    setStandInText(standIn, XPLANE_ICAO_DATAREF, "A319");
    ASSERT_TRUE(framesUntil([&] { return fadedTo(slot, 80); }));
    EXPECT_EQ(sentLevels(slot), steps(20, 80)) << "nothing was sent for the C172";
    EXPECT_TRUE(appearInOrder(stopMonitor(), {"X-Plane aircraft: ICAO \"C172\"\nDetected: No supported aircraft\n",
                                              "Aircraft changed from Unknown to ToLiss A319\n"}));
}

// Also: the setting is read at each connection, and a problem in it is said
// once, not at each.
TEST_F(XPlaneLighting, XPlaneIsFollowedAgainAfterARestart) {
    std::string port = std::to_string(xplaneStandInPort(standIn));
    writeTextFile(options.settingFile, "[X-Plane]\nAdress=10.0.0.1\nHost=127.0.0.1\nPort=" + port + "\n");
    setStandInText(standIn, XPLANE_ICAO_DATAREF, "A346");
    setStandInDataref(standIn, TOLISS_LIGHTING, 0.4f);
    int slot = plugSelectedTiller(UsbsimModel::cpt, 35);
    StdoutTap errors = tapStderr();
    startMonitor();
    ASSERT_TRUE(framesUntil([&] { return fadedTo(slot, 40); }));
    restartXPlaneStandIn(standIn, 1500ms);
    ASSERT_TRUE(framesUntil([&] { return !reading().connected; })) << "X-Plane never went";
    EXPECT_TRUE(logged("stopped answering\n"));
    setStandInDataref(standIn, TOLISS_LIGHTING, 0.7f);
    ASSERT_TRUE(framesUntil([&] { return fadedTo(slot, 70); }));
    EXPECT_EQ(reading().aircraftLabel, "ToLiss 346");
    // One set in force, not one more for each connection.
    EXPECT_EQ(xplaneStandInState(standIn).subscriptions.size(), XPLANE_ICAO_CHARACTERS + 1);
    EXPECT_TRUE(appearInOrder(stopMonitor(), {"Connected to X-Plane at 127.0.0.1:" + port + "\n",
                                              "X-Plane at 127.0.0.1:" + port + " stopped answering\n",
                                              "X-Plane subscriptions cancelled\n",
                                              "Asking X-Plane at 127.0.0.1:" + port + "...\n",
                                              "Connected to X-Plane at 127.0.0.1:" + port + "\n"}));
    EXPECT_TRUE(nothingSubscribed());
    EXPECT_EQ(untapStdout(errors), options.settingFile + ":2: unknown key \"Adress\"; line skipped\n");
}

TEST_F(XPlaneLighting, StoppingBeforeXPlaneAnsweredCancelsWhatWasAskedToo) {
    setStandInSilent(standIn, true);
    startMonitor();
    ASSERT_TRUE(waitForXPlaneStandIn(standIn, [](const XPlaneStandInState& state) {
        return state.subscriptions.size() == XPLANE_ICAO_CHARACTERS;
    }));
    stopMonitor();
    EXPECT_TRUE(nothingSubscribed()) << xplaneStandInState(standIn).subscriptions.size() << " left";
    EXPECT_FALSE(reading().connected);
}

// Two simulators connected: the lighting follows the one with a detected
// aircraft; with both detected, the one that connected first.
TEST_F(XPlaneLighting, TheSimulatorWithADetectedAircraftWinsAndOfTwoTheFirstConnected) {
    startSimulator(false);
    setStandInText(standIn, XPLANE_ICAO_DATAREF, "A320");
    setStandInDataref(standIn, TOLISS_LIGHTING, 0.3f);
    int slot = plugSelectedTiller(UsbsimModel::cpt, 20);
    startMonitor(true);
    ASSERT_TRUE(framesUntil([&] { return logged("Successfully connected to SimConnect!\n"); }));
    ASSERT_TRUE(framesUntil([&] { return follows("X-Plane", "ToLiss 320") && fadedTo(slot, 30); }));
    EXPECT_TRUE(logged("Detected: No supported aircraft\n")) << "MSFS, connected first, has no aircraft";

    // The Fenix loads: both have an aircraft, and MSFS connected first.
    setSimVariable(server, "L:FNX_FLT_LOADED", 1);
    ASSERT_TRUE(framesUntil([&] { return follows("MSFS", "Fenix A3XX") && fadedTo(slot, 80); }));
    // X-Plane's changes move nothing now; MSFS's do.
    size_t before = sentLevels(slot).size();
    setStandInDataref(standIn, TOLISS_LIGHTING, 0.1f);
    ASSERT_TRUE(framesUntil([&] { return logged("ToLiss A320 Lighting: 0.10\n"); }));
    setSimVariable(server, "L:N_PED_LIGHTING_PEDESTAL", 1.8);
    ASSERT_TRUE(framesUntil([&] { return fadedTo(slot, 90); }));
    std::vector<int> levels = sentLevels(slot);
    EXPECT_EQ(std::vector<int>(levels.begin() + std::ptrdiff_t(before), levels.end()), steps(80, 90))
        << "X-Plane's 10 % moved the backlight";

    // The Fenix unloads: X-Plane's aircraft is the only one.
    setSimVariable(server, "L:FNX_FLT_LOADED", 0);
    ASSERT_TRUE(framesUntil([&] { return follows("X-Plane", "ToLiss 320") && fadedTo(slot, 10); }));
}

TEST_F(XPlaneLighting, XPlaneConnectedFirstKeepsTheLightingWhenMsfsDetectsAnAircraftLater) {
    setStandInText(standIn, XPLANE_ICAO_DATAREF, "A339");
    setStandInDataref(standIn, TOLISS_LIGHTING, 0.25f);
    int slot = plugSelectedTiller(UsbsimModel::cpt, 20);
    startMonitor(true);
    ASSERT_TRUE(framesUntil([&] { return follows("X-Plane", "ToLiss 339") && fadedTo(slot, 25); }));
    // MSFS comes with the Fenix loaded; its source tries every 5 seconds.
    startSimulator(true);
    ASSERT_TRUE(framesUntil([&] { return logged("Fenix lighting system activated!\n"); }, 15s));
    ASSERT_TRUE(framesUntil([&] { return logged("Fenix Lighting: 1.60\n"); }));
    EXPECT_TRUE(follows("X-Plane", "ToLiss 339"));
    // Still X-Plane's: its next change reaches the tiller, MSFS's 80 % never did.
    setStandInDataref(standIn, TOLISS_LIGHTING, 0.27f);
    ASSERT_TRUE(framesUntil([&] { return fadedTo(slot, 27); }));
    EXPECT_EQ(sentLevels(slot), steps(20, 27));
}

}  // namespace
