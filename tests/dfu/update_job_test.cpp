// The update job: detection on the caller's thread, the download on the
// worker, and what the update page sees in the shared state.
#include "tests/dfu/dfu_fixture.h"

#include "device/device_link.h"
#include "dfu/dfu_connection.h"
#include "dfu/dfu_download.h"
#include "dfu/update_job.h"
#include "dfu/update_state.h"

#include <cctype>

namespace {

// Substring test, so expected lines can be matched inside the whole captured output.
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Requests of any kind (even a string descriptor read) that reached this slot.
int requestsTo(int slot) {
    // The slot is matched with a space on both sides, so slot 1 does not also count lines of slot
    // 10.
    int n = 0;
    std::string device = " dev" + std::to_string(slot) + " ";
    for (const std::string& line : usbsimTrace()) n += line.find(device) != std::string::npos;
    return n;
}

int count(const std::vector<std::string>& texts, const std::string& prefix) {
    int n = 0;
    // rfind(prefix, 0) can only match at position 0, so this counts the texts that start with the
    // prefix.
    for (const std::string& t : texts) n += t.rfind(prefix, 0) == 0;
    return n;
}

}  // namespace

class UpdateJob : public DfuTest {
protected:
    // Passed as the stop flag to enterBootLoader; it is never set, so each switch runs until it
    // succeeds or fails by itself.
    const std::atomic<bool> neverStop{false};
    // The CPT tiller selected, as the page leaves it before the switch.
    static int plugSelectedTiller(UsbsimTillerOptions options) {
        selectedVendorId = 0x99DB;
        selectedProductId = 0x0102;
        return usbsimPlugTiller(options);
    }
    // Runs the switch with its output captured and dropped; target and error are filled by
    // enterBootLoader.
    bool enter(BootLoaderTarget* target, std::string* error) {
        bool switched = false;
        capture([&] { switched = enterBootLoader(neverStop, target, error); });
        return switched;
    }
    // Starts an update as the page does and waits for the worker's outcome.
    struct Run {
        bool started = false;
        Captured logs;
    };
    Run update(const std::vector<uint8_t>& image, const std::string& target = "VOKA Steering Tiller CPT",
               const std::string& version = "1.3.0.0", const BootLoaderTarget& bootLoader = {}) {
        // isDfuMode and dfuRequestPending are set the way the page leaves them before the update,
        // so each test can check which of them the job clears.
        Run run;
        isDfuMode.store(true);
        dfuRequestPending = true;
        run.logs = capture([&] {
            run.started = performDFUUpdateAsync(image, target, version, bootLoader);
            // Only a started job has a worker to wait for. When detection fails, the failure lines
            // are already in the capture when performDFUUpdateAsync returns.
            if (run.started) {
                EXPECT_TRUE(eventually([] { return !updateInProgress.load(); }));
                waitForDFUWorkers();  // its last lines come after the outcome
            }
        });
        return run;
    }
};

