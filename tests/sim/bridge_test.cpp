// The per-frame bridge from the simulator's lighting level to the backlight.
#include "tests/sim/lighting_test_support.h"

#include "sim/lighting_source.h"

#include <cmath>
#include <cstdlib>
#include <tuple>
#include <limits>
#include <numeric>

namespace {

struct PercentCase {
    double value;
    double fullScale;
    int32_t percent;
};

TEST(LightingPercentage, ScalesByTheProfilesFullScale) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const PercentCase cases[] = {
        {1.0, 2.0, 50}, {2.0, 2.0, 100}, {2.6, 2.0, 100}, {-0.3, 2.0, 0}, {0.25, 2.0, 13},  // 12.5: halves away from zero
        {0.5, 1.0, 50}, {1.7, 1.0, 100}, {0.125, 1.0, 13}, {70, 100, 70},
        {nan, 1.0, 0},  {inf, 1.0, 100}, {-inf, 2.0, 0},
        {0.5, 0.0, 0},  {0.5, nan, 0},   // no scale: dark, never a division by it
    };
    for (const PercentCase& c : cases)
        EXPECT_EQ(lightingPercentage(c.value, c.fullScale), c.percent) << c.value << " of " << c.fullScale;
}

class BridgeTest : public LightingTest {
protected:
    // A new value of the Fenix (full at 2.0) or the FBW (full at 1.0).
    void report(AircraftType type, double value) {
        lighting.connected = true;
        lighting.simulator = "MSFS";
        lighting.aircraftLabel = type == aircraftFenixA320 ? "Fenix A3XX" : "FBW A32NX";
        lighting.hasValue = true;
        lighting.value = value;
        lighting.fullScale = type == aircraftFenixA320 ? 2.0 : 1.0;
        ++lighting.sequence;
    }
    void frames(int count, bool fsDataOn = true) {
        for (int i = 0; i < count; ++i) applyLightingToBacklight(fade, lighting, fsDataOn, selectedDevice());
    }
    LightingReading lighting;
};

std::vector<int> range(int from, int to) {
    std::vector<int> levels;
    for (int level = from; from <= to ? level <= to : level >= to; level += from <= to ? 1 : -1) levels.push_back(level);
    return levels;
}

TEST_F(BridgeTest, FadesOneStepAFrameAndSnapsAtTheEnd) {
    int slot = plugSelectedTiller(UsbsimModel::cpt, 20);
    report(aircraftFenixA320, 1.6);  // target 0.8
    frames(60);
    EXPECT_EQ(sentLevels(slot), range(21, 80));
    EXPECT_FALSE(fade.active);
    EXPECT_EQ(fade.lastSentLevel, 80);
    EXPECT_EQ(usbsimBacklight(slot), 80);
    frames(5);
    EXPECT_EQ(sentLevels(slot).size(), 60u) << "nothing more once the fade ended";
}

TEST_F(BridgeTest, FadesDownAndEndsExactlyOnTheTarget) {
    for (auto [from, value, to] : {std::tuple{100, 0.0, 0}, std::tuple{55, 1.06, 53}, std::tuple{0, 2.0, 100}}) {
        fade = BacklightFade();
        int slot = plugSelectedTiller(UsbsimModel::fo, from);
        report(aircraftFenixA320, value);
        frames(std::abs(to - from) + 3);
        std::vector<int> expected = range(from, to);
        expected.erase(expected.begin());
        EXPECT_EQ(sentLevels(slot), expected) << from << " -> " << to;
        usbsimReset();
    }
}

TEST_F(BridgeTest, ANewReportRetargetsTheRunningFade) {
    int slot = plugSelectedTiller(UsbsimModel::cpt, 20);
    report(aircraftFenixA320, 1.6);
    frames(10);  // at 30
    report(aircraftFenixA320, 0.5);  // 25
    frames(10);
    std::vector<int> expected = range(21, 30);
    for (int level : range(29, 25)) expected.push_back(level);
    EXPECT_EQ(sentLevels(slot), expected);
    EXPECT_FALSE(fade.active);
}

