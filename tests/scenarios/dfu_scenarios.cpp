// A firmware update on either USB stack with another STM32 board in DFU mode
// on the bus: only the tiller's own boot loader is opened and written, and a
// boot loader whose functional descriptor cannot be trusted is not written.
#include "device/boot_loader_bus.h"
#include "device/device_link.h"
#include "device/testing_reset.h"
#include "device/usb_session.h"
#include "dfu/dfu_download.h"
#include "dfu/testing_reset.h"
#include "dfu/update_job.h"
#include "dfu/update_state.h"
#include "testing/clock/test_clock.h"
#include "testing/usbsim/usbsim.h"
#include "tests/scenarios/stack.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

using namespace std::chrono_literals;

namespace {

std::vector<uint8_t> pattern(size_t n) {
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i) bytes[i] = uint8_t(i * 7 + 3);
    return bytes;
}

class DfuScenario : public ::testing::Test {
protected:
    void SetUp() override {
        stackReset();
        resetDeviceLinkForTests();
        resetDFUForTests();
        ASSERT_TRUE(startUsb());
    }
    void TearDown() override {
        stackRun([] { stopPoller(); });
        dfuStopRequested.store(true);
        stackRun([] { resetDFUForTests(); });
        resetDeviceLinkForTests();
        stackReset();
    }
    // Another board in DFU mode, at port 5.
    int plugForeign(UsbsimBootLoaderOptions options = {}) {
        options.serial = "FOREIGN00001";
        options.port = 5;
        options.flashFill = 0xA5;
        int slot = usbsimPlugBootLoader(options);
        stackSettle();
        return slot;
    }
    // The CPT tiller at port 2, selected and polled as the page finds it.
    int plugSelectedTiller(UsbsimTillerOptions options = {}) {
        options.model = UsbsimModel::cpt;
        options.port = 2;
        options.bootLoader.serial = "TILLER000001";
        int slot = usbsimPlugTiller(options);
        stackSettle();
        lastScanTime = clockNow() - 1s;
        scanDevices(nullptr);
        stackRun([] { applyDeviceSelection(); });
        EXPECT_TRUE(stackWaitUntil([] { return deviceConnected.load(); }, 3s));
        return slot;
    }
    // Starts the update on a thread of its own, as the page does.
    void startUpdate(const std::vector<uint8_t>& image, const BootLoaderTarget& target) {
        updateInProgress.store(true);
        started.store(false);
        ended.store(false);
        caller = std::thread([this, image, target] {
            started.store(performDFUUpdateAsync(image, "CPT", "1.3.0.0", target));
            ended.store(true);
        });
    }
    bool finish(std::chrono::milliseconds limit) {
        bool done = stackWaitUntil([&] { return ended.load() && (!started.load() || !updateInProgress.load()); }, limit);
        if (!done) dfuStopRequested.store(true);
        stackRun([&] { caller.join(); });
        return done;
    }
    std::atomic<bool> started{false}, ended{false};
    std::thread caller;
    ClockScope clockScope;
};

class DfuScenarioPositions : public DfuScenario, public ::testing::WithParamInterface<bool> {};

// With positions the tiller's boot loader is the one at its port; on a system
// that reports none, the one that was not on the bus before the switch.
TEST_P(DfuScenarioPositions, TheTillersOwnBootLoaderIsWrittenAndTheForeignOneLeftAlone) {
    bool noPositions = GetParam();
    usbsimSetNoPortNumbers(noPositions);
    int foreign = plugForeign();
    UsbsimTillerOptions options;
    options.bootLoader.reenumMs = 1500;
    int own = plugSelectedTiller(options);
    UsbsimFlash foreignBefore = usbsimFlash(foreign);
    usbsimClearTrace();

    const std::atomic<bool> neverStop{false};
    BootLoaderTarget target;
    std::string error;
    bool entered = false;
    stackRun([&] { entered = enterBootLoader(neverStop, &target, &error); });
    ASSERT_TRUE(entered) << error << " (" << stackName() << ")";
    EXPECT_EQ(target.busPosition, noPositions ? "" : "1-2");
    EXPECT_EQ(target.presentBefore.size(), 1u) << "the foreign one";
    EXPECT_EQ(target.serial, "TILLER000001");
    stackSettle();

    std::vector<uint8_t> image = pattern(5000);
    startUpdate(image, target);
    ASSERT_TRUE(finish(60s)) << stackName();
    EXPECT_TRUE(started.load()) << updateFailureText();
    EXPECT_TRUE(updateFinished.load()) << updateFailureText();
    UsbsimFlash flash = usbsimFlash(own);
    EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.bytes.begin()));
    EXPECT_EQ(usbsimDfuRequests(foreign), 0) << stackName();
    EXPECT_EQ(usbsimFlash(foreign).bytes, foreignBefore.bytes);
}