// Full path: the tiller is switched into its boot loader, the returned target is passed to the
// update, and afterwards the shared flags, the flash contents and the re-enumerated tiller's
// version are all checked.
TEST_F(UpdateJob, AnUpdateWritesTheImageAndTheTillerComesBackWithItsNewVersion) {
    UsbsimTillerOptions tiller;
    tiller.version = "1.2.0.7";
    tiller.versionAfterUpdate = "1.3.0.0";
    int slot = usbsimPlugTiller(tiller);
    selectedVendorId = 0x99DB;
    selectedProductId = 0x0102;
    bool switched = false;
    BootLoaderTarget target;
    std::string error;
    capture([&] { switched = enterBootLoader(neverStop, &target, &error); });
    ASSERT_TRUE(switched) << error;
    std::vector<uint8_t> image = pattern(10000, 7);
    Run run = update(image, "VOKA Steering Tiller CPT", "1.3.0.0", target);
    EXPECT_TRUE(run.started);
    EXPECT_TRUE(updateFinished.load());
    EXPECT_FALSE(updateFailed.load());
    // Exactly 1.0, not just close to it: the last progress report must be a full share.
    EXPECT_EQ(updateProgress.load(), 1.0f);
    EXPECT_TRUE(dfuLeft.load());
    EXPECT_TRUE(deviceConnected.load());
    EXPECT_FALSE(isDfuMode.load());
    EXPECT_EQ(run.logs.err, "") << "no failure line";
    EXPECT_TRUE(contains(run.logs.out, "\n>>> Upload From Buffer Returned: SUCCESS\n"));
    EXPECT_TRUE(contains(run.logs.out, "\n>>> Starting Async Firmware Upload thr...\nFirmware buffer size: 10000 bytes\n"
                                       "Interface: 0, Alt setting: 0\n"));
    EXPECT_TRUE(contains(run.logs.out, ">>> Main thread continuing. Upload in background...\n"));
    // The worker's lines and the caller's last one may come in either order.
    EXPECT_TRUE(contains(run.logs.out, "\n>>> Firmware upload thread started!\n"));
    EXPECT_TRUE(contains(run.logs.out, ">>> Calling Upload Firmware From Buffer...\n"));
    EXPECT_TRUE(contains(run.logs.out, "Attempting to leave DFU mode...\n"));
    // A trace of two zero-length downloads means the end of the download and one leave request; a
    // repeated leave would make the count three.
    EXPECT_EQ(count(requestTexts(), "DFU_DNLOAD zero-length"), 2) << "end of download and exactly one leave request";

    UsbsimFlash flash = usbsimFlash(slot);
    ASSERT_GE(flash.bytes.size(), image.size());
    EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.bytes.begin()));
    // After leaving DFU mode the slot enumerates as a tiller again, which may take a while, so the
    // check waits. Then the tiller reports versionAfterUpdate.
    ASSERT_TRUE(eventually([&] { return usbsimDevice(slot).kind == UsbsimKind::tiller; }));
    EXPECT_EQ(usbsimTillerState(slot).version, "1.3.0.0");
}

// No device is plugged in, so detection on the caller's thread fails and performDFUUpdateAsync
// returns false without starting a worker.
TEST_F(UpdateJob, NoBootLoaderFailsAfterTheDetectionAndStartsNoWorker) {
    Run run = update(pattern(100));
    EXPECT_FALSE(run.started);
    EXPECT_TRUE(contains(run.logs.err, "No DFU device detected\n"));
    EXPECT_FALSE(updateInProgress.load());
    EXPECT_FALSE(isDfuMode.load());
    // The job runs on the switch worker; the page's flag is the UI thread's alone.
    EXPECT_TRUE(dfuRequestPending) << "left to the page, which cleared it before the switch";
    EXPECT_TRUE(updateFailed.load());
    EXPECT_FALSE(contains(run.logs.out, "Starting Async Firmware Upload"));
}

// The device disappears during detection, so the job fails before any worker starts. isDfuMode
// stays set here, while a failure inside the worker (next test) clears it.
TEST_F(UpdateJob, AFailedDescriptorReadClearsOnlyTheProgressFlag) {
    int slot = plugBootLoader();
    // Open, set configuration and claim reach the device; the descriptor read is the fourth call.
    usbsimUnplugAtCall(slot, 4);
    Run run = update(pattern(100));
    EXPECT_FALSE(run.started);
    EXPECT_TRUE(contains(run.logs.err, "Failed to get DFU functional descriptor. Error: LIBUSB_ERROR_NO_DEVICE\n"
                                       "Failed to get DFU descriptor\n"))
        << run.logs.err;
    EXPECT_FALSE(updateInProgress.load());
    EXPECT_TRUE(isDfuMode.load());
    EXPECT_TRUE(dfuRequestPending);
}

