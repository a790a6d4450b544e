// The update engine through its interface: a request in, the steps, the
// progress and the outcome drained with take(), on the virtual bus.
#include "tests/update/update_engine_fixture.h"

#include "device/device_link.h"
#include "device/boot_loader_bus.h"
#include "device/hidraw_match.h"
#include "device/testing_reset.h"

#include <libusb-1.0/libusb.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <mutex>

namespace {

// Requests of any kind (even a string descriptor read) that reached this slot.
int requestsTo(int slot) {
    int n = 0;
    std::string device = " dev" + std::to_string(slot) + " ";
    for (const std::string& line : usbsimTrace()) n += line.find(device) != std::string::npos;
    return n;
}

int count(const std::vector<std::string>& texts, const std::string& prefix) {
    int n = 0;
    for (const std::string& t : texts) n += t.rfind(prefix, 0) == 0;
    return n;
}

std::vector<std::string> identitiesOfBootLoaders() {
    std::vector<std::string> identities;
    for (const BootLoaderOnBus& loader : listBootLoaders()) identities.push_back(loader.identity);
    return identities;
}

}  // namespace

class UpdateEngineTest : public EngineTest {};

// The whole sequence for a running tiller: the poller lets go of it, the
// steps come in order, the image is written, the poller gets it back.
TEST_F(UpdateEngineTest, AnUpdateWritesTheImageAndTheTillerComesBackWithItsNewVersion) {
    UsbsimTillerOptions tiller;
    tiller.version = "1.2.0.7";
    tiller.versionAfterUpdate = "1.3.0.0";
    int slot = usbsimPlugTiller(tiller);
    startPoller({0x99DB, 0x0102, "", ""});
    ASSERT_TRUE(eventually([] { return deviceConnected.load(); }));
    std::mutex stepsMutex;
    std::vector<UpdateStep> steps;
    engine.setStepHookForTests([&](UpdateStep step) {
        std::lock_guard<std::mutex> lock(stepsMutex);
        if (steps.empty() || steps.back() != step) steps.push_back(step);
    });
    std::vector<uint8_t> image = pattern(10000, 7), copy = image;
    UpdateRequest request = tillerRequest(image);
    image.assign(image.size(), 0x55);  // the caller's buffer is its own
    Run run = update(request);
    ASSERT_TRUE(run.started);
    EXPECT_TRUE(run.outcome.succeeded) << run.outcome.why << run.logs.err;
    EXPECT_FALSE(run.outcome.mayBeInBootLoader);
    EXPECT_EQ(run.outcome.writtenModel, "CPT");
    EXPECT_EQ(run.outcome.writtenVersion, "1.3.0.0");
    EXPECT_TRUE(std::is_sorted(run.progress.begin(), run.progress.end()));
    EXPECT_EQ(run.progress.back(), 1.0f) << "the whole image was written";
    {
        std::lock_guard<std::mutex> lock(stepsMutex);
        std::vector<UpdateStep> expected = {UpdateStep::switchTiller, UpdateStep::findBootLoader,
                                            UpdateStep::readDescriptor, UpdateStep::write, UpdateStep::leave,
                                            UpdateStep::awaitRestart, UpdateStep::removeRecord};
        EXPECT_EQ(steps, expected);
    }
    EXPECT_FALSE(pollerThreadExists()) << "the poller let go of the tiller";
    EXPECT_TRUE(takePollerRelease()) << "and gets it back once the outcome is taken";
    EXPECT_EQ(run.logs.err, "!DFU Mode try executed, command sent=true\n") << "no failure line";
    EXPECT_TRUE(contains(run.logs.out, "\n>>> Upload From Buffer Returned: SUCCESS\n"));
    EXPECT_TRUE(contains(run.logs.out, "\n>>> Starting Async Firmware Upload thr...\nFirmware buffer size: 10000 bytes\n"
                                       "Interface: 0, Alt setting: 0\n"));
    EXPECT_TRUE(contains(run.logs.out, ">>> Main thread continuing. Upload in background...\n"));
    EXPECT_TRUE(contains(run.logs.out, "\n>>> Firmware upload thread started!\n"));
    EXPECT_TRUE(contains(run.logs.out, ">>> Calling Upload Firmware From Buffer...\n"));
    EXPECT_TRUE(contains(run.logs.out, "Attempting to leave DFU mode...\n"));
    EXPECT_EQ(count(requestTexts(), "DFU_DNLOAD zero-length"), 2) << "end of download and exactly one leave request";

    UsbsimFlash flash = usbsimFlash(slot);
    ASSERT_GE(flash.bytes.size(), copy.size());
    EXPECT_TRUE(std::equal(copy.begin(), copy.end(), flash.bytes.begin()));
    ASSERT_TRUE(eventually([&] { return usbsimDevice(slot).kind == UsbsimKind::tiller; }));
    EXPECT_EQ(usbsimTillerState(slot).version, "1.3.0.0");
}

