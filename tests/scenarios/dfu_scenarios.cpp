// The update engine on either USB stack, with another STM32 board in DFU mode
// on the bus: only the tiller's own boot loader is opened and written, and a
// boot loader whose functional descriptor cannot be trusted is not written.
#include "device/boot_loader_bus.h"
#include "device/device_link.h"
#include "device/testing_reset.h"
#include "device/usb_session.h"
#include "testing/clock/test_clock.h"
#include "testing/usbsim/usbsim.h"
#include "testing/files/scratch_files.h"
#include "tests/scenarios/stack.h"
#include "update/update_engine.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <optional>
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
        ASSERT_TRUE(startUsb());
    }
    void TearDown() override {
        stackRun([] { stopPoller(); });
        stackRun([&] { engine.stopAndWait(std::chrono::seconds(60)); });
        engine.take();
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
        scanDevices();
        stackRun([] { applyDeviceSelection(); });
        EXPECT_TRUE(stackWaitUntil([] { return deviceConnected.load(); }, 3s));
        return slot;
    }
    static UpdateRequest request(const std::vector<uint8_t>& image) {
        UpdateRequest r;
        r.image = {image, "CPT", "1.3.0.0"};
        return r;
    }
    // The CPT tiller's boot loader, already on the bus, named by its position.
    static UpdateRequest atPosition(const std::string& position) {
        UpdateRequest r = request(pattern(5000));
        r.target.inBootLoader = true;
        r.target.model = DeviceKind::cpt;
        r.target.bootLoader.busPosition = position;
        return r;
    }
    // The poller lets go on this thread, which owns it.
    bool start(const UpdateRequest& r) {
        bool started = false;
        stackRun([&] { started = engine.start(r); });
        return started;
    }
    // The engine's outcome, letting device time pass meanwhile; none on time-out.
    std::optional<UpdateOutcome> outcome(std::chrono::milliseconds limit) {
        std::optional<UpdateOutcome> taken;
        stackWaitUntil(
            [&] {
                taken = engine.take().outcome;
                return taken.has_value();
            },
            limit);
        return taken;
    }
    UpdateEngine engine;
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

    std::string folder = makeScratchFolder("voka-dfu-scenario-");
    ASSERT_NE(folder, "");
    std::vector<uint8_t> image = pattern(5000);
    UpdateRequest tillerUpdate = request(image);
    tillerUpdate.target.tiller = {0x99DB, 0x0102, "", ""};
    tillerUpdate.recordPath = folder + "/update.ini";
    // The boot loader the engine took, as its record says while it writes.
    std::atomic<bool> recorded{false};
    UpdateRecord record;
    engine.setStepHookForTests([&](UpdateStep step) {
        if (step == UpdateStep::write) recorded.store(readUpdateRecord(tillerUpdate.recordPath, &record, nullptr));
    });
    ASSERT_TRUE(start(tillerUpdate));
    EXPECT_FALSE(pollerThreadExists());
    std::optional<UpdateOutcome> ended = outcome(90s);
    engine.setStepHookForTests(nullptr);
    std::filesystem::remove_all(folder);
    ASSERT_TRUE(ended.has_value()) << stackName();
    EXPECT_TRUE(ended->succeeded) << ended->why << " (" << stackName() << ")";
    ASSERT_TRUE(recorded.load());
    EXPECT_EQ(record.busPosition, noPositions ? "" : "1-2");
    EXPECT_EQ(record.serial, "TILLER000001");
    UsbsimFlash flash = usbsimFlash(own);
    EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.bytes.begin()));
    EXPECT_EQ(usbsimDfuRequests(foreign), 0) << stackName();
    EXPECT_EQ(usbsimFlash(foreign).bytes, foreignBefore.bytes);
}

INSTANTIATE_TEST_SUITE_P(Systems, DfuScenarioPositions, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("NoPositions") : std::string("Positions");
                         });

// A boot loader named by the tiller's position, where the tiller runs: the
// detection, stopped by quitting, never touches the board next to it.
TEST_F(DfuScenario, NothingAtTheNamedPositionMeansNothingIsWritten) {
    int foreign = plugForeign();
    plugSelectedTiller();
    usbsimClearTrace();
    ASSERT_TRUE(start(atPosition("1-2")));
    stackPass(3500ms);
    engine.stop();
    std::optional<UpdateOutcome> ended = outcome(3s);
    ASSERT_TRUE(ended.has_value()) << "quitting ends the detection within a second";
    EXPECT_TRUE(ended->stopped);
    EXPECT_EQ(ended->failedStep, UpdateStep::findBootLoader);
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
    ASSERT_TRUE(start(atPosition("1-3")));
    std::optional<UpdateOutcome> ended = outcome(20s);
    ASSERT_TRUE(ended.has_value()) << stackName();
    EXPECT_EQ(ended->failedStep, UpdateStep::readDescriptor);
    EXPECT_NE(ended->why.find("functional descriptor is missing, short or not of type 0x21"), std::string::npos)
        << ended->why;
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
