// The device link against devices on the bus, on either USB stack: scan,
// selection, the poller's version request and status reports, the senders,
// unplugging, and the switch into the boot loader.
#include "device/testing_reset.h"
#include "device/device_link.h"
#include "device/tiller_link.h"
#include "device/usb_session.h"
#include "testing/clock/test_clock.h"
#include "testing/usbsim/usbsim.h"
#include "tests/scenarios/stack.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>

using namespace std::chrono_literals;

namespace {

class DeviceLinkScenario : public ::testing::Test {
protected:
    void SetUp() override {
        stackReset();
        resetDeviceLinkForTests();
        ASSERT_TRUE(startUsb());
    }
    void TearDown() override {
        stackRun([] { stopPoller(); });
        resetDeviceLinkForTests();
        stackReset();
    }
    int plug(const UsbsimTillerOptions& options) {
        int slot = usbsimPlugTiller(options);
        stackSettle();
        return slot;
    }
    static UsbsimTillerOptions tiller(UsbsimModel model, uint16_t axis = 0) {
        UsbsimTillerOptions options;
        options.model = model;
        options.axis = axis;
        return options;
    }
    // Scans whatever the time of the last scan, then selects as the frame loop does.
    void scanAndSelect() {
        lastScanTime = clockNow() - 1s;
        scanDevices();
        stackRun([] { applyDeviceSelection(); });
    }
    static int requests(int slot, const std::string& text) {
        auto texts = usbsimCommandTexts(slot);
        return int(std::count(texts.begin(), texts.end(), text));
    }
    ClockScope clockScope;
};

TEST_F(DeviceLinkScenario, TillerIsFoundPolledAndAnswersItsVersion) {
    UsbsimTillerOptions options = tiller(UsbsimModel::fo, 0x8123);
    options.pedalDisc = true;
    options.backlight = 37;
    int slot = plug(options);
    scanAndSelect();
    ASSERT_EQ(connectedDevices.size(), 1u) << stackName();
    EXPECT_EQ(connectedDevices[0].name, "VOKA Steering Tiller FO");
    EXPECT_TRUE(isFoModel);

    ASSERT_TRUE(stackWaitUntil([] { return deviceConnected.load() && steeringAxis.load() == 0x8123; }, 3s));
    EXPECT_EQ(pedalDiscPressed.load(), 1);
    EXPECT_EQ(deviceBrightness.load(), 37);
    // The first request goes out 2 s after connecting; the answer resolves the version.
    ASSERT_TRUE(stackWaitUntil([] { return firmwareVersionCopy() == "1.2.0.7" && versionResolved.load(); }, 4s))
        << firmwareVersionCopy();
    EXPECT_EQ(requests(slot, "FirmwareVersionRequest"), 1);

    usbsimSetAxis(slot, 0x0042);
    usbsimSetPedalDisc(slot, false);
    EXPECT_TRUE(stackWaitUntil([] { return steeringAxis.load() == 0x0042 && pedalDiscPressed.load() == 0; }, 2s));
}

// The version timeline in outline (the fake-only poller tests pin it to the
// millisecond): first request 2 s after connecting, then every 0.5 s, and
// "Unknown Firmware" 5 s after the first.
TEST_F(DeviceLinkScenario, SilentTillerIsAskedAgainThenCalledUnknownFirmware) {
    UsbsimTillerOptions options = tiller(UsbsimModel::cpt);
    options.silent = true;
    int slot = plug(options);
    scanAndSelect();
    ASSERT_TRUE(stackWaitUntil([] { return deviceConnected.load(); }, 3s));
    SteadyTime connected = clockNow();
    ASSERT_TRUE(stackWaitUntil([] { return versionRequestPending.load(); }, 3s));
    EXPECT_GE(clockNow() - connected, 1900ms) << stackName();
    EXPECT_EQ(firmwareVersionCopy(), "Retrieving...");
    ASSERT_TRUE(stackWaitUntil([] { return firmwareVersionCopy() == "Unknown Firmware"; }, 7s)) << stackName();
    EXPECT_GE(clockNow() - connected, 6900ms);
    EXPECT_GE(requests(slot, "FirmwareVersionRequest"), 9);  // at 2 s, then every 0.5 s

    usbsimSetSilent(slot, false);
    EXPECT_TRUE(stackWaitUntil([] { return firmwareVersionCopy() == "1.2.0.7"; }, 7s)) << "asked every 6 s once resolved";
}

TEST_F(DeviceLinkScenario, SendersReachTheSelectedTiller) {
    int slot = plug(tiller(UsbsimModel::cpt));
    scanAndSelect();
    ASSERT_TRUE(stackWaitUntil([] { return deviceConnected.load(); }, 3s));

    stackRun([] { sendBrightness({0x99DB, 0x0102, "", ""}, 42); });
    stackRun([] { sendDefaultBrightness({0x99DB, 0x0102, "", ""}); });
    stackRun([] { sendRecalibration({0x99DB, 0x0102, "", ""}); });
    EXPECT_TRUE(stackWaitUntil([&] { return requests(slot, "GoToRecalibration") == 1; }, 2s));
    EXPECT_EQ(requests(slot, "SetB:042"), 1);
    EXPECT_EQ(requests(slot, "SetLedToFlash"), 1);
    EXPECT_EQ(usbsimTillerState(slot).defaultBacklight, 42);
    // The poller keeps its own handle through all of it.
    EXPECT_TRUE(deviceConnected.load());
}

TEST_F(DeviceLinkScenario, UnplugDisconnectsAndZeroesTheStatus) {
    int slot = plug(tiller(UsbsimModel::cpt, 0x7000));
    scanAndSelect();
    ASSERT_TRUE(stackWaitUntil([] { return deviceConnected.load() && steeringAxis.load() == 0x7000; }, 3s));
    usbsimUnplug(slot);
    stackSettle();
    ASSERT_TRUE(stackWaitUntil([] { return !deviceConnected.load(); }, 3s));
    EXPECT_EQ(steeringAxis.load(), 0);

    usbsimReplug(slot);
    stackSettle();
    EXPECT_TRUE(stackWaitUntil([] { return deviceConnected.load() && steeringAxis.load() == 0x7000; }, 3s));
}

TEST_F(DeviceLinkScenario, SwitchSendsTheTillerIntoItsBootLoader) {
    int slot = plug(tiller(UsbsimModel::cpt));
    scanAndSelect();
    ASSERT_TRUE(stackWaitUntil([] { return deviceConnected.load(); }, 3s));

    bool entered = false;
    const std::atomic<bool> neverStop{false};
    BootLoaderTarget target;
    std::string error;
    // As an update does it: the poller lets go first, on the thread that owns it.
    stackRun([] { holdPollerOff(); });
    TillerSwitch request;
    request.tiller = {0x99DB, 0x0102, "", ""};
    stackRun([&] { entered = switchTillerToBootLoader(neverStop, request, &target, &error); });
    EXPECT_TRUE(entered);
    EXPECT_EQ(usbsimDevice(slot).kind, UsbsimKind::bootLoader);
    ASSERT_FALSE(usbsimCommands(slot).empty());
    EXPECT_EQ(usbsimCommands(slot).back().text, "r8td4qzv2m7kx1wp");

    stackSettle();
    lastScanTime = clockNow() - 1s;
    scanDevices();
    ASSERT_EQ(connectedDevices.size(), 1u);
    EXPECT_EQ(connectedDevices[0].name, "Updating Firmware");
}

// libusb lists the newest device first, hidapi in sysfs order: with two
// tillers of one model, the poller, the senders and the switch must still all
// mean the one selected, here the first row, which libusb lists second.
TEST_F(DeviceLinkScenario, TwoTillersOfOneModelAreOneDeviceToEveryPart) {
    int older = plug(tiller(UsbsimModel::cpt, 0x1111));
    int newer = plug(tiller(UsbsimModel::cpt, 0x2222));
    scanAndSelect();
    ASSERT_EQ(connectedDevices.size(), 2u) << stackName();
    EXPECT_EQ(connectedDevices[0].name, "VOKA Steering Tiller CPT (port 1-" + std::to_string(older) + ")");
    ASSERT_TRUE(stackWaitUntil([] { return deviceConnected.load() && steeringAxis.load() != 0; }, 3s));
    EXPECT_EQ(steeringAxis.load(), 0x1111) << stackName();
    ASSERT_TRUE(stackWaitUntil([&] { return requests(older, "FirmwareVersionRequest") == 1; }, 4s));
    DeviceId selected = selectedDevice();
    stackRun([&] { sendBrightness(selected, 9); });
    EXPECT_EQ(requests(older, "SetB:009"), 1);
    EXPECT_TRUE(usbsimCommandTexts(newer).empty());

    bool entered = false;
    const std::atomic<bool> neverStop{false};
    BootLoaderTarget target;
    std::string error;
    stackRun([] { holdPollerOff(); });
    TillerSwitch request;
    request.tiller = selected;
    stackRun([&] { entered = switchTillerToBootLoader(neverStop, request, &target, &error); });
    EXPECT_TRUE(entered);
    EXPECT_EQ(usbsimDevice(older).kind, UsbsimKind::bootLoader);
    EXPECT_EQ(usbsimDevice(newer).kind, UsbsimKind::tiller);
}

// The poller keeps trying every 0.5 s, but says once what the user can do.
// As root the real stack's case runs again as an unprivileged user (ctest's
// device_link_scenarios_real_unprivileged), which sets VOKA_UNPRIVILEGED_RUN.
TEST_F(DeviceLinkScenario, NoPermissionIsSaidOnceAndTheOpenRetried) {
    if (stackIsReal() && getuid() == 0) {
        if (std::getenv("VOKA_UNPRIVILEGED_RUN")) FAIL() << "meant to run as an unprivileged user, but runs as root";
        GTEST_SKIP() << "root opens any node: the emulation cannot refuse it";
    }
    int slot = plug(tiller(UsbsimModel::cpt, 0x0300));
    usbsimSetNoPermission(slot, true);
    stackSettle();
    ::testing::internal::CaptureStderr();
    scanAndSelect();
    // Three refused opens: the retries that could have spoken again.
    bool retried = stackWaitUntil([] { return refusedOpenCount() >= 3; }, 5s);
    std::string said = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(retried) << "refused opens: " << refusedOpenCount() << " on " << stackName();
    EXPECT_FALSE(deviceConnected.load());
    EXPECT_EQ(said,
              "No permission to open the device 99db:0102. The udev rules " VOKA_UDEV_RULES_DIR "/60-voka-tiller.rules "
              "(packaging/60-voka-tiller.rules in the source) give it to the logged-in user: install them, then unplug "
              "the device and plug it in again. Trying again every 0.5 s.\n")
        << stackName();
    usbsimSetNoPermission(slot, false);
    stackSettle();
    EXPECT_TRUE(stackWaitUntil([] { return deviceConnected.load() && steeringAxis.load() == 0x0300; }, 2s));
}

TEST_F(DeviceLinkScenario, NothingOnTheBusFindsNothing) {
    scanAndSelect();
    EXPECT_TRUE(connectedDevices.empty());
    EXPECT_EQ(selectedDeviceIndex.load(), -1);
    EXPECT_FALSE(pollerThreadExists());
}

}  // namespace
