// Boot loaders less punctual than the model's default: an erase far longer
// than the poll time they report, status requests held or stalled while
// busy, and states after a data block that only the end of a download may
// have. The flasher completes or fails with its lines, never hangs, and the
// next update on a sound device succeeds.
#include "tests/dfu/dfu_fixture.h"

#include "dfu/dfu_connection.h"
#include "dfu/dfu_download.h"
#include "dfu/update_job.h"
#include "dfu/update_state.h"

namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace

class Punctuality : public DfuTest {
protected:
    // A whole update as the page starts it; returns whether it succeeded.
    bool update(const std::vector<uint8_t>& image, Captured* logs = nullptr) {
        Captured c = capture([&] {
            if (performDFUUpdateAsync(image, "CPT", "1.3.0.0", {})) {
                EXPECT_TRUE(eventually([] { return !updateInProgress.load(); }, std::chrono::milliseconds(30000)));
                waitForDFUWorkers();
            }
        });
        if (logs) *logs = c;
        return updateFinished.load();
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
        // 2.2 s for a 128 KiB sector, bwPollTimeout 5 ms.
        {"status held until the erase is done", UsbsimBusyMode::hold, 2200, true, nullptr},
        {"dfuDNBUSY answered while erasing", UsbsimBusyMode::answer, 2200, true, nullptr},
        {"status stalled while erasing", UsbsimBusyMode::stall, 2200, true, nullptr},
        // Beyond the 5 s status time-out.
        {"held past the status time-out", UsbsimBusyMode::hold, 6000, false,
         "libusb error in Dfu Get Status: LIBUSB_ERROR_TIMEOUT\nDfu Get Status failed during download poll\n"
         "Failed to send erase command.\nFailed to erase memory.\n"},
        // 301 waits of 10 ms: 3.01 s.
        {"busy past the poll limit", UsbsimBusyMode::answer, 4000, false,
         "Download poll timeout - device stuck in Dfu DNBUSY state\nFailed to send erase command.\n"},
        {"stalled past the poll limit", UsbsimBusyMode::stall, 4000, false,
         "Download poll timeout - device stuck in Dfu DNBUSY state\nFailed to send erase command.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        usbsimReset();
        UsbsimBootLoaderOptions options;
        options.busyMode = c.mode;
        options.eraseMs = c.eraseMs;
        int slot = plugBootLoader(options);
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
            int sound = plugBootLoader();
            EXPECT_TRUE(update(image, &logs)) << logs.err;
            UsbsimFlash flash = usbsimFlash(sound);
            EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.bytes.begin()));
        }
        updateFinished.store(false);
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
    Captured logs = capture([&] { ok = downloadDFUBlock(dfuConnection, 0, {0x41}); });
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
        Captured logs = capture([&] { ok = downloadDFUBlock(dfuConnection, 2, pattern(10)); });
        EXPECT_FALSE(ok);
        EXPECT_EQ(logs.err, "Error state after download: " + std::to_string(state) + " Status: 0\n");
        capture([] { closeDFUDevice(dfuConnection); });
    }
}