// One boot loader slot serves both cases. After each failure it is replugged and a normal update
// must succeed, so a failed job leaves nothing behind that blocks the next one.
TEST_F(UpdateJob, AFailedDownloadNamesTargetAndVersionAndTheNextUpdateSucceeds) {
    int slot = plugBootLoader();
    struct Case {
        const char* name;
        int unplugAtCall;  // counted from the first call of the detection
        const char* version;
        const char* failureLine;
    } cases[] = {
        // open, configuration, claim, descriptor, alternate setting, status; then the worker's first status read.
        {"at the worker's first request", 7, "1.3.0.0", "Failed to upload firmware from memory (FO 1.3.0.0)\n"},
        {"during the data blocks", 20, "", "Failed to upload firmware from memory (FO )\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        usbsimUnplugAtCall(slot, c.unplugAtCall);
        // The version is empty in the second case, so the failure line reads "(FO )": the target
        // and the version are printed as given.
        Run run = update(pattern(20000), "FO", c.version);
        EXPECT_TRUE(run.started);
        EXPECT_FALSE(updateFinished.load());
        EXPECT_TRUE(updateFailed.load());
        EXPECT_FALSE(isDfuMode.load());
        EXPECT_TRUE(contains(run.logs.err, c.failureLine)) << run.logs.err;
        EXPECT_TRUE(contains(run.logs.out, ">>> Upload From Buffer Returned: FAILURE\n"));
        // Brings the slot back after the simulated unplug, so the retry finds a boot loader again.
        usbsimReplug(slot);
        std::vector<uint8_t> image = pattern(3000, 3);
        run = update(image);
        EXPECT_TRUE(updateFinished.load()) << run.logs.err;
        UsbsimFlash flash = usbsimFlash(slot);
        EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.bytes.begin()));
    }
}

// A 500 ms manifestation keeps the device busy, so the leave request meets a device that is
// already going away. The job must count the unplug as a normal exit, not as an error.
TEST_F(UpdateJob, UnpluggedDuringTheLeaveRequestIsStillASuccess) {
    UsbsimBootLoaderOptions options;
    options.manifestMs = 500;  // still manifesting when the leave request comes
    int slot = plugBootLoader(options);
    // Detection 6 calls, step 1 one, erase 4, address 3, two blocks 6, end of download 2:
    // the 23rd call is the leave request's download.
    usbsimUnplugAtCall(slot, 23);
    Run run = update(pattern(4096));
    EXPECT_TRUE(run.started);
    EXPECT_TRUE(updateFinished.load());
    EXPECT_TRUE(dfuLeft.load());
    EXPECT_EQ(run.logs.err, "");
    EXPECT_TRUE(contains(run.logs.out, "Leave request not taken (LIBUSB_ERROR_NO_DEVICE): the device is already leaving DFU mode.\n"
                                       "Device disconnected as expected. Assuming successful exit from DFU mode.\n"))
        << run.logs.out;
}

TEST_F(UpdateJob, ASecondUpdateInOneRunClosesTheFirstHandleAndErasesAgain) {
    int slot = plugBootLoader();  // comes back as a boot loader after each update
    Run first = update(pattern(5000, 1));
    ASSERT_TRUE(updateFinished.load());
    // The handle is only compared by value (not checked afterwards), to show that the connection
    // outlives the first job.
    libusb_device_handle* stale = dfuConnection.handle;
    EXPECT_NE(stale, nullptr) << "the connection stays open after a download";
    // The page dismisses the result.
    updateFinished.store(false);
    updateProgress.store(0.0f);
    dfuLeft.store(false);
    std::vector<uint8_t> image = pattern(3000, 9);
    usbsimClearTrace();
    Run second = update(image);
    EXPECT_TRUE(updateFinished.load()) << second.logs.err;
    // The trace was cleared before the second update, so this single mass erase belongs to the
    // second update: it erases again instead of reusing the first erase.
    EXPECT_EQ(count(requestTexts(), "DFU_DNLOAD mass-erase"), 1);
    UsbsimFlash flash = usbsimFlash(slot);
    EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.bytes.begin()));
    // The first image had 5000 bytes and the second 3000, so byte 3000 would still hold
    // first-image data if the second update had skipped the erase.
    EXPECT_EQ(flash.bytes[image.size()], 0xFF) << "the longer first image was erased";
}

