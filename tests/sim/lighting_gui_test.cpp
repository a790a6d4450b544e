// The real executable on the drop-in virtual bus with the stand-in simulator
// on the default pipe: the simulator labels, FS Data, the backlight commands
// on the bus and the setting across a restart.
#include "tests/sim/lighting_on_screen.h"

#include "testing/simserver/simserver.h"

#include <cstdlib>
#include <fstream>
#include <thread>

namespace {

class LightingOnScreen : public LightingOnScreenTest {
protected:
    void SetUp() override {
        LightingOnScreenTest::SetUp();
        SimServerOptions options;
        options.listenIPv4 = false;
        options.pipeName = "\\\\.\\pipe\\Microsoft Flight Simulator\\SimConnect";
        options.periodUnit = std::chrono::milliseconds(100);
        std::string error;
        server = startSimServer(options, &error);
        ASSERT_NE(server, nullptr) << error;
        setSimVariable(server, "L:FNX_FLT_LOADED", 1);
        setSimVariable(server, "L:A32NX_IS_READY", 0);
    }
    void TearDown() override {
        LightingOnScreenTest::TearDown();
        if (server) stopSimServer(server);
    }

    SimServer* server = nullptr;
};

TEST_F(LightingOnScreen, FsDataFadesTheTillerToThePedestalLightingAndIsRemembered) {
    setSimVariable(server, "L:N_PED_LIGHTING_PEDESTAL", 1.4);  // 70 %
    std::string firstTrace = (folder / "first.trace").string();
    unsigned long window = startAndFindWindow(environment(firstTrace));
    ASSERT_NE(window, 0ul);
    ASSERT_TRUE(waitFor([&] { return readWholeFile(app.outputPath).find("Fenix lighting system activated!\n") != std::string::npos; }, 15))
        << readWholeFile(app.outputPath);

    // "MSFS" in light grey, "Fenix A3XX" in darker grey, the FS Data checkbox.
    EXPECT_TRUE(waitFor([&] { return brightShare(window, 580, 48, 618, 66, 150) > 0.03; }, 5)) << "no MSFS label";
    EXPECT_TRUE(waitFor([&] { return brightShare(window, 498, 48, 570, 66, 80) > 0.03; }, 5)) << "no aircraft label";
    EXPECT_LT(brightShare(window, 498, 48, 570, 66, 140), 0.01) << "the aircraft label is darker than MSFS";
    EXPECT_GT(brightShare(window, 488, 170, 504, 186, 30), 0.5) << "no FS Data checkbox";
    // Nothing is sent while FS Data is off, once the value has come and a
    // later frame has run the bridge with it: the frame that lights the
    // checkbox up under the pointer.
    ASSERT_TRUE(waitFor([&] { return readWholeFile(app.outputPath).find("Fenix Lighting: 1.40\n") != std::string::npos; }, 15))
        << readWholeFile(app.outputPath);
    std::string pointTo = "xdotool mousemove --window " + std::to_string(window) + " ";
    ASSERT_EQ(std::system((pointTo + "700 330").c_str()), 0);
    Rgb unhovered{};
    ASSERT_TRUE(waitFor([&] {
        Rgb before = windowPixel(window, 492, 174);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        unhovered = windowPixel(window, 492, 174);
        return closeEnough(before, unhovered, 0);
    }, 5)) << "the checkbox does not settle";
    ASSERT_EQ(std::system((pointTo + "496 178").c_str()), 0);
    ASSERT_TRUE(waitFor([&] { return !closeEnough(windowPixel(window, 492, 174), unhovered, 4); }, 5))
        << "the checkbox does not light up under the pointer";
    EXPECT_TRUE(tracedLevels(firstTrace).empty()) << "nothing is sent before FS Data is ticked";
    if (HasFailure()) saveWindowPng(window, (folder / "labels.png").string());

    std::string click = "xdotool mousemove --window " + std::to_string(window) + " 496 178 click 1";
    ASSERT_EQ(std::system(click.c_str()), 0);
    ASSERT_TRUE(waitFor([&] { auto l = tracedLevels(firstTrace); return !l.empty() && l.back() == 70; }, 10))
        << "levels: " << ::testing::PrintToString(tracedLevels(firstTrace));
    EXPECT_EQ(tracedLevels(firstTrace), steps(20, 70));
    EXPECT_EQ(closeAndWait(window), 0);
    EXPECT_NE(readWholeFile(settingsFile()).find("FSDataCheckbox=1"), std::string::npos);

    // After a restart FS Data is on by itself: the backlight follows again.
    setSimVariable(server, "L:N_PED_LIGHTING_PEDESTAL", 0.6);  // 30 %
    std::string secondTrace = (folder / "second.trace").string();
    window = startAndFindWindow(environment(secondTrace));
    ASSERT_NE(window, 0ul);
    ASSERT_TRUE(waitFor([&] { auto l = tracedLevels(secondTrace); return !l.empty() && l.back() == 30; }, 15))
        << "levels: " << ::testing::PrintToString(tracedLevels(secondTrace));
    EXPECT_EQ(tracedLevels(secondTrace), steps(20, 30));
    EXPECT_EQ(closeAndWait(window), 0);
    EXPECT_EQ(readWholeFile(app.errorPath), "");
}

}  // namespace