// Every refusal comes before anything is sent: no switch code, no record,
// and the poller keeps the tiller.
TEST_F(UpdateEngineTest, AnImageThatDoesNotFitItsTargetIsRefusedBeforeAnythingIsSent) {
    int slot = usbsimPlugTiller({});
    startPoller({0x99DB, 0x0102, "", ""});
    ASSERT_TRUE(eventually([] { return deviceConnected.load(); }));
    struct Case {
        const char* name;
        UpdateRequest request;
        std::string why;
    };
    UpdateRequest bootLoaderAsTiller = tillerRequest(pattern(100));
    bootLoaderAsTiller.target.tiller = {0x0483, 0xDF11, "", ""};
    UpdateRequest foImage = tillerRequest(pattern(100), DeviceKind::fo);
    foImage.target.tiller = tillerOfModel(DeviceKind::cpt);
    UpdateRequest unknownModel = bootLoaderRequest(pattern(100), {}, DeviceKind::none);
    unknownModel.image.model = "CPT";
    std::vector<uint8_t> plainPackage = {'V', 'O', 'K', 'A', 1, 0, 0, 0}, sealedPackage = {'V', 'O', 'K', 'E', 12, 0};
    UpdateRequest plainAsRaw = tillerRequest(plainPackage), sealedAsRaw = tillerRequest(sealedPackage);
    plainAsRaw.image.model = sealedAsRaw.image.model = rawImageName;
    std::vector<Case> cases = {
        {"an FO image for the CPT tiller", foImage,
         "The image is for the FO tiller, not the selected CPT tiller: nothing was switched."},
        {"no tiller selected", bootLoaderAsTiller, "No tiller is selected: nothing was switched."},
        {"an empty image", tillerRequest({}), "The image is empty: nothing was written."},
        {"a package's image for a boot loader of no known model", unknownModel,
         "The image is for the CPT tiller, and the boot loader's model is not known: nothing was written."},
        {"a plain package taken as a raw image", plainAsRaw,
         "The raw image begins like a firmware package (VOKA): a package is not written as it stands, nothing was "
         "written."},
        {"a sealed package taken as a raw image", sealedAsRaw,
         "The raw image begins like a sealed firmware package (VOKE): a package is not written as it stands, "
         "nothing was written."},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.request.recordPath = recordPath();
        usbsimClearCommands(slot);
        usbsimClearTrace();
        Run run = update(c.request);
        EXPECT_FALSE(run.outcome.succeeded);
        EXPECT_EQ(run.outcome.failedStep, UpdateStep::checkImage);
        EXPECT_EQ(run.outcome.why, c.why);
        EXPECT_EQ(run.logs.err, c.why + "\n");
        EXPECT_FALSE(run.outcome.mayBeInBootLoader);
        EXPECT_TRUE(usbsimCommands(slot).empty());
        EXPECT_TRUE(pollerThreadExists()) << "the poller was not stopped";
        EXPECT_FALSE(std::filesystem::exists(recordPath()));
    }
}

// A raw image carries no model: it goes to the tiller it is sent to, and a
// boot loader of no known model takes it too.
TEST_F(UpdateEngineTest, ARawImageGoesToAnyTarget) {
    int slot = plugBootLoader();
    std::vector<uint8_t> image = pattern(3000, 2);
    UpdateRequest request = bootLoaderRequest(image, {}, DeviceKind::none, "");
    request.image.model = rawImageName;
    Run run = update(request);
    EXPECT_TRUE(run.outcome.succeeded) << run.outcome.why;
    UsbsimFlash flash = usbsimFlash(slot);
    EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.bytes.begin()));
}

TEST_F(UpdateEngineTest, NoBootLoaderFailsAfterTheDetectionAndWritesNothing) {
    Run run = update(bootLoaderRequest(pattern(100)));
    EXPECT_FALSE(run.outcome.succeeded);
    EXPECT_FALSE(run.outcome.stopped);
    EXPECT_EQ(run.outcome.failedStep, UpdateStep::findBootLoader);
    EXPECT_EQ(run.outcome.why, "The tiller's boot loader was not found.");
    EXPECT_TRUE(run.outcome.mayBeInBootLoader);
    EXPECT_TRUE(contains(run.logs.err, "No DFU device detected\n"));
    EXPECT_FALSE(contains(run.logs.out, "Starting Async Firmware Upload"));
}

TEST_F(UpdateEngineTest, AFailedDescriptorReadWritesNothing) {
    int slot = plugBootLoader();
    // Open, set configuration and claim reach the device; the descriptor read is the fourth call.
    usbsimUnplugAtCall(slot, 4);
    Run run = update(bootLoaderRequest(pattern(100)));
    EXPECT_EQ(run.outcome.failedStep, UpdateStep::readDescriptor);
    EXPECT_TRUE(contains(run.logs.err, "Failed to get DFU functional descriptor. Error: LIBUSB_ERROR_NO_DEVICE\n"
                                       "Failed to get DFU descriptor\n"))
        << run.logs.err;
    EXPECT_EQ(run.outcome.why, "Failed to get DFU functional descriptor. Error: LIBUSB_ERROR_NO_DEVICE");
    EXPECT_FALSE(contains(run.logs.out, "Starting Async Firmware Upload"));
}