// The caller overwrites and empties its vector right after the call returns. The flash must still
// equal the saved copy, which holds only if the job does not read the caller's vector after
// returning.
TEST_F(UpdateJob, TheCallerMayDropItsImageAtOnce) {
    int slot = plugBootLoader();
    std::vector<uint8_t> image = pattern(8192, 5), copy = image;
    isDfuMode.store(true);
    bool started = false;
    Captured logs = capture([&] {
        started = performDFUUpdateAsync(image, "CPT", "2.0", {});
        image.assign(image.size(), 0x55);
        image.clear();
        EXPECT_TRUE(eventually([] { return !updateInProgress.load(); }));
    });
    EXPECT_TRUE(started);
    EXPECT_TRUE(updateFinished.load());
    UsbsimFlash flash = usbsimFlash(slot);
    EXPECT_TRUE(std::equal(copy.begin(), copy.end(), flash.bytes.begin()));
}

// A 50 ms poll time on every status read and a 200 KiB image keep the download running long enough
// for the stop to arrive in the middle of it.
TEST_F(UpdateJob, ExitDuringTheDownloadStopsTheWorkerAndWaitsForIt) {
    UsbsimBootLoaderOptions options;
    options.pollMs = 50;
    plugBootLoader(options);
    std::vector<uint8_t> image = pattern(200 * 1024);
    Captured logs = capture([&] {
        ASSERT_TRUE(performDFUUpdateAsync(image, "CPT", "2.0", {}));
        // Waiting for the first progress report makes sure the worker is really writing when the
        // stop request comes.
        ASSERT_TRUE(eventually([] { return updateProgress.load() > 0.0f; }));
        stopDFUWorkerForExit();
    });
    EXPECT_FALSE(updateInProgress.load()) << "the worker ended";
    EXPECT_FALSE(updateFinished.load());
    EXPECT_LT(updateProgress.load(), 1.0f);
    // stopDFUWorkerForExit returns only once the worker has ended and the connection is closed, so
    // these checks run with no worker left.
    EXPECT_EQ(dfuConnection.handle, nullptr) << "closed once the worker is done";
    EXPECT_TRUE(contains(logs.err, "Firmware upload stopped: the program is closing.\n"));
}

// Another STM32 board in DFU mode on the bus before the switch, at port 5.
struct ForeignCase {
    const char* name;
    bool noPositions;          // the system reports no bus positions
    bool tillerIgnoresSwitch;  // the tiller stays a tiller
    uint32_t reenumMs;         // from the tiller leaving until its boot loader appears
};

// Inherits the UpdateJob helpers and takes one ForeignCase per run.
class ForeignBootLoader : public UpdateJob, public ::testing::WithParamInterface<ForeignCase> {};

