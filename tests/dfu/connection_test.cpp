// Finding, opening and reading the boot loader.
#include "tests/dfu/dfu_fixture.h"

#include "dfu/dfu_connection.h"
#include "dfu/dfu_status.h"
#include "device/boot_loader_bus.h"
#include "platform/clock.h"
#include "platform/usb_access_fix.h"

#include <hidapi/hidapi.h>
#include <libusb-1.0/libusb.h>

#include <algorithm>

using namespace std::chrono_literals;

namespace {

// Yields true when `part` occurs anywhere in `text`; the tests use it to find one block of log
// lines inside a longer capture.
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Counts occurrences by restarting the search one character past each hit, so overlapping matches
// are counted too.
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
        // Every detection test opens the boot loader with configuration 1; the open logs "setting
        // configuration..." before it claims the interface.
        connection.configuration = 1;
    }
};

// After a switch the boot loader gets 2.5 s to settle; one already on the
// bus is looked for at once.
TEST_F(Detection, NoBootLoaderMeans20AttemptsOver12SecondsAfterASwitch) {
    UsbsimTillerOptions tiller;
    // The default tiller options give a 99db:102 device, which is the one listing line each
    // attempt prints.
    usbsimPlugTiller(tiller);  // a device of another kind is listed and passed over
    struct Case {
        DFUSettle settle;
        long long milliseconds;
        const char* failureLine;
    } cases[] = {
        {DFUSettle::afterSwitch, 12000, "\n✗ Failed to detect DFU device after 20 attempts (~12s)\n"},
        {DFUSettle::none, 9500, "\n✗ Failed to detect DFU device after 20 attempts (~9s)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.milliseconds);
        bool found = true;
        SteadyTime start = clockNow();
        // With `afterSwitch`, 2500 ms of settling come before the first attempt, and each later
        // attempt waits 500 ms. That gives 2500 + 19 × 500 = 12000 ms with the settle and 9500 ms
        // without it, since no wait follows attempt 20.
        Captured logs = capture([&] { found = waitForDFUDevice(connection, {}, c.settle); });
        auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(clockNow() - start);
        EXPECT_FALSE(found);
        EXPECT_EQ(connection.handle, nullptr);
        EXPECT_GE(waited.count(), c.milliseconds);
        // The measured wait must land within 50 ms above that sum, so one extra or missing 500 ms
        // step fails the test.
        EXPECT_LT(waited.count(), c.milliseconds + 50);
        EXPECT_EQ(count(logs.out, "to detect DFU device..."), 20);
        EXPECT_TRUE(contains(logs.out, "\nAttempt 20/20 to detect DFU device...\nFound 1 USB devices\n  Device 0: VID=99db PID=102\n"
                                       "=== DFU Device Detection Failed ===\n"))
            << "no wait after the last attempt";
        EXPECT_EQ(logs.err, c.failureLine);
    }
}

TEST_F(Detection, ABootLoaderThatAppearsDuringTheRetriesIsTakenOnThatAttempt) {
    // A tiller sent into its boot loader now shows up as one 3.8 s later.
    UsbsimTillerOptions tiller;
    // With attempts at 2.5, 3.0, 3.5 and 4.0 s, a boot loader that appears at 3.8 s is first seen
    // on attempt 4.
    tiller.switchDelayMs = 3800;
    int slot = usbsimPlugTiller(tiller);
    // The switch report is written straight through hidapi, not through the switch code. A 33-byte
    // write comes back as 33.
    hid_device* device = hid_open(0x99DB, 0x0102, nullptr);
    ASSERT_NE(device, nullptr);
    // The report begins with ID 3, followed by the 16 switch-code bytes, and the rest of the array
    // is zero.
    unsigned char report[33] = {3, 'r', '8', 't', 'd', '4', 'q', 'z', 'v', '2', 'm', '7', 'k', 'x', '1', 'w', 'p'};
    ASSERT_EQ(hid_write(device, report, sizeof report), 33);
    hid_close(device);
    bool found = false;
    Captured logs = capture([&] { found = waitForDFUDevice(connection, {}, DFUSettle::afterSwitch); });
    EXPECT_TRUE(found);
    EXPECT_NE(connection.handle, nullptr);
    EXPECT_EQ(usbsimDevice(slot).kind, UsbsimKind::bootLoader);
    // Attempts at 2.5, 3.0, 3.5 and 4.0 s.
    EXPECT_TRUE(contains(logs.out, "✓ DFU device detected on attempt 4 of 20\n=== DFU Device Detection Successful ===\n"))
        << logs.out;
    EXPECT_TRUE(contains(logs.out, "    -> DFU PID/VID 0x0483/0xDF11 Detected!\nDevice opened successfully, setting configuration...\n"
                                   "Configuration set, claiming interface...\nInterface claimed successfully!\n"));
}

// Two boot loaders at ports 1 and 2: a target opens the one it names, and
// one it cannot tell apart from the other opens neither.
TEST_F(Detection, TheTargetPicksOneBootLoaderOrNone) {
    UsbsimBootLoaderOptions first, second;
    first.serial = "AAA1";
    second.serial = "BBB2";
    plugBootLoader(first);
    plugBootLoader(second);
    std::string firstIdentity, secondIdentity;
    // Any loader whose serial is not AAA1 is taken to be the second one, because exactly two are
    // plugged in.
    for (const BootLoaderOnBus& loader : listBootLoaders())
        (loader.serial == "AAA1" ? firstIdentity : secondIdentity) = loader.identity;
    ASSERT_FALSE(firstIdentity.empty());
    ASSERT_FALSE(secondIdentity.empty());
    // A target is matched on position, serial and the identities present before. An empty field
    // constrains nothing.
    struct Case {
        const char* name;
        BootLoaderTarget target;
        const char* opened;  // serial of the one opened, or null
        const char* why;     // start of the reason, when none opens
    } cases[] = {
        {"serial", {"", {}, "AAA1"}, "AAA1", nullptr},
        {"serial, a prefix", {"", {}, "AAA"}, nullptr, nullptr},
        {"serial, other case", {"", {}, "aaa1"}, nullptr, nullptr},
        {"position", {"1-2", {}, ""}, "BBB2", nullptr},
        {"position and serial", {"1-1", {}, "AAA1"}, "AAA1", nullptr},
        {"position with another serial", {"1-1", {}, "BBB2"}, nullptr, nullptr},
        {"position with nothing there", {"1-7", {}, ""}, nullptr, nullptr},
        {"not present before", {"", {firstIdentity}, ""}, "BBB2", nullptr},
        {"both present before", {"", {firstIdentity, secondIdentity}, ""}, nullptr, nullptr},
        {"nothing names one", {}, nullptr, "Two boot loaders on the bus could be the tiller's"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bool found = false;
        std::string why;
        // Every case starts from a closed connection, because each iteration ends with a close.
        Captured logs = capture([&] { found = openDFUDevice(connection, c.target, &why); });
        EXPECT_EQ(found, c.opened != nullptr) << logs.err;
        EXPECT_EQ(connection.handle != nullptr, c.opened != nullptr);
        if (c.opened) {
            unsigned char text[64] = {};
            libusb_device_descriptor d;
            ASSERT_EQ(libusb_get_device_descriptor(libusb_get_device(connection.handle), &d), 0);
            // A failed read returns a negative count; clamping it to 0 yields an empty serial,
            // which then fails the comparison.
            int n = libusb_get_string_descriptor_ascii(connection.handle, d.iSerialNumber, text, sizeof text);
            EXPECT_EQ(std::string(reinterpret_cast<char*>(text), size_t(std::max(n, 0))), c.opened);
        }
        if (c.why) {
            // `rfind` from position 0 only checks for a match at the very start, so this is a
            // prefix test on the reason.
            EXPECT_EQ(why.rfind(c.why, 0), 0u) << why;
        }
        // The connection is a static member of the fixture, so it must be closed here or the next
        // case would find a handle still open.
        capture([] { closeDFUDevice(DfuTest::connection); });
    }
}

// A boot loader this user may not open is listed with the cause and the fix,
// and a detection that finds only it says so instead of "not found".
TEST_F(Detection, ABootLoaderThatCannotBeOpenedNamesTheFix) {
    UsbsimBootLoaderOptions options;
    options.port = 4;
    int slot = plugBootLoader(options);
    // The loader is listed, but opening it fails with LIBUSB_ERROR_ACCESS, which the reason text
    // names.
    usbsimSetNoPermission(slot, true);
    std::vector<BootLoaderOnBus> loaders = listBootLoaders();
    ASSERT_EQ(loaders.size(), 1u);
    EXPECT_EQ(loaders[0].busPosition, "1-4");
    std::string why;
    EXPECT_FALSE(bootLoaderOpenable(loaders[0], &why));
    // The fix is the system's own: the udev rules file on Linux, WinUSB on Windows.
    const std::string expected = "The boot loader (STM32 BOOTLOADER, 0483:df11) cannot be opened: LIBUSB_ERROR_ACCESS. " +
                                 usbAccessFix("STM32 BOOTLOADER");
    EXPECT_EQ(why, expected);
    bool found = true;
    std::string detection;
    // The target names port 1-4, where the unopenable loader sits. Detection therefore reports the
    // permission reason rather than "not found".
    capture([&] { found = waitForDFUDevice(connection, {"1-4", {}, ""}, DFUSettle::afterSwitch, &detection); });
    EXPECT_FALSE(found);
    EXPECT_EQ(detection, expected);
    usbsimSetNoPermission(slot, false);
    loaders = listBootLoaders();
    ASSERT_EQ(loaders.size(), 1u);
    EXPECT_TRUE(bootLoaderOpenable(loaders[0], &why));
    // Once permission is back, the default serial can be read from the device.
    EXPECT_EQ(loaders[0].serial, "205C36A1524B");
}

// A boot loader elsewhere on the bus is neither opened nor touched while the
// detection waits for the tiller's.
TEST_F(Detection, ABootLoaderAtAnotherPortIsLeftAlone) {
    UsbsimBootLoaderOptions foreign;
    foreign.serial = "FOREIGN1";
    foreign.port = 5;
    int other = plugBootLoader(foreign);
    usbsimClearTrace();
    bool found = true;
    std::string why;
    // The target asks for port 1-2, but the only loader is at port 1-5, so none of the attempts
    // accepts it.
    Captured logs = capture([&] { found = waitForDFUDevice(connection, {"1-2", {}, ""}, DFUSettle::afterSwitch, &why); });
    EXPECT_FALSE(found);
    EXPECT_EQ(why, "The tiller's boot loader was not found.");
    EXPECT_TRUE(contains(logs.out, "    -> Not the tiller's boot loader (port 1-5), left alone\n"));
    EXPECT_TRUE(bootLoaderRequests().empty()) << "not one request went to it";
    // State 2 is dfuIDLE. The plug-in state survives because no request was sent to it.
    EXPECT_EQ(usbsimDevice(other).dfuState, 2);
}

// libusb leaves a device whose descriptor it cannot read out of its list.
TEST_F(Detection, ADeviceWhoseDescriptorCannotBeReadIsNotListed) {
    UsbsimTillerOptions tiller;
    int broken = usbsimPlugTiller(tiller);
    // The broken tiller stays on the simulated bus, but libusb skips it, so the listing counts
    // only the boot loader.
    usbsimSetDescriptorFails(broken, true);
    plugBootLoader();
    bool found = false;
    Captured logs = capture([&] { found = openDFUDevice(connection, {}); });
    EXPECT_TRUE(found);
    EXPECT_TRUE(contains(logs.out, "Found 1 USB devices\n  Device 0: VID=483 PID=df11\n"))
        << logs.out;
}

TEST_F(Detection, TheDescriptorFillsTheConnection) {
    UsbsimBootLoaderOptions options;
    options.transferSize = 1024;
    options.attributes = 0x0B;
    options.detachTimeout = 255;
    // The log prints this value in hex without the leading zero, as "11a".
    options.dfuVersion = 0x011A;
    plugBootLoader(options);
    connection.altSetting = 0;
    bool ok = false;
    Captured logs = capture([&] {
        ASSERT_TRUE(openDFUDevice(connection, {}));
        ok = getDFUDescriptor(connection);
    });
    EXPECT_TRUE(ok);
    EXPECT_EQ(connection.transferSize, 1024);
    EXPECT_EQ(connection.attributes, 0x0B);
    EXPECT_EQ(connection.detachTimeout, 255);
    EXPECT_EQ(connection.dfuVersion, 0x011A);
    EXPECT_TRUE(contains(logs.out,
                         "\n=== Getting DFU Descriptor ===\nGetting device descriptor...\nDevice ID 483:df11\n"
                         "Getting DFU functional descriptor...\nDevice DFU version 11a\n"
                         "Setting Alternate Interface #0 ...\nDetermining device status...\n"
                         "DFU state(2) = dfuIDLE, status(0) = No error condition is present\n"
                         "=== DFU Descriptor Retrieved Successfully ===\n"))
        << logs.out;
}

// The block size comes from the functional descriptor alone: without a whole
// one of type 0x21 nothing is guessed, and nothing of an earlier boot loader
// carries over.
TEST_F(Detection, ADescriptorThatIsMissingShortOrForeignFails) {
    struct Case {
        const char* name;
        UsbsimFunctional functional;
    } cases[] = {{"missing", UsbsimFunctional::missing},
                 {"short", UsbsimFunctional::shortened},
                 {"foreign", UsbsimFunctional::foreign}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        usbsimReset();
        // An earlier boot loader with a sound descriptor and transfer size 2048.
        plugBootLoader();
        openBootLoader();
        ASSERT_EQ(connection.transferSize, 2048);
        capture([] { closeDFUDevice(DfuTest::connection); });
        usbsimReset();
        UsbsimBootLoaderOptions options;
        options.functional = c.functional;
        plugBootLoader(options);
        bool ok = true;
        std::string why;
        Captured logs = capture([&] {
            ASSERT_TRUE(openDFUDevice(connection, {}));
            // A failed descriptor read must reset `transferSize` to 0. Otherwise a later download
            // would use the previous loader's 2048-byte blocks.
            ok = getDFUDescriptor(connection, &why);
        });
        EXPECT_FALSE(ok);
        EXPECT_EQ(connection.transferSize, 0) << "the earlier boot loader's size is gone";
        // The reason must name the functional descriptor and say that nothing is written, and the
        // same text must also appear on stderr.
        EXPECT_TRUE(contains(why, "functional descriptor") && contains(why, "nothing is written")) << why;
        EXPECT_TRUE(contains(logs.err, why)) << logs.err;
        capture([] { closeDFUDevice(DfuTest::connection); });
    }
}

TEST_F(Detection, TheDescriptorNeedsAnOpenDevice) {
    bool ok = true;
    // The connection has no handle here, so the call fails before any USB request.
    Captured logs = capture([&] { ok = getDFUDescriptor(connection); });
    EXPECT_FALSE(ok);
    EXPECT_EQ(logs.err, "Device not opened.\n");
}

TEST(DfuStatusText, StatesAndStatusTexts) {
    EXPECT_STREQ(dfuStateName(2), "dfuIDLE");
    EXPECT_STREQ(dfuStateName(8), "dfuMANIFEST-WAIT-RESET");
    EXPECT_STREQ(dfuStateName(10), "dfuERROR");
    // Only states 0 to 10 have names; 11 and anything above map to "unknown".
    EXPECT_STREQ(dfuStateName(11), "unknown");
    EXPECT_STREQ(dfuStateName(255), "unknown");
    EXPECT_STREQ(dfuStatusText(0), "No error condition is present");
    // Each error status by its DFU 1.1 name, for the failure lines.
    EXPECT_STREQ(dfuStatusName(0), "OK");
    EXPECT_STREQ(dfuStatusName(1), "errTARGET");
    EXPECT_STREQ(dfuStatusName(5), "errCHECK_ERASED");
    EXPECT_STREQ(dfuStatusName(15), "errSTALLEDPKT");
    // Statuses 0 to 15 have DFU 1.1 names, and anything above becomes "unknown".
    EXPECT_STREQ(dfuStatusName(16), "unknown");
    EXPECT_STREQ(dfuStatusText(3), "the flash could not be written");
    EXPECT_STREQ(dfuStatusText(200), "a status DFU 1.1 does not define");
    // The problem text joins the status name, its plain-language text and the name of the state.
    EXPECT_EQ(dfuStatusProblem(DFUStatus{4, 0, 10, 0}), "errERASE (the flash could not be erased), state dfuERROR");
    EXPECT_EQ(dfuStatusProblem(DFUStatus{77, 0, 5, 0}),
              "status 77 (a status DFU 1.1 does not define), state dfuDNLOAD-IDLE");
    const unsigned char reply[6] = {0x0A, 0x01, 0x02, 0x03, 0x04, 0x07};
    // Byte 0 is the status and bytes 1 to 3 are the poll time-out. Byte 4 is the state and byte 5
    // the string index.
    DFUStatus s = decodeDFUStatus(reply);
    EXPECT_EQ(s.status, 0x0A);
    // 0x01 + 0x02×256 + 0x03×65536 = 1 + 512 + 196608 = 197121.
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
        // The preset 1234 shows that a failed decode leaves `transferSize` untouched. The other
        // fields are expected to keep their zero defaults.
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
    // The simulator answers GET_STATUS with 4 bytes instead of the 6 the reply needs.
    usbsimSetShortStatus(slot, 4);
    DFUStatus s;
    // The value 99 is no valid state, so any partial write into the record would show.
    s.state = 99;
    bool ok = true;
    Captured logs = capture([&] { ok = getDFUStatus(connection, s); });
    EXPECT_FALSE(ok);
    EXPECT_EQ(s.state, 99);
    EXPECT_EQ(logs.err, "Short read in Dfu Get Status: expected 6, got 4\n");
}

TEST_F(Status, FailedTransfersNameTheError) {
    int slot = plugBootLoader();
    openBootLoader();
    // Only the next transfer fails, so the clear-status request that follows reaches the device.
    usbsimFailNextTransfer(slot, LIBUSB_ERROR_IO);
    DFUStatus s;
    Captured logs = capture([&] { EXPECT_FALSE(getDFUStatus(connection, s)); });
    EXPECT_EQ(logs.err, "libusb error in Dfu Get Status: LIBUSB_ERROR_IO\n");
    // DFU_CLRSTATUS outside dfuERROR stalls.
    logs = capture([&] { EXPECT_FALSE(clearDFUStatus(connection)); });
    EXPECT_EQ(logs.err, "libusb error in Dfu Clear Status: LIBUSB_ERROR_PIPE\n");
}