TEST_F(UpdateEngineTest, AFailedDownloadNamesTargetAndVersionAndTheNextUpdateSucceeds) {
    int slot = plugBootLoader();
    struct Case {
        const char* name;
        int unplugAtCall;  // counted from the first call of the detection
        const char* version;
        const char* failureLine;
    } cases[] = {
        // open, configuration, claim, descriptor, alternate setting, status; then the download's first status read.
        {"at the download's first request", 7, "1.3.0.0", "Failed to upload firmware from memory (FO 1.3.0.0)\n"},
        {"during the data blocks", 20, "", "Failed to upload firmware from memory (FO )\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        usbsimUnplugAtCall(slot, c.unplugAtCall);
        Run run = update(bootLoaderRequest(pattern(20000), {}, DeviceKind::fo, c.version));
        EXPECT_FALSE(run.outcome.succeeded);
        EXPECT_EQ(run.outcome.failedStep, UpdateStep::write);
        EXPECT_EQ(run.outcome.why, "Writing the firmware failed; the tiller stays in its boot loader.");
        EXPECT_TRUE(run.outcome.mayBeInBootLoader);
        EXPECT_TRUE(contains(run.logs.err, c.failureLine)) << run.logs.err;
        EXPECT_TRUE(contains(run.logs.out, ">>> Upload From Buffer Returned: FAILURE\n"));
        usbsimReplug(slot);
        std::vector<uint8_t> image = pattern(3000, 3);
        run = update(rawRequest(image));
        EXPECT_TRUE(run.outcome.succeeded) << run.logs.err;
        UsbsimFlash flash = usbsimFlash(slot);
        EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.bytes.begin()));
    }
}

// The boot loader's own word on a failed write reaches the outcome.
TEST_F(UpdateEngineTest, AnErrorStatusDuringTheWriteIsTheOutcomesWhy) {
    int slot = plugBootLoader();
    // Detection's status read, the download's first, the erase's three and the
    // address pointer's two: the 9th is the end of block 3, the first written.
    usbsimSetStatusAt(slot, 9, 0x03);
    Run run = update(bootLoaderRequest(pattern(6000)));
    EXPECT_FALSE(run.outcome.succeeded);
    EXPECT_EQ(run.outcome.failedStep, UpdateStep::write);
    EXPECT_EQ(run.outcome.why, "Writing the firmware failed: the boot loader reports errWRITE (the flash could not be "
                               "written), state dfuDNLOAD-IDLE, after block 3. The tiller stays in its boot loader.");
    EXPECT_TRUE(run.outcome.mayBeInBootLoader);
    EXPECT_EQ(count(requestTexts(), "DFU_DNLOAD block 4"), 0);
}

// A boot loader that does not leave is no success: the record stays.
TEST_F(UpdateEngineTest, ABootLoaderThatStaysInDfuModeFailsTheLeave) {
    UsbsimBootLoaderOptions options;
    options.attributes = 0x0F;  // manifestation tolerant: back to dfuIDLE, on the bus
    plugBootLoader(options);
    UpdateRequest request = bootLoaderRequest(pattern(3000));
    request.recordPath = recordPath();
    Run run = update(request);
    EXPECT_FALSE(run.outcome.succeeded);
    EXPECT_FALSE(run.outcome.stopped);
    EXPECT_EQ(run.outcome.failedStep, UpdateStep::leave);
    EXPECT_EQ(run.outcome.why, "The boot loader did not leave DFU mode: it reports state dfuIDLE after the leave "
                               "request. The tiller may still be in its boot loader.");
    EXPECT_TRUE(run.outcome.mayBeInBootLoader);
    EXPECT_TRUE(std::filesystem::exists(recordPath())) << "the record is kept";
}

TEST_F(UpdateEngineTest, UnpluggedDuringTheLeaveRequestIsStillASuccess) {
    UsbsimBootLoaderOptions options;
    options.manifestMs = 500;  // still manifesting when the leave request comes
    int slot = plugBootLoader(options);
    // Detection 6 calls, step 1 one, erase 4, address 3, block 3 three, address
    // again 3, block 2 three, end of download 2: the 26th call is the leave
    // request's download.
    usbsimUnplugAtCall(slot, 26);
    Run run = update(rawRequest(pattern(4096)));
    EXPECT_TRUE(run.outcome.succeeded);
    EXPECT_EQ(run.logs.err, "");
    EXPECT_TRUE(contains(run.logs.out, "Leave request not taken (LIBUSB_ERROR_NO_DEVICE): the device is already leaving DFU mode.\n"
                                       "Device disconnected as expected. Assuming successful exit from DFU mode.\n"))
        << run.logs.out;
}

TEST_F(UpdateEngineTest, ASecondUpdateErasesAgain) {
    int slot = plugBootLoader();  // comes back as a boot loader after each update
    Run first = update(rawRequest(pattern(5000, 1)));
    ASSERT_TRUE(first.outcome.succeeded);
    std::vector<uint8_t> image = pattern(3000, 9);
    usbsimClearTrace();
    Run second = update(rawRequest(image));
    EXPECT_TRUE(second.outcome.succeeded) << second.logs.err;
    EXPECT_EQ(count(requestTexts(), "DFU_DNLOAD mass-erase"), 1);
    UsbsimFlash flash = usbsimFlash(slot);
    EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.bytes.begin()));
    EXPECT_EQ(flash.bytes[image.size()], 0xFF) << "the longer first image was erased";
}