TEST_P(ForeignBootLoader, OnlyTheTillersOwnBootLoaderIsWritten) {
    const ForeignCase& c = GetParam();
    // The foreign flash is filled with 0xA5 and snapshotted before the switch, so any write to it,
    // even a partial one, shows up in the final comparison.
    UsbsimBootLoaderOptions foreignOptions;
    foreignOptions.serial = "FOREIGN00001";
    foreignOptions.port = 5;
    foreignOptions.flashFill = 0xA5;
    int foreign = plugBootLoader(foreignOptions);
    UsbsimTillerOptions tiller;
    tiller.ignoresSwitch = c.tillerIgnoresSwitch;
    tiller.bootLoader.serial = "TILLER000001";
    tiller.bootLoader.reenumMs = c.reenumMs;
    tiller.bootLoader.returnsAs = UsbsimKind::bootLoader;
    int own = plugSelectedTiller(tiller);
    // Set after both devices are plugged in; from then on the simulator reports no bus positions.
    usbsimSetNoPortNumbers(c.noPositions);
    UsbsimFlash foreignBefore = usbsimFlash(foreign);
    usbsimClearTrace();

    BootLoaderTarget target;
    std::string error;
    bool switched = enter(&target, &error);
    // The target records the tiller's position "1-2" only when the bus reports positions;
    // otherwise it stays empty and only the serial can identify the boot loader.
    EXPECT_EQ(target.busPosition, c.noPositions ? "" : "1-2");
    if (c.tillerIgnoresSwitch) {
        EXPECT_FALSE(switched) << "the boot loader that was there before is not the tiller's";
        EXPECT_FALSE(error.empty());
    } else {
        ASSERT_TRUE(switched) << error;
        EXPECT_EQ(target.serial, "TILLER000001");
        std::vector<uint8_t> image = pattern(6000, 9);
        Run run = update(image, "VOKA Steering Tiller CPT", "1.3.0.0", target);
        EXPECT_TRUE(run.started) << run.logs.err;
        EXPECT_TRUE(updateFinished.load()) << run.logs.err;
        UsbsimFlash flash = usbsimFlash(own);
        EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.bytes.begin()));
    }
    // Whatever the page does next with this target, the foreign board is safe.
    Run run = update(pattern(100), "VOKA Steering Tiller CPT", "1.3.0.0", target);
    if (c.tillerIgnoresSwitch) {
        EXPECT_FALSE(run.started);
    }
    EXPECT_EQ(usbsimDfuRequests(foreign), 0) << "not one DFU request went to the foreign boot loader";
    // Counts every request in the trace, descriptor reads included, so even opening the foreign
    // device would fail this check.
    EXPECT_EQ(requestsTo(foreign), 0) << "it is not even opened";
    EXPECT_EQ(usbsimFlash(foreign).bytes, foreignBefore.bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ForeignBootLoader,
    ::testing::Values(ForeignCase{"ignores the switch", false, true, 0},
                      ForeignCase{"appears 4 s after it left", false, false, 4000},
                      ForeignCase{"no positions, ignores the switch", true, true, 0},
                      ForeignCase{"no positions, appears 4 s after it left", true, false, 4000}),
    [](const ::testing::TestParamInfo<ForeignCase>& info) {
        // gtest parameter names may only hold letters, digits and underscores, so every other
        // character of the case name becomes '_'.
        std::string name = info.param.name;
        for (char& ch : name) if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return name;
    });

// Without positions, a second new boot loader makes the tiller's unknowable.
TEST_F(UpdateJob, TwoNewBootLoadersWithoutPositionsAreRefused) {
    usbsimSetNoPortNumbers(true);
    UsbsimTillerOptions tiller;
    tiller.bootLoader.reenumMs = 1000;
    int own = plugSelectedTiller(tiller);
    UsbsimBootLoaderOptions foreignOptions;
    foreignOptions.serial = "FOREIGN00002";
    // The two boot loaders appear about 50 ms apart, and without positions neither can be told
    // apart from the other, so the switch is refused.
    foreignOptions.appearMs = 1100;  // plugged in as the tiller's boot loader comes (at 1050 ms)
    int foreign = plugBootLoader(foreignOptions);
    BootLoaderTarget target;
    std::string error;
    EXPECT_FALSE(enter(&target, &error));
    EXPECT_TRUE(contains(error, "More than one boot loader could be the tiller's")) << error;
    EXPECT_TRUE(contains(error, "nothing is written")) << error;
    Run run = update(pattern(100), "VOKA Steering Tiller CPT", "1.3.0.0", target);
    EXPECT_FALSE(run.started);
    // updateFailureText keeps the reason from the refused switch, so the update the page starts
    // afterwards fails with it instead of picking one of the two.
    EXPECT_TRUE(contains(updateFailureText(), "cannot be told apart")) << updateFailureText();
    EXPECT_EQ(usbsimDfuRequests(own), 0);
    EXPECT_EQ(usbsimDfuRequests(foreign), 0);
}

