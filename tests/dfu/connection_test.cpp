// Finding, opening and reading the boot loader.
#include "tests/dfu/dfu_fixture.h"

#include "dfu/dfu_connection.h"
#include "dfu/dfu_status.h"
#include "platform/clock.h"

#include <hidapi/hidapi.h>

using namespace std::chrono_literals;

namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

int count(const std::string& text, const std::string& part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

}  // namespace

class Detection : public DfuTest {
protected:
    void SetUp() override {
        DfuTest::SetUp();
        dfuConnection.configuration = 1;
    }
};

TEST_F(Detection, NoBootLoaderMeans20AttemptsOver12Seconds) {
    UsbsimTillerOptions tiller;
    usbsimPlugTiller(tiller);  // a device of another kind is listed and passed over
    bool found = true;
    SteadyTime start = clockNow();
    Captured logs = capture([&] { found = waitForDFUDevice(dfuConnection, ""); });
    auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(clockNow() - start);
    EXPECT_FALSE(found);
    EXPECT_EQ(dfuConnection.handle, nullptr);
    EXPECT_GE(waited.count(), 12000);
    EXPECT_LT(waited.count(), 12050);
    EXPECT_EQ(count(logs.out, "to detect DFU device..."), 20);
    EXPECT_TRUE(contains(logs.out, "\nAttempt 20/20 to detect DFU device...\nFound 1 USB devices\n  Device 0: VID=99db PID=102\n"
                                   "=== DFU Device Detection Failed ===\n"))
        << "no wait after the last attempt";
    EXPECT_EQ(logs.err, "\n✗ Failed to detect DFU device after 20 attempts (~12s)\n");
}

TEST_F(Detection, ABootLoaderThatAppearsDuringTheRetriesIsTakenOnThatAttempt) {
    // A tiller sent into its boot loader now shows up as one 3.8 s later.
    UsbsimTillerOptions tiller;
    tiller.switchDelayMs = 3800;
    int slot = usbsimPlugTiller(tiller);
    hid_device* device = hid_open(0x99DB, 0x0102, nullptr);
    ASSERT_NE(device, nullptr);
    unsigned char report[33] = {3, 'r', '8', 't', 'd', '4', 'q', 'z', 'v', '2', 'm', '7', 'k', 'x', '1', 'w', 'p'};
    ASSERT_EQ(hid_write(device, report, sizeof report), 33);
    hid_close(device);
    bool found = false;
    Captured logs = capture([&] { found = waitForDFUDevice(dfuConnection, ""); });
    EXPECT_TRUE(found);
    EXPECT_NE(dfuConnection.handle, nullptr);
    EXPECT_EQ(usbsimDevice(slot).kind, UsbsimKind::bootLoader);
    // Attempts at 2.5, 3.0, 3.5 and 4.0 s.
    EXPECT_TRUE(contains(logs.out, "✓ DFU device detected on attempt 4 of 20\n=== DFU Device Detection Successful ===\n"))
        << logs.out;
    EXPECT_TRUE(contains(logs.out, "    -> DFU PID/VID 0x0483/0xDF11 Detected!\nDevice opened successfully, setting configuration...\n"
                                   "Configuration set, claiming interface...\nInterface claimed successfully!\n"));
}

TEST_F(Detection, TheSerialFilterPicksOneBootLoaderOrNone) {
    UsbsimBootLoaderOptions first, second;
    first.serial = "AAA1";
    second.serial = "BBB2";
    plugBootLoader(first);
    plugBootLoader(second);  // libusb lists the newest first: BBB2, then AAA1
    struct Case {
        const char* filter;
        bool found;
        const char* serialRead;  // the last serial line logged
    } cases[] = {{"", true, nullptr}, {"AAA1", true, "    -> Serial: AAA1\n"}, {"AAA", false, "    -> Serial: AAA1\n"},
                 {"aaa1", false, "    -> Serial: AAA1\n"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.filter);
        bool found = !c.found;
        Captured logs = capture([&] { found = openDFUDevice(dfuConnection, c.filter); });
        EXPECT_EQ(found, c.found);
        EXPECT_EQ(dfuConnection.handle != nullptr, c.found);
        if (c.serialRead) {
            EXPECT_TRUE(contains(logs.out, "    -> Serial: BBB2\n"));
            EXPECT_TRUE(contains(logs.out, c.serialRead));
        } else {
            EXPECT_FALSE(contains(logs.out, "Serial")) << "an empty filter reads no serial";
            EXPECT_EQ(count(logs.out, "Detected!"), 1) << "the second boot loader is never opened";
        }
        capture([] { closeDFUDevice(dfuConnection); });
    }
}

// libusb leaves a device whose descriptor it cannot read out of its list.
TEST_F(Detection, ADeviceWhoseDescriptorCannotBeReadIsNotListed) {
    UsbsimTillerOptions tiller;
    int broken = usbsimPlugTiller(tiller);
    usbsimSetDescriptorFails(broken, true);
    plugBootLoader();
    bool found = false;
    Captured logs = capture([&] { found = openDFUDevice(dfuConnection, ""); });
    EXPECT_TRUE(found);
    EXPECT_TRUE(contains(logs.out, "Found 1 USB devices\n  Device 0: VID=483 PID=df11\n"))
        << logs.out;
}