// Quitting during the download: the worker stops at its next block or wait,
// and the wait for it is bounded.
TEST_F(UpdateEngineTest, ExitDuringTheDownloadStopsTheWorker) {
    UsbsimBootLoaderOptions options;
    options.pollMs = 50;
    plugBootLoader(options);
    bool stoppedInTime = false;
    UpdateReport report;
    SteadyTime stoppedAt{};
    Captured logs = capture([&] {
        ASSERT_TRUE(engine.start(bootLoaderRequest(pattern(200 * 1024))));
        ASSERT_TRUE(eventually([&] { return engine.take().progress > 0.0f; }));
        stoppedAt = clockNow();
        stoppedInTime = engine.stopAndWait(std::chrono::seconds(10));
        report = engine.take();
    });
    EXPECT_TRUE(stoppedInTime);
    EXPECT_LT(clockNow() - stoppedAt, std::chrono::seconds(1));
    EXPECT_FALSE(engine.running());
    ASSERT_TRUE(report.outcome.has_value());
    EXPECT_TRUE(report.outcome->stopped);
    EXPECT_FALSE(report.outcome->succeeded);
    EXPECT_EQ(report.outcome->failedStep, UpdateStep::write);
    EXPECT_LT(report.progress, 1.0f);
    EXPECT_TRUE(contains(logs.err, "Firmware upload stopped: the program is closing.\n"));
}

// Quitting while the detection waits for a boot loader ends it within a second.
TEST_F(UpdateEngineTest, AStopRequestEndsTheDetectionWithinASecond) {
    std::optional<UpdateOutcome> outcome;
    SteadyTime stoppedAt{};
    capture([&] {
        ASSERT_TRUE(engine.start(bootLoaderRequest(pattern(100))));
        SteadyTime begin = clockNow();
        ASSERT_TRUE(eventually([&] { return clockNow() - begin >= std::chrono::milliseconds(3200); }));
        stoppedAt = clockNow();
        engine.stop();
        outcome = awaitOutcome();
    });
    ASSERT_TRUE(outcome.has_value());
    EXPECT_LT(clockNow() - stoppedAt, std::chrono::seconds(1));
    EXPECT_TRUE(outcome->stopped);
    EXPECT_EQ(outcome->failedStep, UpdateStep::findBootLoader);
    EXPECT_EQ(outcome->why, "Stopped looking for the boot loader: the program is closing.");
}