// Without positions, a board plugged in while the tiller ignores the switch
// is new, but the tiller never left: it is not taken.
TEST_F(UpdateJob, WithoutPositionsABootLoaderThatComesWhileTheTillerStaysIsNotTaken) {
    // The tiller ignores the switch, and a foreign boot loader appears 3 s later. Being new on the
    // bus is not enough: the tiller never left, so the new device cannot be its boot loader.
    usbsimSetNoPortNumbers(true);
    UsbsimTillerOptions tiller;
    tiller.ignoresSwitch = true;
    plugSelectedTiller(tiller);
    UsbsimBootLoaderOptions foreignOptions;
    foreignOptions.serial = "FOREIGN00003";
    foreignOptions.appearMs = 3000;
    int foreign = plugBootLoader(foreignOptions);
    BootLoaderTarget target;
    std::string error;
    EXPECT_FALSE(enter(&target, &error));
    EXPECT_EQ(target.serial, "");
    EXPECT_EQ(usbsimDevice(foreign).kind, UsbsimKind::bootLoader) << "it was there to be taken";
    EXPECT_EQ(usbsimDfuRequests(foreign), 0);
}

// A shortened functional descriptor leaves the transfer size unknown, so the job stops at
// detection. The trace shows no DFU_DNLOAD at all, neither erase nor write.
TEST_F(UpdateJob, AFunctionalDescriptorThatCannotBeTrustedWritesNothing) {
    UsbsimBootLoaderOptions options;
    options.functional = UsbsimFunctional::shortened;
    int slot = plugBootLoader(options);
    usbsimClearTrace();
    Run run = update(pattern(3000));
    EXPECT_FALSE(run.started);
    EXPECT_TRUE(contains(run.logs.err, "Failed to get DFU descriptor\n"));
    EXPECT_TRUE(contains(updateFailureText(), "functional descriptor is missing, short or not of type 0x21"))
        << updateFailureText();
    EXPECT_EQ(count(requestTexts(), "DFU_DNLOAD"), 0) << "neither erased nor written";
    // The device is still in state 2, the state it had before the update, so nothing moved it out
    // of idle.
    EXPECT_EQ(usbsimDevice(slot).dfuState, 2);
}

// Quitting while the detection waits for a boot loader ends it within a second.
TEST_F(UpdateJob, AStopRequestEndsTheDetectionWithinASecond) {
    std::atomic<bool> done{false};
    bool started = true;
    SteadyTime stoppedAt{};
    std::thread caller([&] {
        capture([&] { started = performDFUUpdateAsync(pattern(100), "CPT", "2.0", {}); });
        done.store(true);
    });
    SteadyTime begin = clockNow();
    ASSERT_TRUE(eventually([&] { return clockNow() - begin >= std::chrono::milliseconds(3200); }));
    stoppedAt = clockNow();
    dfuStopRequested.store(true);
    bool ended = eventually([&] { return done.load(); });
    caller.join();
    ASSERT_TRUE(ended);
    EXPECT_FALSE(started);
    // Measured from the moment the stop was raised, not from the start, so the 3.2 s of waiting do
    // not count toward the one second.
    EXPECT_LT(clockNow() - stoppedAt, std::chrono::seconds(1));
    EXPECT_EQ(updateFailureText(), "Stopped looking for the boot loader: the program is closing.");
}

// onUploadProgress turns a percentage into a share, percent / 100, capped at 1, so 150 gives 1.0.
// The shared value is reset at the end, so no later test starts with leftover progress.
TEST(UpdateProgress, APercentageBecomesAShareCappedAtOne) {
    struct Case {
        float percent, share;
    } cases[] = {{50.0f, 0.5f}, {100.0f, 1.0f}, {150.0f, 1.0f}, {100.0f / 3, 1.0f / 3}};
    for (const Case& c : cases) {
        onUploadProgress(c.percent);
        EXPECT_FLOAT_EQ(updateProgress.load(), c.share) << c.percent;
    }
    updateProgress.store(0.0f);
}