TEST_F(Detection, TheDescriptorFillsTheConnection) {
    UsbsimBootLoaderOptions options;
    options.transferSize = 1024;
    options.attributes = 0x0B;
    options.detachTimeout = 255;
    options.dfuVersion = 0x011A;
    plugBootLoader(options);
    dfuConnection.altSetting = 0;
    bool ok = false;
    Captured logs = capture([&] {
        ASSERT_TRUE(openDFUDevice(dfuConnection, ""));
        ok = getDFUDescriptor(dfuConnection);
    });
    EXPECT_TRUE(ok);
    EXPECT_EQ(dfuConnection.transferSize, 1024);
    EXPECT_EQ(dfuConnection.attributes, 0x0B);
    EXPECT_EQ(dfuConnection.detachTimeout, 255);
    EXPECT_EQ(dfuConnection.dfuVersion, 0x011A);
    EXPECT_TRUE(contains(logs.out,
                         "\n=== Getting DFU Descriptor ===\nGetting device descriptor...\nDevice ID 483:df11\n"
                         "Getting DFU functional descriptor...\nDevice DFU version 11a\n"
                         "Setting Alternate Interface #0 ...\nDetermining device status...\n"
                         "DFU state(2) = dfuIDLE, status(0) = No error condition is present\n"
                         "=== DFU Descriptor Retrieved Successfully ===\n"))
        << logs.out;
}

TEST_F(Detection, TheDescriptorNeedsAnOpenDevice) {
    bool ok = true;
    Captured logs = capture([&] { ok = getDFUDescriptor(dfuConnection); });
    EXPECT_FALSE(ok);
    EXPECT_EQ(logs.err, "Device not opened.\n");
}

TEST(DfuStatusText, StatesAndStatusTexts) {
    EXPECT_STREQ(dfuStateName(2), "dfuIDLE");
    EXPECT_STREQ(dfuStateName(8), "dfuMANIFEST-WAIT-RESET");
    EXPECT_STREQ(dfuStateName(10), "dfuERROR");
    EXPECT_STREQ(dfuStateName(11), "unknown");
    EXPECT_STREQ(dfuStateName(255), "unknown");
    EXPECT_STREQ(dfuStatusText(0), "No error condition is present");
    EXPECT_STREQ(dfuStatusText(1), "Error condition");
    const unsigned char reply[6] = {0x0A, 0x01, 0x02, 0x03, 0x04, 0x07};
    DFUStatus s = decodeDFUStatus(reply);
    EXPECT_EQ(s.status, 0x0A);
    EXPECT_EQ(s.pollTimeout, 197121u) << "three bytes, little-endian";
    EXPECT_EQ(s.state, 4);
    EXPECT_EQ(s.stringIndex, 7);
}

// Only a whole descriptor of the DFU functional type sets the block size: a
// short one or another descriptor answering in its place keeps what was known.
TEST(DfuFunctionalDescriptor, OnlyAWholeDescriptorOfItsTypeDecodes) {
    struct {
        const char* name;
        std::vector<unsigned char> bytes;
        bool decoded;
    } cases[] = {
        {"STM32 boot loader", {0x09, 0x21, 0x0B, 0xFF, 0x00, 0x00, 0x08, 0x1A, 0x01}, true},
        {"longer than needed", {0x0A, 0x21, 0x0B, 0xFF, 0x00, 0x00, 0x08, 0x1A, 0x01, 0x00}, true},
        {"one byte short", {0x09, 0x21, 0x0B, 0xFF, 0x00, 0x00, 0x08, 0x1A}, false},
        {"bLength too small", {0x07, 0x21, 0x0B, 0xFF, 0x00, 0x00, 0x08, 0x1A, 0x01}, false},
        {"interface descriptor instead", {0x09, 0x04, 0x00, 0x00, 0x00, 0xFE, 0x01, 0x02, 0x00}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DFUFunctionalDescriptor d;
        d.transferSize = 1234;
        EXPECT_EQ(decodeDFUFunctionalDescriptor(c.bytes.data(), int(c.bytes.size()), d), c.decoded);
        EXPECT_EQ(d.transferSize, c.decoded ? 2048 : 1234);
        EXPECT_EQ(d.dfuVersion, c.decoded ? 0x011A : 0);
        EXPECT_EQ(d.attributes, c.decoded ? 0x0B : 0);
        EXPECT_EQ(d.detachTimeout, c.decoded ? 255 : 0);
    }
}

class Status : public DfuTest {};

TEST_F(Status, AShortReplyFailsAndLeavesTheRecordAlone) {
    int slot = plugBootLoader();
    openBootLoader();
    usbsimSetShortStatus(slot, 4);
    DFUStatus s;
    s.state = 99;
    bool ok = true;
    Captured logs = capture([&] { ok = getDFUStatus(dfuConnection, s); });
    EXPECT_FALSE(ok);
    EXPECT_EQ(s.state, 99);
    EXPECT_EQ(logs.err, "Short read in Dfu Get Status: expected 6, got 4\n");
}

TEST_F(Status, FailedTransfersNameTheError) {
    int slot = plugBootLoader();
    openBootLoader();
    usbsimFailNextTransfer(slot, LIBUSB_ERROR_IO);
    DFUStatus s;
    Captured logs = capture([&] { EXPECT_FALSE(getDFUStatus(dfuConnection, s)); });
    EXPECT_EQ(logs.err, "libusb error in Dfu Get Status: LIBUSB_ERROR_IO\n");
    // DFU_CLRSTATUS outside dfuERROR stalls.
    logs = capture([&] { EXPECT_FALSE(clearDFUStatus(dfuConnection)); });
    EXPECT_EQ(logs.err, "libusb error in Dfu Clear Status: LIBUSB_ERROR_PIPE\n");
}