// Quitting while a USB request of the flasher is in flight, at each long
// step: the request is cut short and the run ends within a second.
TEST_F(UpdateEngineTest, AStopDuringAnyLongRequestEndsTheRunWithinASecond) {
    struct Case {
        const char* name;
        UpdateStep step;        // the device goes quiet as this step begins
        bool heldErase;         // instead: it holds its status through a 12 s erase
    } cases[] = {
        {"a status held through a long erase", UpdateStep::write, true},
        {"a request of the write never answered", UpdateStep::write, false},
        {"a request of the read-back never answered", UpdateStep::verify, false},
        {"the end of the download never answered", UpdateStep::leave, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        usbsimReset();
        UsbsimBootLoaderOptions options;
        if (c.heldErase) options.eraseMs = 12000;  // bwPollTimeout stays 5 ms, the status is held
        int slot = plugBootLoader(options);
        std::atomic<long long> stepBegan{-1};  // virtual milliseconds
        engine.setStepHookForTests([&, slot](UpdateStep step) {
            if (step != c.step) return;
            if (!c.heldErase) usbsimSetUnresponsive(slot, true);
            stepBegan.store(std::chrono::duration_cast<std::chrono::milliseconds>(clockNow().time_since_epoch()).count());
        });
        UpdateRequest request = bootLoaderRequest(pattern(5000));
        request.verify = true;
        std::optional<UpdateOutcome> outcome;
        SteadyTime stoppedAt{};
        capture([&] {
            ASSERT_TRUE(engine.start(request));
            ASSERT_TRUE(eventually([&] {
                long long began = stepBegan.load();
                return began >= 0 && clockNow().time_since_epoch() >= std::chrono::milliseconds(began + 3000);
            })) << "the step began and its request has been in flight for 3 s";
            EXPECT_EQ(engine.take().step, c.step) << "still in it";
            stoppedAt = clockNow();
            engine.stop();
            outcome = awaitOutcome();
        });
        ASSERT_TRUE(outcome.has_value());
        EXPECT_LT(clockNow() - stoppedAt, std::chrono::seconds(1));
        EXPECT_TRUE(outcome->stopped);
        EXPECT_FALSE(outcome->succeeded);
        EXPECT_EQ(outcome->failedStep, c.step);
        engine.setStepHookForTests(nullptr);
    }
}

// A boot loader that answers dfuDNBUSY for ever once it has the end of the
// download: the run gives up at the request's deadline and fails at the
// leave, the tiller still in its boot loader; it is never polled for ever.
TEST_F(UpdateEngineTest, ABootLoaderBusyForEverAfterTheEndOfTheDownloadEndsTheRun) {
    UsbsimBootLoaderOptions options;
    options.endsBusy = true;
    options.busyMode = UsbsimBusyMode::answer;
    int slot = plugReturningBootLoader(options);
    std::vector<uint8_t> image = pattern(5000, 3);
    SteadyTime began = clockNow();
    Run run = update(bootLoaderRequest(image));
    EXPECT_FALSE(run.outcome.succeeded);
    EXPECT_EQ(run.outcome.failedStep, UpdateStep::leave);
    EXPECT_TRUE(run.outcome.mayBeInBootLoader);
    EXPECT_EQ(run.outcome.why,
              "The boot loader stayed busy for more than 30 s after the end of the download. The tiller may still be "
              "in its boot loader.");
    EXPECT_LT(clockNow() - began, std::chrono::seconds(40));
    EXPECT_EQ(usbsimDevice(slot).kind, UsbsimKind::bootLoader);
}

TEST_F(UpdateEngineTest, AFunctionalDescriptorThatCannotBeTrustedWritesNothing) {
    UsbsimBootLoaderOptions options;
    options.functional = UsbsimFunctional::shortened;
    int slot = plugBootLoader(options);
    usbsimClearTrace();
    Run run = update(bootLoaderRequest(pattern(3000)));
    EXPECT_EQ(run.outcome.failedStep, UpdateStep::readDescriptor);
    EXPECT_TRUE(contains(run.logs.err, "Failed to get DFU descriptor\n"));
    EXPECT_TRUE(contains(run.outcome.why, "functional descriptor is missing, short or not of type 0x21")) << run.outcome.why;
    EXPECT_EQ(count(requestTexts(), "DFU_DNLOAD"), 0) << "neither erased nor written";
    EXPECT_EQ(usbsimDevice(slot).dfuState, 2);
    // The run let go of it: another program can claim it now.
    libusb_device_handle* other = libusb_open_device_with_vid_pid(nullptr, 0x0483, 0xDF11);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(libusb_claim_interface(other, 0), 0);
    libusb_release_interface(other, 0);
    libusb_close(other);
}

// Asked for, the written range is read back before the boot loader is let
// go; a difference keeps the device in its boot loader.
TEST_F(UpdateEngineTest, TheReadBackPassesOrStopsBeforeTheDeviceRestarts) {
    struct Case {
        const char* name;
        std::vector<std::string> layouts;
        uint8_t flashFill;
        bool succeeds;
    } cases[] = {
        {"an erasable flash", {"@Internal Flash  /0x08000000/128*0002Kg"}, 0xFF, true},
        // Sectors the mass erase leaves alone keep their zeros: the image reads back wrong.
        {"sectors the erase leaves alone", {"@Internal Flash  /0x08000000/128*0002Ke"}, 0x00, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        usbsimReset();
        UsbsimBootLoaderOptions options;
        options.layouts = c.layouts;
        options.flashFill = c.flashFill;
        plugReturningBootLoader(options);
        UpdateRequest request = bootLoaderRequest(pattern(9000, 4));
        request.verify = true;
        Run run = update(request);
        EXPECT_EQ(run.outcome.succeeded, c.succeeds) << run.outcome.why;
        std::vector<std::string> texts = requestTexts();
        size_t upload = 0, end = texts.size();
        for (size_t i = 0; i < texts.size(); ++i) {
            if (texts[i].rfind("DFU_UPLOAD", 0) == 0 && upload == 0) upload = i;
            if (texts[i].rfind("DFU_DNLOAD zero-length", 0) == 0 && end == texts.size()) end = i;
        }
        EXPECT_GT(upload, 0u) << "read back";
        if (c.succeeds) {
            EXPECT_LT(upload, end) << "before the end of the download";
        } else {
            EXPECT_EQ(run.outcome.failedStep, UpdateStep::verify);
            EXPECT_TRUE(contains(run.outcome.why, "verify failed: the flash differs from the image at 0x08000000"))
                << run.outcome.why;
            EXPECT_TRUE(run.outcome.mayBeInBootLoader);
            EXPECT_EQ(end, texts.size()) << "the device stays in its boot loader";
        }
    }
}

// A boot loader with read-out protection refuses the read-back: the run says
// so once and goes on to its status checks and the leave.
TEST_F(UpdateEngineTest, AReadBackTheBootLoaderRefusesIsNamedAndTheUpdateGoesOn) {
    struct Case {
        const char* name;
        bool readProtected;
        uint8_t attributes;
    } cases[] = {
        {"every upload stalls", true, 0x0B},
        {"the descriptor says it cannot upload", false, 0x09},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        usbsimReset();
        UsbsimBootLoaderOptions options;
        options.readProtected = c.readProtected;
        options.attributes = c.attributes;
        int slot = plugReturningBootLoader(options);
        std::vector<uint8_t> image = pattern(5000, 6);
        UpdateRequest request = bootLoaderRequest(image);
        request.verify = true;
        Run run = update(request);
        const std::string line = "The boot loader does not allow the flash to be read back (read-out protection); "
                                 "the written image was not compared.";
        EXPECT_TRUE(run.outcome.succeeded) << run.outcome.why << run.logs.err;
        EXPECT_EQ(run.outcome.notice, line);
        EXPECT_TRUE(contains(run.logs.err, line + "\n")) << run.logs.err;
        EXPECT_EQ(count(requestTexts(), "DFU_DNLOAD zero-length"), 2) << "the end of the download and the leave";
        EXPECT_TRUE(std::equal(image.begin(), image.end(), usbsimFlash(slot).bytes.begin()));
    }
}

// Another STM32 board in DFU mode on the bus before the switch, at port 5.
struct ForeignCase {
    const char* name;
    bool noPositions;          // the system reports no bus positions
    bool tillerIgnoresSwitch;  // the tiller stays a tiller
    uint32_t reenumMs;         // from the tiller leaving until its boot loader appears
};

class ForeignBootLoader : public EngineTest, public ::testing::WithParamInterface<ForeignCase> {};

TEST_P(ForeignBootLoader, OnlyTheTillersOwnBootLoaderIsWritten) {
    const ForeignCase& c = GetParam();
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
    int own = usbsimPlugTiller(tiller);
    usbsimSetNoPortNumbers(c.noPositions);
    UsbsimFlash foreignBefore = usbsimFlash(foreign);
    // What tells the tiller's boot loader apart, as the switch finds it.
    BootLoaderTarget tillersBootLoader{c.noPositions ? "" : "1-2", identitiesOfBootLoaders(), "TILLER000001"};
    usbsimClearTrace();

    std::vector<uint8_t> image = pattern(6000, 9);
    Run run = update(tillerRequest(image));
    if (c.tillerIgnoresSwitch) {
        EXPECT_EQ(run.outcome.failedStep, UpdateStep::switchTiller) << "the boot loader that was there before is not the tiller's";
        EXPECT_FALSE(run.outcome.why.empty());
        EXPECT_FALSE(run.outcome.mayBeInBootLoader) << "the tiller never left";
    } else {
        ASSERT_TRUE(run.outcome.succeeded) << run.outcome.why << run.logs.err;
        UsbsimFlash flash = usbsimFlash(own);
        EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.bytes.begin()));
    }
    // Whatever comes next for that boot loader (the tiller runs again, or it
    // never left), the foreign board is safe.
    run = update(bootLoaderRequest(pattern(100), tillersBootLoader));
    EXPECT_EQ(run.outcome.failedStep, UpdateStep::findBootLoader);
    EXPECT_EQ(usbsimDfuRequests(foreign), 0) << "not one DFU request went to the foreign boot loader";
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
        std::string name = info.param.name;
        for (char& ch : name) if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return name;
    });

