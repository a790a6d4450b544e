// The DfuSe download and the leave request, read back from the bus trace.
#include "tests/dfu/dfu_fixture.h"

#include "dfu/dfu_connection.h"
#include "dfu/dfu_download.h"

#include <libusb-1.0/libusb.h>

#include <cmath>

namespace {

struct Outcome {
    bool result = false;
    std::vector<float> progress;
    Captured logs;
};

Outcome upload(const std::vector<uint8_t>& image, uint32_t address = 0x08000000) {
    Outcome o;
    o.logs = capture([&] {
        o.result = downloadFirmwareImage(DfuTest::connection, image, address,
                                         [&](float p) { o.progress.push_back(p); });
    });
    return o;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Index of the first request whose text starts with `prefix`, from `from` on.
size_t find(const std::vector<TracedRequest>& requests, const std::string& prefix, size_t from = 0) {
    for (size_t i = from; i < requests.size(); ++i)
        if (requests[i].text.rfind(prefix, 0) == 0) return i;
    return requests.size();
}

int count(const std::vector<std::string>& texts, const std::string& prefix) {
    int n = 0;
    for (const std::string& t : texts) n += t.rfind(prefix, 0) == 0;
    return n;
}

int millisecondsBetween(const TracedRequest& a, const TracedRequest& b) {
    return int(std::lround((b.seconds - a.seconds) * 1000));
}

}  // namespace

class Download : public DfuTest {};

TEST_F(Download, RequestSequenceOfA2500ByteImageAndTheLeaveRequest) {
    UsbsimBootLoaderOptions options;
    options.transferSize = 1024;
    int slot = plugBootLoader(options);
    openBootLoader();
    usbsimClearTrace();
    std::vector<uint8_t> image = pattern(2500);
    Outcome o = upload(image);
    Captured end = capture([] {
        EXPECT_TRUE(endDFUDownload(connection));
        EXPECT_TRUE(leaveDFUMode(connection));
    });
    EXPECT_TRUE(o.result);
    EXPECT_EQ(o.logs.err, "");
    EXPECT_EQ(o.logs.out,
              "\n=== Starting Firmware Upload ===\nFirmware size: 2500 bytes\nTarget address: 0x8000000\n"
              "Step 1: Checking device status...\nDevice state: 2\n"
              "Step 2: Erasing memory...\nStatus: Erasing memory...\nStarting memory erase process...\n"
              "Waiting for erase to complete...\nFinal DFU state after erase: 5, Status: 0, Poll timeout: 0ms\n"
              "Memory erase process completed.\nMemory erase completed.\n"
              "Step 3: Setting address pointer to 0x8000000\nStatus: Setting address pointer to 0x8000000\n"
              "Address pointer set successfully.\n"
              "Step 4: Uploading firmware...\nBlock size: 1024 bytes\nTotal blocks: 3\nStatus: Uploading 3 blocks...\n"
              "Downloading block 3 (1/3), size: 1024 bytes\nBlock 3 downloaded successfully\n"
              "Downloading block 4 (2/3), size: 452 bytes\nBlock 4 downloaded successfully\n"
              "Setting address pointer to 0x8000000 for the first block\n"
              "Downloading block 2 (3/3), size: 1024 bytes\nBlock 2 downloaded successfully\n");
    EXPECT_EQ(end.err, "");
    EXPECT_EQ(end.out.rfind("Step 5: Finalizing upload...\nStatus: Finalizing upload...\n"
                            "Firmware upload completed successfully!\n=== Firmware Upload Finished ===\n"
                            "Status: Firmware upload completed.\nAttempting to leave DFU mode...\n",
                            0),
              0u)
        << end.out;

    // Every download is followed by status reads until the device leaves dfuDNBUSY.
    std::vector<std::string> expected = {
        "DFU_GETSTATUS dfuIDLE status=0 poll=0",
        "DFU_DNLOAD mass-erase",
        "DFU_GETSTATUS dfuDNBUSY status=0 poll=5",
        "DFU_GETSTATUS dfuDNLOAD-IDLE status=0 poll=0",
        "DFU_GETSTATUS dfuDNLOAD-IDLE status=0 poll=0",
        "DFU_DNLOAD set-address 0x08000000",
        "DFU_GETSTATUS dfuDNBUSY status=0 poll=5",
        "DFU_GETSTATUS dfuDNLOAD-IDLE status=0 poll=0",
        "DFU_DNLOAD block 3",
        "DFU_GETSTATUS dfuDNBUSY status=0 poll=5",
        "DFU_GETSTATUS dfuDNLOAD-IDLE status=0 poll=0",
        "DFU_DNLOAD block 4",
        "DFU_GETSTATUS dfuDNBUSY status=0 poll=5",
        "DFU_GETSTATUS dfuDNLOAD-IDLE status=0 poll=0",
        // The first block last, from the address pointer set again.
        "DFU_DNLOAD set-address 0x08000000",
        "DFU_GETSTATUS dfuDNBUSY status=0 poll=5",
        "DFU_GETSTATUS dfuDNLOAD-IDLE status=0 poll=0",
        "DFU_DNLOAD block 2",
        "DFU_GETSTATUS dfuDNBUSY status=0 poll=5",
        "DFU_GETSTATUS dfuDNLOAD-IDLE status=0 poll=0",
        "DFU_DNLOAD zero-length",
        "DFU_GETSTATUS dfuMANIFEST status=0 poll=5",
        // The leave request finds the device manifesting, then gone.
        "DFU_DNLOAD zero-length -> LIBUSB_ERROR_PIPE",
        "a1 03 0000 0000 -> LIBUSB_ERROR_NO_DEVICE",
    };
    EXPECT_EQ(requestTexts(), expected);

    std::vector<TracedRequest> r = bootLoaderRequests();
    ASSERT_EQ(r.size(), expected.size());
    EXPECT_EQ(r[1].setup, "21 01 0000 0000");
    EXPECT_EQ(r[1].length, 1);
    EXPECT_EQ(r[5].length, 5);
    EXPECT_EQ(r[8].setup, "21 01 0003 0000");
    EXPECT_EQ(r[8].length, 1024);
    EXPECT_EQ(r[11].setup, "21 01 0004 0000");
    EXPECT_EQ(r[11].length, 452);
    EXPECT_EQ(r[14].length, 5);
    EXPECT_EQ(r[17].setup, "21 01 0002 0000");
    EXPECT_EQ(r[17].length, 1024);
    EXPECT_EQ(r[20].length, 0);
    EXPECT_EQ(r[0].setup, "a1 03 0000 0000");
    EXPECT_EQ(r[0].length, 6);
    EXPECT_EQ(millisecondsBetween(r[3], r[4]), 300) << "the wait after the erase command";
    EXPECT_EQ(millisecondsBetween(r[4], r[5]), 200) << "the wait after the erase step";
    EXPECT_EQ(millisecondsBetween(r[22], r[23]), 100) << "the leave request's wait before its status";

    UsbsimFlash flash = usbsimFlash(slot);
    ASSERT_GE(flash.bytes.size(), image.size());
    EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.bytes.begin())) << "the flash holds the image";
    EXPECT_EQ(flash.bytes[image.size()], 0xFF) << "the rest is erased";
}