TEST_F(BridgeTest, SendsToEveryTillerButTheBootLoader) {
    UsbsimTillerOptions cptOptions, foOptions;
    cptOptions.statusHz = foOptions.statusHz = 0;
    foOptions.model = UsbsimModel::fo;
    int cpt = usbsimPlugTiller(cptOptions);
    int fo = usbsimPlugTiller(foOptions);
    usbsimPlugBootLoader({});
    connectedDevices = deviceCatalogue;  // CPT, FO, boot loader
    selectedVendorId = tillerVendorId;
    selectedProductId = foProductId;
    deviceBrightness.store(40);
    deviceStatusReceived.store(true);
    deviceConnected.store(true);
    report(aircraftFbwA32nx, 0.43);
    usbsimClearTrace();
    for (int step = 1; step <= 3; ++step) {
        frames(1);
        EXPECT_EQ(sentLevels(cpt).size(), size_t(step));
        EXPECT_EQ(sentLevels(fo).size(), size_t(step));
    }
    EXPECT_EQ(sentLevels(cpt), (std::vector<int>{41, 42, 43}));
    EXPECT_EQ(sentLevels(fo), (std::vector<int>{41, 42, 43}));
    for (const std::string& line : usbsimTrace()) EXPECT_EQ(line.find("0483:df11"), std::string::npos) << line;
}

// A tiller left in its boot loader, alone on the bus and selected: the fade
// sends nothing to it.
TEST_F(BridgeTest, ABootLoaderAloneGetsNothing) {
    usbsimPlugBootLoader({});
    connectedDevices = {deviceCatalogue[2]};
    ASSERT_EQ(connectedDevices[0].vendorId, bootLoaderVendorId);
    selectedDeviceIndex.store(0);
    selectedVendorId = bootLoaderVendorId;
    selectedProductId = bootLoaderProductId;
    deviceStatusReceived.store(true);
    deviceConnected.store(true);
    report(aircraftFbwA32nx, 0.43);
    usbsimClearTrace();
    ::testing::internal::CaptureStderr();
    frames(5);
    std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(fade.active) << "the fade runs; it only has no one to send to";
    EXPECT_EQ(said, "");
    for (const std::string& line : usbsimTrace()) EXPECT_EQ(line.find("0483:df11"), std::string::npos) << line;
}

TEST_F(BridgeTest, WithOneDeviceListedTheSelectedIdsAreUsed) {
    int cpt = plugSelectedTiller(UsbsimModel::cpt, 10);
    UsbsimTillerOptions foOptions;
    foOptions.model = UsbsimModel::fo;
    foOptions.statusHz = 0;
    int fo = usbsimPlugTiller(foOptions);
    selectedProductId = foProductId;  // the list still holds only the CPT
    report(aircraftFbwA32nx, 0.11);
    frames(1);
    EXPECT_EQ(sentLevels(fo), (std::vector<int>{11}));
    EXPECT_TRUE(sentLevels(cpt).empty());
}

TEST_F(BridgeTest, NothingIsSentWhileFsDataIsOffOrNoDeviceIsConnected) {
    int slot = plugSelectedTiller(UsbsimModel::cpt, 30);
    report(aircraftFenixA320, 0.8);
    frames(5, false);
    deviceConnected.store(false);
    frames(5, true);
    EXPECT_TRUE(sentLevels(slot).empty());
    EXPECT_FALSE(fade.active);
    EXPECT_EQ(fade.takenSequence, 0u) << "the value waits for both conditions";

    report(aircraftFenixA320, 0.68);  // the newest value counts: 34
    deviceConnected.store(true);
    frames(6);
    EXPECT_EQ(sentLevels(slot), range(31, 34));
}