INSTANTIATE_TEST_SUITE_P(Systems, DfuScenarioPositions, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("NoPositions") : std::string("Positions");
                         });

// The tiller ignored the switch: its position has no boot loader, and the
// detection, stopped by quitting, never touches the board next to it.
TEST_F(DfuScenario, NothingAtTheTillersPositionMeansNothingIsWritten) {
    int foreign = plugForeign();
    UsbsimTillerOptions options;
    options.ignoresSwitch = true;
    plugSelectedTiller(options);
    usbsimClearTrace();
    BootLoaderTarget target;
    target.busPosition = "1-2";
    for (const BootLoaderOnBus& loader : listBootLoaders()) target.presentBefore.push_back(loader.identity);
    startUpdate(pattern(5000), target);
    stackPass(3500ms);
    dfuStopRequested.store(true);
    ASSERT_TRUE(finish(3s)) << "quitting ends the detection within a second";
    EXPECT_FALSE(started.load());
    EXPECT_EQ(usbsimDfuRequests(foreign), 0) << stackName();
    EXPECT_EQ(usbsimDevice(foreign).dfuState, 2);
}

TEST_F(DfuScenario, AShortFunctionalDescriptorWritesNothing) {
    UsbsimBootLoaderOptions options;
    options.functional = UsbsimFunctional::shortened;
    options.port = 3;
    int slot = usbsimPlugBootLoader(options);
    stackSettle();
    usbsimClearTrace();
    startUpdate(pattern(5000), {"1-3", {}, ""});
    ASSERT_TRUE(finish(20s)) << stackName();
    EXPECT_FALSE(started.load());
    EXPECT_NE(updateFailureText().find("functional descriptor is missing, short or not of type 0x21"), std::string::npos)
        << updateFailureText();
    for (const std::string& line : usbsimTrace())
        EXPECT_EQ(line.find("DFU_DNLOAD"), std::string::npos) << line;
    EXPECT_EQ(usbsimDevice(slot).dfuState, 2);
}

// On Linux the fix for a boot loader closed to this user is the udev rules file.
// As root the real stack's case runs again as an unprivileged user (ctest's
// dfu_scenarios_real_unprivileged), which sets VOKA_UNPRIVILEGED_RUN.
TEST_F(DfuScenario, ABootLoaderClosedToThisUserNamesTheRulesFile) {
    if (stackIsReal() && getuid() == 0) {
        if (std::getenv("VOKA_UNPRIVILEGED_RUN")) FAIL() << "meant to run as an unprivileged user, but runs as root";
        GTEST_SKIP() << "root opens any node: the emulation cannot refuse it";
    }
    int slot = plugForeign();
    usbsimSetNoPermission(slot, true);
    stackSettle();
    std::vector<BootLoaderOnBus> loaders = listBootLoaders();
    ASSERT_EQ(loaders.size(), 1u);
    std::string why;
    EXPECT_FALSE(bootLoaderOpenable(loaders[0], &why));
    EXPECT_EQ(why, "The boot loader (STM32 BOOTLOADER, 0483:df11) cannot be opened: LIBUSB_ERROR_ACCESS. The udev rules "
                   VOKA_UDEV_RULES_DIR "/60-voka-tiller.rules (packaging/60-voka-tiller.rules in the source) give it to "
                   "the logged-in user: install them, then unplug the device and plug it in again.")
        << stackName();
}

}  // namespace