// A block size of 0 means the descriptor was never read: no block size is guessed.
TEST_F(Download, AnUnknownTransferSizeSendsNothing) {
    plugBootLoader();
    openBootLoader();
    connection.transferSize = 0;
    usbsimClearTrace();
    Outcome o = upload(pattern(1500));
    EXPECT_FALSE(o.result);
    EXPECT_TRUE(bootLoaderRequests().empty()) << "neither erased nor written";
    EXPECT_TRUE(o.progress.empty());
}

TEST_F(Download, BlocksAndProgressFollowTheBlockSize) {
    struct Case {
        const char* name;
        uint16_t deviceTransferSize;  // what the descriptor says
        uint16_t connectionTransferSize;  // what the connection uses
        size_t imageSize;
        std::vector<int> blockLengths;  // in the order sent: the first block last
        std::vector<std::string> numbers;
        std::vector<float> progress;
    } cases[] = {
        {"three whole blocks", 1024, 1024, 3 * 1024, {1024, 1024, 1024}, {"0003", "0004", "0002"},
         {100.0f / 3, 200.0f / 3, 100.0f}},
        {"one byte", 2048, 2048, 1, {1}, {"0002"}, {100.0f}},
        {"transfer size 2048", 2048, 2048, 5000, {2048, 904, 2048}, {"0003", "0004", "0002"},
         {100.0f / 3, 200.0f / 3, 100.0f}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        usbsimReset();
        UsbsimBootLoaderOptions options;
        options.transferSize = c.deviceTransferSize;
        plugBootLoader(options);
        openBootLoader();
        connection.transferSize = c.connectionTransferSize;
        usbsimClearTrace();
        Outcome o = upload(pattern(c.imageSize));
        EXPECT_TRUE(o.result);
        std::vector<int> lengths;
        std::vector<std::string> numbers;
        for (const TracedRequest& r : bootLoaderRequests()) {
            if (r.text.rfind("DFU_DNLOAD block", 0) != 0) continue;
            lengths.push_back(r.length);
            numbers.push_back(r.setup.substr(6, 4));
        }
        EXPECT_EQ(lengths, c.blockLengths);
        EXPECT_EQ(numbers, c.numbers);
        ASSERT_EQ(o.progress.size(), c.progress.size());
        for (size_t i = 0; i < c.progress.size(); ++i) EXPECT_NEAR(o.progress[i], c.progress[i], 0.01f);
        EXPECT_EQ(o.progress.back(), 100.0f) << "the last block gives exactly 100";
        capture([] { closeDFUDevice(connection); });
    }
}

TEST_F(Download, AddressZeroMeansTheStartOfFlash) {
    plugBootLoader();
    openBootLoader();
    usbsimClearTrace();
    Outcome o = upload(pattern(100), 0);
    EXPECT_TRUE(o.result);
    EXPECT_TRUE(contains(o.logs.out, "Target address: 0x0\n")) << o.logs.out;
    EXPECT_TRUE(contains(o.logs.out, "Step 3: Setting address pointer to 0x8000000\n"));
    EXPECT_TRUE(contains(o.logs.out, "Status: Setting address pointer to 0x8000000\n"));
    auto r = bootLoaderRequests();
    EXPECT_LT(find(r, "DFU_DNLOAD set-address 0x08000000"), r.size());
}

TEST_F(Download, ADeviceInErrorIsClearedOnceAndTheDownloadGoesOn) {
    int slot = plugBootLoader();
    openBootLoader();
    // Block 1 is no DfuSe block: the device stalls it and goes to dfuERROR.
    unsigned char byte = 0;
    ASSERT_EQ(libusb_control_transfer(connection.handle, 0x21, 1, 1, 0, &byte, 1, 1000), LIBUSB_ERROR_PIPE);
    ASSERT_EQ(usbsimDevice(slot).dfuState, 10);
    usbsimClearTrace();
    Outcome o = upload(pattern(10));
    EXPECT_TRUE(o.result);
    EXPECT_TRUE(contains(o.logs.out, "Device state: 10\nStatus: Device in ERROR state, clearing status...\n"));
    std::vector<std::string> texts = requestTexts();
    ASSERT_GE(texts.size(), 3u);
    EXPECT_EQ(texts[0], "DFU_GETSTATUS dfuERROR status=15 poll=0");
    EXPECT_EQ(texts[1], "DFU_CLRSTATUS");
    EXPECT_EQ(texts[2], "DFU_DNLOAD mass-erase") << "the state is not read again";
}

TEST_F(Download, PollWaitsHonourTheDeviceWithAFloorOf10ms) {
    struct Case {
        uint32_t pollMs;
        int waitMs;
    } cases[] = {{0, 10}, {5, 10}, {25, 25}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pollMs);
        usbsimReset();
        UsbsimBootLoaderOptions options;
        options.pollMs = c.pollMs;
        plugBootLoader(options);
        openBootLoader();
        usbsimClearTrace();
        bool ok = false;
        capture([&] { ok = downloadDFUBlock(connection, 2, pattern(64)); });
        EXPECT_TRUE(ok);
        auto r = bootLoaderRequests();
        ASSERT_EQ(r.size(), 3u);
        EXPECT_EQ(millisecondsBetween(r[1], r[2]), c.waitMs);
        capture([] { closeDFUDevice(connection); });
    }
}

