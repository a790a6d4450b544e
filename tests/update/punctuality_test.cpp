// Boot loaders less punctual than the model's default: an erase far longer
// than the poll time they report, status requests held or stalled while
// busy, and states after a data block that only the end of a download may
// have. The flasher completes or fails with its lines, never hangs, and the
// next update on a sound device succeeds.
#include "tests/update/update_engine_fixture.h"

#include "dfu/dfu_connection.h"
#include "dfu/dfu_download.h"

class Punctuality : public EngineTest {
protected:
    // A whole update of the only boot loader; returns whether it succeeded.
    bool update(const std::vector<uint8_t>& image, Captured* logs = nullptr) {
        Run run = EngineTest::update(bootLoaderRequest(image));
        if (logs) *logs = run.logs;
        return run.outcome.succeeded;
    }
};

TEST_F(Punctuality, SlowErasesCompleteOrFailCleanly) {
    struct Case {
        const char* name;
        UsbsimBusyMode mode;
        uint32_t eraseMs;
        bool succeeds;
        const char* errorLine;  // expected on the error stream when it fails
    } cases[] = {
        // Real parts answer 2.2 s after an erase, and a mass erase of a 2 MB
        // part takes 8 to 10 s; bwPollTimeout 5 ms all the while.
        {"status held until the erase is done", UsbsimBusyMode::hold, 2200, true, nullptr},
        {"dfuDNBUSY answered while erasing", UsbsimBusyMode::answer, 2200, true, nullptr},
        {"status stalled while erasing", UsbsimBusyMode::stall, 2200, true, nullptr},
        {"2 MB mass erase, status held", UsbsimBusyMode::hold, 10000, true, nullptr},
        {"2 MB mass erase, dfuDNBUSY answered", UsbsimBusyMode::answer, 10000, true, nullptr},
        {"2 MB mass erase, status stalled", UsbsimBusyMode::stall, 10000, true, nullptr},
        // A status request is waited for at most 15 s.
        {"held past the status wait", UsbsimBusyMode::hold, 16000, false,
         "libusb error in Dfu Get Status: LIBUSB_ERROR_TIMEOUT\nDfu Get Status failed during download poll\n"
         "Failed to send erase command.\nFailed to erase memory.\n"},
        // A mass erase may keep the device busy for 120 s at most.
        {"busy past the mass erase's deadline", UsbsimBusyMode::answer, 130000, false,
         "The boot loader stayed busy for more than 120 s on one request: the update is stopped.\n"
         "Failed to send erase command.\n"},
        {"stalled past the mass erase's deadline", UsbsimBusyMode::stall, 130000, false,
         "The boot loader stayed busy for more than 120 s on one request: the update is stopped.\n"
         "Failed to send erase command.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        usbsimReset();
        UsbsimBootLoaderOptions options;
        options.busyMode = c.mode;
        options.eraseMs = c.eraseMs;
        int slot = plugReturningBootLoader(options);
        std::vector<uint8_t> image = pattern(6000, 4);
        Captured logs;
        EXPECT_EQ(update(image, &logs), c.succeeds) << logs.err;
        if (c.succeeds) {
            UsbsimFlash flash = usbsimFlash(slot);
            EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.bytes.begin()));
        } else {
            EXPECT_TRUE(contains(logs.err, c.errorLine)) << logs.err;
            EXPECT_TRUE(contains(logs.err, "Failed to upload firmware from memory (CPT 1.3.0.0)\n"));
            EXPECT_FALSE(contains(logs.out, "Step 3")) << "nothing is written over flash that may not be erased";
            // The next update on a sound boot loader succeeds.
            usbsimUnplug(slot);
            int sound = plugReturningBootLoader();
            EXPECT_TRUE(update(image, &logs)) << logs.err;
            UsbsimFlash flash = usbsimFlash(sound);
            EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.bytes.begin()));
        }
    }
}