// Without positions, a second new boot loader makes the tiller's unknowable.
TEST_F(UpdateEngineTest, TwoNewBootLoadersWithoutPositionsAreRefused) {
    usbsimSetNoPortNumbers(true);
    UsbsimTillerOptions tiller;
    tiller.bootLoader.reenumMs = 1000;
    int own = usbsimPlugTiller(tiller);
    UsbsimBootLoaderOptions foreignOptions;
    foreignOptions.serial = "FOREIGN00002";
    foreignOptions.appearMs = 1100;  // plugged in as the tiller's boot loader comes (at 1050 ms)
    int foreign = plugBootLoader(foreignOptions);
    Run run = update(tillerRequest(pattern(100)));
    EXPECT_EQ(run.outcome.failedStep, UpdateStep::switchTiller);
    EXPECT_TRUE(contains(run.outcome.why, "More than one boot loader could be the tiller's")) << run.outcome.why;
    EXPECT_TRUE(contains(run.outcome.why, "nothing is written")) << run.outcome.why;
    EXPECT_TRUE(run.outcome.mayBeInBootLoader) << "the tiller left";
    // Named by nothing, the boot loader to write cannot be told apart either.
    run = update(bootLoaderRequest(pattern(100)));
    EXPECT_EQ(run.outcome.failedStep, UpdateStep::findBootLoader);
    EXPECT_TRUE(contains(run.outcome.why, "cannot be told apart")) << run.outcome.why;
    EXPECT_EQ(usbsimDfuRequests(own), 0);
    EXPECT_EQ(usbsimDfuRequests(foreign), 0);
}

// Without positions, a board plugged in while the tiller ignores the switch
// is new, but the tiller never left: it is not taken.
TEST_F(UpdateEngineTest, WithoutPositionsABootLoaderThatComesWhileTheTillerStaysIsNotTaken) {
    usbsimSetNoPortNumbers(true);
    UsbsimTillerOptions tiller;
    tiller.ignoresSwitch = true;
    usbsimPlugTiller(tiller);
    UsbsimBootLoaderOptions foreignOptions;
    foreignOptions.serial = "FOREIGN00003";
    foreignOptions.appearMs = 3000;
    int foreign = plugBootLoader(foreignOptions);
    Run run = update(tillerRequest(pattern(100)));
    EXPECT_EQ(run.outcome.failedStep, UpdateStep::switchTiller);
    EXPECT_EQ(usbsimDevice(foreign).kind, UsbsimKind::bootLoader) << "it was there to be taken";
    EXPECT_EQ(usbsimDfuRequests(foreign), 0);
}