// Short polls do not count against a device: only the request's deadline does.
TEST_F(Download, ADeviceStuckBusyWithShortPollsFailsAtTheRequestsDeadline) {
    UsbsimBootLoaderOptions options;
    options.staysBusy = true;
    plugBootLoader(options);
    openBootLoader();
    usbsimClearTrace();
    bool ok = true;
    Captured logs = capture([&] { ok = downloadDFUBlock(connection, 2, pattern(64)); });
    EXPECT_FALSE(ok);
    EXPECT_EQ(logs.err, "The boot loader stayed busy for more than 30 s on one request: the update is stopped.\n");
    auto r = bootLoaderRequests();
    ASSERT_GE(r.size(), 2u);
    EXPECT_EQ(millisecondsBetween(r[1], r.back()), 30000) << "polled every 10 ms up to the deadline";
}

// A device that stays busy with the longest wait it may ask for gives up on
// one request after its deadline, not after hundreds of such waits.
TEST_F(Download, ADeviceBusyWithLongWaitsFailsAtTheRequestsDeadline) {
    struct Case {
        const char* name;
        uint16_t block;
        std::vector<uint8_t> data;
        int deadlineMs;
    } cases[] = {
        {"a block write", 2, pattern(64), 30000},
        {"a page erase", 0, {0x41, 0x00, 0x00, 0x00, 0x08}, 30000},
        {"a mass erase", 0, {0x41}, 120000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        usbsimReset();
        UsbsimBootLoaderOptions options;
        options.staysBusy = true;
        options.pollMs = 0xFFFFFF;
        plugBootLoader(options);
        openBootLoader();
        usbsimClearTrace();
        bool ok = true;
        Captured logs = capture([&] { ok = downloadDFUBlock(connection, c.block, c.data); });
        EXPECT_FALSE(ok);
        EXPECT_EQ(logs.err, "The boot loader stayed busy for more than " + std::to_string(c.deadlineMs / 1000) +
                                " s on one request: the update is stopped.\n");
        auto r = bootLoaderRequests();
        ASSERT_GE(r.size(), 2u);
        int lasted = millisecondsBetween(r.front(), r.back());
        EXPECT_LE(lasted, c.deadlineMs);
        EXPECT_GE(lasted, c.deadlineMs - 15000) << "the waits reach the deadline";
        capture([] { closeDFUDevice(connection); });
    }
}

TEST_F(Download, TheEndOfDownloadAcceptsManifestAndOtherStatesFail) {
    plugBootLoader();
    openBootLoader();
    bool ok = false;
    capture([&] { ok = downloadDFUBlock(connection, 0, {}); });
    EXPECT_TRUE(ok) << "dfuMANIFEST ends a zero-length download";

    usbsimReset();
    plugBootLoader();
    openBootLoader();
    Captured logs = capture([&] { ok = downloadDFUBlock(connection, 0, {0x21, 0x00, 0x00, 0x00, 0x20}); });
    EXPECT_FALSE(ok) << "an address outside the flash";
    EXPECT_EQ(logs.err, "The boot loader reports errTARGET (the address or image is not for this device), state "
                        "dfuERROR, after the address pointer.\n");
}

// Every status reply is read for its bStatus: an error status fails the
// download at once with the status's name and meaning, whatever the state
// beside it, and nothing more is sent.
TEST_F(Download, AnErrorStatusInAnyReplyFailsTheDownloadWithItsText) {
    struct Case {
        const char* name;
        int statusAt;  // which DFU_GETSTATUS of the download carries it
        uint8_t bStatus;
        std::string errorLine;
        const char* lastRequest;  // the last request sent
    } cases[] = {
        {"the erase's end", 3, 0x04,
         "The boot loader reports errERASE (the flash could not be erased), state dfuDNLOAD-IDLE, after the mass erase.\n",
         "DFU_GETSTATUS dfuDNLOAD-IDLE status=4 poll=0"},
        {"the status read after the erase", 4, 0x05,
         "The boot loader reports errCHECK_ERASED (the flash did not read as erased), state dfuDNLOAD-IDLE, after the "
         "mass erase.\n",
         "DFU_GETSTATUS dfuDNLOAD-IDLE status=5 poll=0"},
        {"a busy reply", 7, 0x06,
         "The boot loader reports errPROG (programming the flash failed), state dfuDNBUSY, after block 3.\n",
         "DFU_GETSTATUS dfuDNBUSY status=6 poll=5"},
        {"dfuDNLOAD-IDLE after a block", 8, 0x03,
         "The boot loader reports errWRITE (the flash could not be written), state dfuDNLOAD-IDLE, after block 3.\n",
         "DFU_GETSTATUS dfuDNLOAD-IDLE status=3 poll=0"},
        {"the first block, written last", 14, 0x0B,
         "The boot loader reports errVENDOR (an error of the device's own kind), state dfuDNLOAD-IDLE, after block 2.\n",
         "DFU_GETSTATUS dfuDNLOAD-IDLE status=11 poll=0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        usbsimReset();
        UsbsimBootLoaderOptions options;
        options.transferSize = 1024;
        int slot = plugBootLoader(options);
        openBootLoader();
        usbsimClearTrace();
        usbsimSetStatusAt(slot, c.statusAt, c.bStatus);
        Outcome o = upload(pattern(2500));
        EXPECT_FALSE(o.result);
        EXPECT_TRUE(contains(o.logs.err, c.errorLine)) << o.logs.err;
        std::vector<std::string> texts = requestTexts();
        ASSERT_FALSE(texts.empty());
        EXPECT_EQ(texts.back(), c.lastRequest) << "nothing is sent after the error status";
        EXPECT_EQ(count(texts, "DFU_DNLOAD zero-length"), 0);
        capture([] { closeDFUDevice(connection); });
    }
}

// The end of the download and the leave request are checked. A boot loader
// that goes away once it has taken the end (it resets into the new firmware)
// has ended well; one that refuses, reports an error status or stays in DFU
// mode has not.
TEST_F(Download, TheEndOfTheDownloadAndTheLeaveRequestAreChecked) {
    enum Fault { none, unplugAtEndStatus, failEndRequest, errorStatusAtEnd, tolerant, leaveTimesOut, errorStatusAtLeave };
    struct Case {
        const char* name;
        Fault fault;
        bool ended, left;
        std::string failure;  // what the connection says, for the user
    } cases[] = {
        {"manifests and resets", none, true, true, ""},
        {"gone at the status read after the end", unplugAtEndStatus, true, true, ""},
        {"the end request fails", failEndRequest, false, false,
         "The boot loader did not take the end of the download: LIBUSB_ERROR_IO."},
        {"an error status after the end", errorStatusAtEnd, false, false,
         "The boot loader reports errNOTDONE (the device expected more data before the end), state dfuMANIFEST, "
         "after the end of the download."},
        {"manifestation tolerant: stays in DFU mode", tolerant, true, false,
         "The boot loader did not leave DFU mode: it reports state dfuIDLE after the leave request."},
        {"the leave request times out", leaveTimesOut, true, false,
         "The boot loader did not answer the leave request: LIBUSB_ERROR_TIMEOUT."},
        {"an error status after the leave request", errorStatusAtLeave, true, false,
         "The boot loader reports errFIRMWARE (the firmware on the device is corrupt and cannot run), state "
         "dfuMANIFEST, after the leave request."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        usbsimReset();
        UsbsimBootLoaderOptions options;
        options.manifestMs = 500;  // still manifesting at the leave request
        if (c.fault == tolerant) options.attributes = 0x0F;
        if (c.fault == leaveTimesOut) options.manifestMs = 20000;  // on the bus all through the leave request
        int slot = plugBootLoader(options);
        openBootLoader();
        Outcome o = upload(pattern(3000));
        ASSERT_TRUE(o.result) << o.logs.err;
        if (c.fault == unplugAtEndStatus) usbsimUnplugAtCall(slot, 2);
        if (c.fault == failEndRequest) usbsimFailNextTransfer(slot, LIBUSB_ERROR_IO);
        if (c.fault == errorStatusAtEnd) usbsimSetStatusAt(slot, 1, 0x09);
        bool ended = false, left = false;
        Captured logs = capture([&] {
            ended = endDFUDownload(connection);
            if (!ended) return;
            if (c.fault == leaveTimesOut) usbsimSetUnresponsive(slot, true);
            if (c.fault == errorStatusAtLeave) usbsimSetStatusAt(slot, 1, 0x0A);
            left = leaveDFUMode(connection);
        });
        EXPECT_EQ(ended, c.ended) << logs.err;
        EXPECT_EQ(left, c.left) << logs.err;
        EXPECT_EQ(connection.failure, c.failure);
        if (!c.failure.empty()) {
            EXPECT_TRUE(contains(logs.err, c.failure + "\n")) << logs.err;
        } else {
            EXPECT_EQ(logs.err, "") << "a boot loader gone to reset is no failure";
        }
        capture([] { closeDFUDevice(connection); });
    }
}

// The block at the start address (the vector table) is written last, after
// the address pointer is set there again: an update cut short before it
// leaves the start of the flash erased, and the part stays in its boot loader.
TEST_F(Download, TheFirstBlockIsWrittenLast) {
    UsbsimBootLoaderOptions options;
    options.transferSize = 1024;
    int slot = plugBootLoader(options);
    openBootLoader();
    usbsimClearTrace();
    std::vector<uint8_t> image = pattern(4000);
    Outcome o = upload(image);
    ASSERT_TRUE(o.result) << o.logs.err;
    std::vector<std::string> writes;
    for (const std::string& t : requestTexts())
        if (t.rfind("DFU_DNLOAD block", 0) == 0 || t.rfind("DFU_DNLOAD set-address", 0) == 0) writes.push_back(t);
    std::vector<std::string> expected = {"DFU_DNLOAD set-address 0x08000000", "DFU_DNLOAD block 3", "DFU_DNLOAD block 4",
                                         "DFU_DNLOAD block 5", "DFU_DNLOAD set-address 0x08000000", "DFU_DNLOAD block 2"};
    EXPECT_EQ(writes, expected);
    EXPECT_TRUE(std::equal(image.begin(), image.end(), usbsimFlash(slot).bytes.begin()));
    ASSERT_EQ(o.progress.size(), 4u) << "one step per block";
    EXPECT_EQ(o.progress.back(), 100.0f);

    // Cut after the second-to-last block written (block 5): the start stays erased.
    usbsimReset();
    slot = plugBootLoader(options);
    openBootLoader();
    usbsimClearTrace();
    // Step 1's status, the erase's four requests, the address's three, three blocks of three.
    usbsimUnplugAtCall(slot, 1 + 4 + 3 + 3 * 3 + 1);
    o = upload(image);
    EXPECT_FALSE(o.result);
    UsbsimFlash flash = usbsimFlash(slot);
    EXPECT_TRUE(std::all_of(flash.bytes.begin(), flash.bytes.begin() + 1024, [](uint8_t b) { return b == 0xFF; }))
        << "the vector table's block is still erased";
    EXPECT_TRUE(std::equal(image.begin() + 1024, image.end(), flash.bytes.begin() + 1024)) << "the rest is written";
}