TEST_F(Punctuality, AStatusStalledWhileBusyIsPolledAgain) {
    UsbsimBootLoaderOptions options;
    options.busyMode = UsbsimBusyMode::stall;
    options.pollMs = 5;
    options.eraseMs = 25;
    plugBootLoader(options);
    openBootLoader();
    usbsimClearTrace();
    bool ok = false;
    Captured logs = capture([&] { ok = downloadDFUBlock(connection, 0, {0x41}); });
    EXPECT_TRUE(ok);
    // Reads 10 ms apart: busy at 0, stalled at 10 and 20, done at 30.
    std::vector<std::string> expected = {"DFU_DNLOAD mass-erase", "DFU_GETSTATUS dfuDNBUSY status=0 poll=5",
                                         "DFU_GETSTATUS -> LIBUSB_ERROR_PIPE", "DFU_GETSTATUS -> LIBUSB_ERROR_PIPE",
                                         "DFU_GETSTATUS dfuDNLOAD-IDLE status=0 poll=0"};
    EXPECT_EQ(requestTexts(), expected);
    EXPECT_TRUE(contains(logs.out, "Status request stalled while the device is busy, polling again...\n"
                                   "Status request stalled while the device is busy, polling again...\n"));
}

TEST_F(Punctuality, IdleOrManifestAfterADataBlockIsAnError) {
    for (int state : {2, 7}) {
        SCOPED_TRACE(state);
        usbsimReset();
        UsbsimBootLoaderOptions options;
        options.afterWriteState = state;
        plugBootLoader(options);
        openBootLoader();
        bool ok = true;
        Captured logs = capture([&] { ok = downloadDFUBlock(connection, 2, pattern(10)); });
        EXPECT_FALSE(ok);
        EXPECT_EQ(logs.err, "Error state after download: " + std::to_string(state) + " Status: 0\n");
        capture([] { closeDFUDevice(connection); });
    }
}

// bwPollTimeout has 24 bits: a reply may ask for hours. Each wait is capped
// at 15 s, room for a real mass erase of a 2 MB part (8 to 10 s).
TEST_F(Punctuality, APollTimeoutBeyondTheCapWaitsOnly15Seconds) {
    UsbsimBootLoaderOptions options;
    options.busyMode = UsbsimBusyMode::answer;
    options.pollMs = 60000;
    options.eraseMs = 9000;
    plugBootLoader(options);
    openBootLoader();
    usbsimClearTrace();
    bool ok = false;
    capture([&] { ok = downloadDFUBlock(connection, 0, {0x41}); });
    EXPECT_TRUE(ok);
    std::vector<TracedRequest> requests = bootLoaderRequests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[1].text, "DFU_GETSTATUS dfuDNBUSY status=0 poll=60000");
    EXPECT_NEAR(requests[2].seconds - requests[1].seconds, 15.0, 0.002);
    EXPECT_EQ(requests[2].text, "DFU_GETSTATUS dfuDNLOAD-IDLE status=0 poll=0");
}

// Quitting during a long poll wait ends the download within a second.
TEST_F(Punctuality, AStopRequestCutsALongPollWaitShort) {
    UsbsimBootLoaderOptions options;
    options.busyMode = UsbsimBusyMode::answer;
    options.pollMs = 12000;
    options.eraseMs = 12000;
    plugBootLoader(options);
    openBootLoader();
    std::atomic<bool> done{false};
    bool ok = true;
    Captured logs;
    std::thread worker([&] {
        logs = capture([&] { ok = downloadDFUBlock(connection, 0, {0x41}); });
        done.store(true);
    });
    SteadyTime begin = clockNow();
    ASSERT_TRUE(eventually([&] { return clockNow() - begin >= std::chrono::seconds(3); }));
    SteadyTime stoppedAt = clockNow();
    stopRequest.store(true);
    bool ended = eventually([&] { return done.load(); });
    worker.join();
    ASSERT_TRUE(ended);
    EXPECT_FALSE(ok);
    EXPECT_LT(clockNow() - stoppedAt, std::chrono::seconds(1));
    EXPECT_TRUE(contains(logs.err, "Firmware upload stopped: the program is closing.\n")) << logs.err;
}