// Without positions, what may be the tiller's boot loader: only one that
// appeared after the tiller left, and one that cannot be opened counts.
struct LateBoardCase {
    const char* name;
    uint32_t tillerLeavesMs;    // from the switch code
    uint32_t ownReenumMs;       // from the tiller leaving until its boot loader comes
    uint32_t boardAppearsMs;    // the other board, from the start
    bool boardClosed;           // it cannot be opened (no permission)
    UpdateStep failedStep;      // idle: the tiller's own is written
    const char* why;
};

class LateBoard : public EngineTest, public ::testing::WithParamInterface<LateBoardCase> {};

TEST_P(LateBoard, OnlyABootLoaderThatCameAfterTheTillerLeftIsACandidate) {
    const LateBoardCase& c = GetParam();
    usbsimSetNoPortNumbers(true);
    UsbsimTillerOptions tiller;
    tiller.switchDelayMs = c.tillerLeavesMs;
    tiller.bootLoader.reenumMs = c.ownReenumMs;
    tiller.bootLoader.serial = "TILLER000001";
    int own = usbsimPlugTiller(tiller);
    UsbsimBootLoaderOptions board;
    board.serial = "FOREIGN00004";
    board.appearMs = c.boardAppearsMs;
    board.flashFill = 0xA5;
    int foreign = plugBootLoader(board);
    usbsimSetNoPermission(foreign, c.boardClosed);
    std::vector<uint8_t> image = pattern(2000, 3);
    Run run = update(tillerRequest(image));
    EXPECT_EQ(usbsimDfuRequests(foreign), 0) << "the other board is never written";
    std::vector<uint8_t> foreignFlash = usbsimFlash(foreign).bytes;
    ASSERT_FALSE(foreignFlash.empty());
    EXPECT_TRUE(std::all_of(foreignFlash.begin(), foreignFlash.end(), [](uint8_t b) { return b == 0xA5; }));
    if (c.failedStep == UpdateStep::idle) {
        ASSERT_TRUE(run.outcome.succeeded) << run.outcome.why << run.logs.err;
        UsbsimFlash flash = usbsimFlash(own);
        EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.bytes.begin()));
    } else {
        EXPECT_EQ(run.outcome.failedStep, c.failedStep) << run.outcome.why;
        EXPECT_TRUE(contains(run.outcome.why, c.why)) << run.outcome.why;
        EXPECT_EQ(usbsimDfuRequests(own), 0) << "nothing is written while two could be the tiller's";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LateBoard,
    ::testing::Values(
        LateBoardCase{"a_board_that_came_while_the_tiller_was_there", 2000, 1000, 1000, false, UpdateStep::idle, ""},
        LateBoardCase{"a_closed_board_that_came_while_the_tiller_was_there", 2000, 1000, 1000, true, UpdateStep::idle,
                      ""},
        LateBoardCase{"two_after_it_left_one_closed", 50, 1000, 1100, true, UpdateStep::switchTiller,
                      "More than one boot loader could be the tiller's"}),
    [](const ::testing::TestParamInfo<LateBoardCase>& info) { return std::string(info.param.name); });

// Named by nothing, of two boot loaders one cannot be opened: it could be the
// tiller's as well as the other, so neither is written.
TEST_F(UpdateEngineTest, AClosedBootLoaderStillCountsWhenNothingTellsThemApart) {
    usbsimSetNoPortNumbers(true);
    UsbsimBootLoaderOptions open, closed;
    open.serial = "OPEN00000001";
    closed.serial = "CLOSED000002";
    int openSlot = plugBootLoader(open);
    int closedSlot = plugBootLoader(closed);
    usbsimSetNoPermission(closedSlot, true);
    Run run = update(bootLoaderRequest(pattern(100)));
    EXPECT_EQ(run.outcome.failedStep, UpdateStep::findBootLoader);
    EXPECT_TRUE(contains(run.outcome.why, "cannot be told apart")) << run.outcome.why;
    EXPECT_EQ(usbsimDfuRequests(openSlot), 0);
}

// Two CPT tillers, at ports 3 and 2 (libusb lists port 2 first). The one
// picked in the selector is the one polled and the one switched, by both
// attempts: never the other, even once the picked one has left the bus.
struct TwinCase {
    const char* name;
    uint32_t switchDelayMs;  // the picked tiller leaves this long after the code
    uint32_t reenumMs;       // and its boot loader comes this long after that
};

class TwinTillers : public EngineTest, public ::testing::WithParamInterface<TwinCase> {};