TEST_F(BridgeTest, AFadeCutShortRestartsFromTheLastLevelSent) {
    int slot = plugSelectedTiller(UsbsimModel::cpt, 20);
    report(aircraftFbwA32nx, 0.9);
    frames(5);  // 21..25
    fade.active = false;  // FS Data unticked
    frames(3, false);
    EXPECT_EQ(fade.lastSentLevel, 25);
    deviceBrightness.store(25);
    report(aircraftFbwA32nx, 0.2);
    frames(10);
    std::vector<int> expected = range(21, 25);
    for (int level : range(24, 20)) expected.push_back(level);
    EXPECT_EQ(sentLevels(slot), expected);
}

// A tiller found again (unplugged and plugged in, restarted after an update)
// is at its own level, and so is one left alone while FS Data was off: each
// is brought to the lighting again, though the lighting has not changed.
TEST_F(BridgeTest, EachStartBringsTheBacklightToTheLightingAgain) {
    int slot = plugSelectedTiller(UsbsimModel::cpt, 20);
    report(aircraftFenixA320, 0.5);  // 25
    frames(10);
    ASSERT_EQ(usbsimBacklight(slot), 25);

    deviceConnected.store(false);  // unplugged while the level stays
    frames(2);
    usbsimClearCommands(slot);
    deviceBrightness.store(50);  // back at its own default
    deviceConnected.store(true);
    frames(30);
    EXPECT_EQ(sentLevels(slot), range(49, 25));

    frames(2, false);  // FS Data off; the user moves the slider
    usbsimClearCommands(slot);
    deviceBrightness.store(28);
    frames(10);
    EXPECT_EQ(sentLevels(slot), range(27, 25));
}

// At start-up the bridge runs before the device's first report: the first
// fade starts from the level the device reports then, not from 0.
TEST_F(BridgeTest, TheFirstFadeStartsFromTheDevicesReportedLevel) {
    int slot = plugSelectedTiller(UsbsimModel::cpt, 70);
    deviceBrightness.store(0);  // connected, no status report yet
    deviceStatusReceived.store(false);
    report(aircraftFbwA32nx, 0.72);
    frames(3, true);
    EXPECT_TRUE(sentLevels(slot).empty()) << "no fade before the device has said where it is";
    frames(3, false);
    deviceBrightness.store(70);
    deviceStatusReceived.store(true);
    report(aircraftFbwA32nx, 0.73);
    frames(3);
    deviceBrightness.store(10);  // later reports do not move the start of later fades
    report(aircraftFbwA32nx, 0.71);
    frames(3);
    EXPECT_EQ(sentLevels(slot), (std::vector<int>{71, 72, 73, 72, 71}));
}

// A tiller that reports only on change says nothing while it sits still, so
// its level is not known: after a short wait the backlight goes to the
// lighting's level at once, not by a fade from a level made up.
TEST_F(BridgeTest, WithoutAStatusReportTheBacklightGoesStraightToTheLevelAfterAShortWait) {
    int slot = plugSelectedTiller(UsbsimModel::cpt, 70);
    deviceBrightness.store(0);
    deviceStatusReceived.store(false);
    report(aircraftFbwA32nx, 0.72);
    frames(3);
    advanceVirtualClock(std::chrono::milliseconds(990));
    frames(3);
    EXPECT_TRUE(sentLevels(slot).empty()) << "a report may still come";
    advanceVirtualClock(std::chrono::milliseconds(10));
    frames(5);
    EXPECT_EQ(sentLevels(slot), (std::vector<int>{72}));
    // Later fades start from the level sent.
    report(aircraftFbwA32nx, 0.74);
    frames(5);
    EXPECT_EQ(sentLevels(slot), (std::vector<int>{72, 73, 74}));

    // The wait starts again with each connection.
    deviceConnected.store(false);
    frames(1);
    deviceConnected.store(true);
    report(aircraftFbwA32nx, 0.5);
    frames(3);
    advanceVirtualClock(std::chrono::milliseconds(990));
    frames(3);
    EXPECT_EQ(sentLevels(slot).size(), 3u);
    advanceVirtualClock(std::chrono::milliseconds(10));
    frames(2);
    EXPECT_EQ(sentLevels(slot), (std::vector<int>{72, 73, 74, 50}));
}

}  // namespace