TEST_P(TwinTillers, OnlyThePickedOneIsPolledAndSwitched) {
    const TwinCase& c = GetParam();
    UsbsimTillerOptions picked, other;
    picked.port = 3;
    picked.switchDelayMs = c.switchDelayMs;
    picked.bootLoader.reenumMs = c.reenumMs;
    picked.bootLoader.serial = "PICKED000003";
    other.port = 2;
    other.bootLoader.serial = "OTHER0000002";
    int pickedSlot = usbsimPlugTiller(picked);
    int otherSlot = usbsimPlugTiller(other);
    sysfsRoot = usbsimSysfsRoot();
    lastScanTime = clockNow() - std::chrono::seconds(1);
    scanDevices();
    std::vector<std::string> names;
    for (const DeviceEntry& row : connectedDevices) names.push_back(row.name);
    ASSERT_EQ(names, (std::vector<std::string>{"VOKA Steering Tiller CPT (port 1-2)", "VOKA Steering Tiller CPT (port 1-3)"}));
    selectedDeviceIndex.exchange(1);
    applyDeviceSelection();
    EXPECT_EQ(selectedDevice().busPosition, "1-3");
    ASSERT_TRUE(eventually([&] { return deviceConnected.load() && usbsimReadCalls(pickedSlot) > 0; }));
    EXPECT_EQ(usbsimReadCalls(otherSlot), 0) << "the poller reads the picked tiller";

    std::vector<uint8_t> image = pattern(3000, 5);
    UpdateRequest request = tillerRequest(image);
    request.target.tiller = selectedDevice();
    Run run = update(request);
    ASSERT_TRUE(run.outcome.succeeded) << run.outcome.why << run.logs.err;
    EXPECT_TRUE(contains(run.logs.err, "!DFU Mode second try executed")) << "both attempts ran";
    EXPECT_TRUE(usbsimCommands(otherSlot).empty()) << "not one command went to the other tiller";
    EXPECT_EQ(usbsimDevice(otherSlot).kind, UsbsimKind::tiller);
    UsbsimFlash flash = usbsimFlash(pickedSlot);
    EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.bytes.begin()));
    resetDeviceLinkForTests();
}

INSTANTIATE_TEST_SUITE_P(Cases, TwinTillers,
                         ::testing::Values(TwinCase{"leaves_after_the_first_wait", 13000, 0},
                                           TwinCase{"its_boot_loader_comes_after_the_first_wait", 50, 13000}),
                         [](const ::testing::TestParamInfo<TwinCase>& info) { return std::string(info.param.name); });

// Quitting in the first moments of the switch: before the code goes, it
// never goes and the record goes; once it has gone, the record stays unless
// the tiller is seen still running a second after it.
TEST_F(UpdateEngineTest, QuittingAsTheSwitchBeginsKeepsTheRecordOnceTheCodeHasGone) {
    struct {
        const char* name;
        bool beforeTheCode;   // the stop comes as the switch step begins
        bool ignoresSwitch;
        size_t codes;         // switch codes the tiller received
        bool kept;
    } cases[] = {
        {"stopped before the code", true, false, 0, false},
        {"stopped after the code, the tiller leaves", false, false, 1, true},
        {"stopped after the code, the tiller stays", false, true, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        usbsimReset();
        std::filesystem::remove(recordPath());
        UsbsimTillerOptions tiller;
        tiller.port = 2;
        tiller.ignoresSwitch = c.ignoresSwitch;
        tiller.switchDelayMs = 600;
        tiller.bootLoader.reenumMs = 600000;  // its boot loader comes long after the program ended
        int slot = usbsimPlugTiller(tiller);
        engine.setStepHookForTests([&](UpdateStep step) {
            if (c.beforeTheCode && step == UpdateStep::switchTiller) engine.stop();
        });
        UpdateRequest request = tillerRequest(pattern(100));
        request.recordPath = recordPath();
        std::optional<UpdateOutcome> outcome;
        bool waiting = true;
        Captured logs = capture([&] {
            if (!engine.start(request)) return;
            if (!c.beforeTheCode) {
                // Stopped as the first wait begins. The virtual clock runs on
                // while anyone sleeps, so the tiller may have left by then:
                // either way the code has gone, and that decides.
                waiting = eventually([&] { return !usbsimCommands(slot).empty() && virtualClockSleepers() > 0; });
                engine.stop();
            }
            outcome = awaitOutcome();
        });
        engine.setStepHookForTests(nullptr);
        EXPECT_TRUE(waiting) << "the switch code went and the first wait began";
        ASSERT_TRUE(outcome.has_value());
        EXPECT_TRUE(outcome->stopped);
        EXPECT_EQ(outcome->mayBeInBootLoader, c.kept);
        EXPECT_EQ(usbsimCommands(slot).size(), c.codes);
        EXPECT_EQ(std::filesystem::exists(recordPath()), c.kept) << logs.out << logs.err;
        UpdateRecord record;
        if (c.kept && readUpdateRecord(recordPath(), &record, nullptr)) {
            EXPECT_EQ(record.busPosition, "1-2");
        }
    }
}

TEST(DownloadShare, APercentageBecomesAShareCappedAtOne) {
    struct Case {
        float percent, share;
    } cases[] = {{50.0f, 0.5f}, {100.0f, 1.0f}, {150.0f, 1.0f}, {100.0f / 3, 1.0f / 3}};
    for (const Case& c : cases) EXPECT_FLOAT_EQ(downloadShare(c.percent), c.share) << c.percent;
}
