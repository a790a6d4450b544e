// The switch into the boot loader and the boot loader itself: DFU 1.1 states,
// DfuSe commands, the flash image and the way back to the tiller.
#include "tests/usbsim/usbsim_fixture.h"

using namespace std::chrono_literals;

namespace {

// Drives the simulated tiller over libusb and hidapi, first sending the switch code that sends it
// into its boot loader, then exercising that boot loader's DFU requests, DfuSe commands, flash
// contents and re-enumeration. The helpers at the top wrap the raw control transfers: getStatus
// decodes a DFU_GETSTATUS reply, dnload sends one DFU_DNLOAD block, and dnloadAndPoll joins them
// the way a host does while the device is busy. The fixtures reset and plug devices, and a test
// moves simulated time with advance or lets the ticker run it. Block 0 carries DfuSe commands and
// blocks from 2 up carry image data. switchCode is copied verbatim into the 33-byte command report
// and is what usbsimCommandTexts must record.
const std::string switchCode = "r8td4qzv2m7kx1wp";

// Decoded DFU_GETSTATUS reply; status and state start at 0xEE so that a failed or short request
// never looks like a real DFU state.
struct Status {
    int result = 0;
    uint8_t status = 0xEE, state = 0xEE;
    uint32_t pollMs = 0;
};

// Reads the 6-byte DFU 1.1 status: bStatus, a 3-byte little-endian bwPollTimeout, then bState.
// Fields are filled only when all 6 bytes arrive; otherwise just result is set.
Status getStatus(libusb_device_handle* h) {
    unsigned char reply[6] = {};
    Status s;
    s.result = libusb_control_transfer(h, 0xA1, 3, 0, 0, reply, 6, 5000);
    if (s.result == 6) {
        s.status = reply[0];
        // Little-endian 24-bit poll time; reply bytes 0x14 0x00 0x00 give 20 ms.
        s.pollMs = uint32_t(reply[1] | reply[2] << 8 | reply[3] << 16);
        s.state = reply[4];
    }
    return s;
}

// Class request to the interface (0x21) with the block number in wValue; an empty vector sends a
// zero-length download, which DFU treats as the end of the image.
int dnload(libusb_device_handle* h, uint16_t block, std::vector<unsigned char> data) {
    return libusb_control_transfer(h, 0x21, 1, block, 0, data.data(), uint16_t(data.size()), 5000);
}

// A download and the status polling a careful host does: wait bwPollTimeout while busy.
Status dnloadAndPoll(libusb_device_handle* h, uint16_t block, std::vector<unsigned char> data) {
    int result = dnload(h, block, std::move(data));
    // Only result is set here, so status and state keep their 0xEE marks.
    if (result < 0) return Status{result};
    Status s = getStatus(h);
    // Polls at most 100 more times, and only while the request succeeds and the device reports
    // dfuDNBUSY (4); a stuck device ends the loop still in state 4.
    for (int i = 0; i < 100 && s.result == 6 && s.state == 4; ++i) {
        clockSleepFor(std::chrono::milliseconds(s.pollMs));
        s = getStatus(h);
    }
    return s;
}

// DfuSe command byte followed by the address, least significant byte first: 0x08000000 becomes
// {command, 0x00, 0x00, 0x00, 0x08}.
std::vector<unsigned char> address(uint8_t command, uint32_t a) {
    return {command, uint8_t(a), uint8_t(a >> 8), uint8_t(a >> 16), uint8_t(a >> 24)};
}

// Opens the boot loader by its IDs in the default libusb context and claims interface 0 of
// configuration 1; on any failure the handle is closed and null is returned.
libusb_device_handle* openBootLoader() {
    libusb_device_handle* h = libusb_open_device_with_vid_pid(nullptr, 0x0483, 0xDF11);
    if (!h) return nullptr;
    if (libusb_set_configuration(h, 1) != 0 || libusb_claim_interface(h, 0) != 0) {
        libusb_close(h);
        return nullptr;
    }
    return h;
}

// Test image whose bytes differ from one 256-byte run to the next because of the i >> 8 term; with
// seed 1 byte 300 is (2101 ^ 1) truncated, 0x34.
std::vector<unsigned char> pattern(size_t n, unsigned seed) {
    std::vector<unsigned char> bytes(n);
    for (size_t i = 0; i < n; ++i) bytes[i] = uint8_t((i * 7 + seed) ^ (i >> 8));
    return bytes;
}

}  // namespace

class SwitchCode : public Usbsim {};

// Each case reaches the tiller by a different route, and each must record the code once and
// re-enumerate as the boot loader exactly at switchDelayMs.
TEST_F(SwitchCode, EveryRouteSendsTheTillerIntoItsBootLoader) {
    struct Case {
        const char* name;
        bool noOut, outLater, withReportId, byHidapi;
    } cases[] = {
        {"OUT endpoint, report ID", false, false, true, false},
        {"OUT endpoint, no report ID", false, false, false, false},
        {"SET_REPORT", true, false, true, false},
        {"later interface", false, true, true, false},
        {"hidapi", false, false, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        usbsimReset();
        UsbsimTillerOptions options;
        options.noOutEndpoint = c.noOut;
        options.outOnLaterInterface = c.outLater;
        options.switchDelayMs = 50;
        int slot = plugTiller(options);
        std::vector<unsigned char> report(33, 0);
        // Without a report ID the copy starts at 0 and overwrites the 3 written into report[0].
        size_t at = c.withReportId ? 1 : 0;
        report[0] = 3;
        std::copy(switchCode.begin(), switchCode.end(), report.begin() + at);
        if (c.byHidapi) {
            hid_device* d = hid_open(0x99DB, 0x0102, nullptr);
            ASSERT_EQ(hid_write(d, report.data(), 33), 33);
            hid_close(d);
        } else {
            libusb_device_handle* h = open(0x99DB, 0x0102);
            libusb_set_auto_detach_kernel_driver(h, 1);
            // The later-interface tiller puts its OUT endpoint 0x02 on interface 1, so that
            // interface is claimed instead of 0.
            int interfaceNumber = c.outLater ? 1 : 0;
            ASSERT_EQ(libusb_claim_interface(h, interfaceNumber), 0);
            int moved = 0;
            if (c.noOut) {
                // HID SET_REPORT; wValue carries report type 3 in the high byte and report ID 0 in
                // the low byte.
                EXPECT_EQ(libusb_control_transfer(h, 0x21, 9, 0x0300, 0, report.data(), 33, 1000), 33);
            } else {
                EXPECT_EQ(libusb_interrupt_transfer(h, c.outLater ? 0x02 : 0x01, report.data(), 33, &moved, 1000), 0);
            }
            libusb_close(h);
        }
        EXPECT_EQ(usbsimCommandTexts(slot), std::vector<std::string>{switchCode});
        // One millisecond before switchDelayMs the device must still be the tiller; the next
        // millisecond it must be the boot loader, enumerated a second time.
        advance(49);
        EXPECT_EQ(usbsimDevice(slot).kind, UsbsimKind::tiller);
        advance(1);
        UsbsimDeviceInfo info = usbsimDevice(slot);
        EXPECT_EQ(info.kind, UsbsimKind::bootLoader);
        EXPECT_EQ(info.vendorId, 0x0483);
        EXPECT_EQ(info.productId, 0xDF11);
        EXPECT_EQ(info.enumerations, 2);
        // The tiller's IDs no longer open anything after the switch.
        EXPECT_EQ(open(0x99DB, 0x0102), nullptr);
    }
}

// The unplug at 50 ms falls after the device left (10 ms) but before it would come back (10 + 100
// ms), so it must stay gone and never enumerate again.
TEST_F(SwitchCode, UnplugWhileReenumeratingBringsNothingBack) {
    UsbsimTillerOptions options;
    options.switchDelayMs = 10;
    options.bootLoader.reenumMs = 100;
    int slot = plugTiller(options);
    hid_device* d = hid_open(0x99DB, 0x0102, nullptr);
    auto report = command(switchCode);
    ASSERT_EQ(hid_write(d, report.data(), 33), 33);
    hid_close(d);
    usbsimUnplugAt(slot, clockNow() + std::chrono::milliseconds(50));
    advance(20);
    EXPECT_EQ(usbsimDevice(slot).kind, UsbsimKind::none) << "left for the boot loader";
    advance(1000);
    EXPECT_EQ(usbsimDevice(slot).kind, UsbsimKind::none) << "unplugged before it came back";
    EXPECT_EQ(usbsimDevice(slot).enumerations, 1);
}

TEST_F(SwitchCode, ATillerThatIgnoresItStays) {
    UsbsimTillerOptions options;
    options.ignoresSwitch = true;
    int slot = plugTiller(options);
    hid_device* d = hid_open(0x99DB, 0x0102, nullptr);
    auto report = command(switchCode);
    ASSERT_EQ(hid_write(d, report.data(), 33), 33);
    hid_close(d);
    // Twenty seconds is far beyond any switch delay, yet the tiller must stay put even though it
    // logged the code.
    advance(20000);
    EXPECT_EQ(usbsimDevice(slot).kind, UsbsimKind::tiller);
    EXPECT_EQ(usbsimCommandTexts(slot), std::vector<std::string>{switchCode});
}

class BootLoader : public Usbsim {
protected:
    // Every BootLoader test starts with the ticker running; tests that need exact time windows
    // stop it again.
    void SetUp() override {
        Usbsim::SetUp();
        startTicker();
    }
};

TEST_F(BootLoader, DescriptorsAsTheFlasherReadsThem) {
    UsbsimBootLoaderOptions options;
    options.transferSize = 1024;
    options.serial = "3677385F3233";
    options.attributes = 0x0B;
    options.detachTimeout = 255;
    plugBootLoader(options);
    libusb_device_handle* h = openBootLoader();
    ASSERT_NE(h, nullptr);
    unsigned char functional[9] = {};
    ASSERT_EQ(libusb_control_transfer(h, 0x81, 6, 0x2100, 0, functional, 9, 1000), 9);
    // Functional descriptor: length 9, type 0x21, the attributes, wDetachTimeOut 255,
    // wTransferSize 1024 (0x00 0x04), and bcdDFUVersion 0x011A.
    EXPECT_EQ(std::vector<unsigned char>(functional, functional + 9),
              (std::vector<unsigned char>{9, 0x21, 0x0B, 255, 0, 0x00, 0x04, 0x1A, 0x01}));
    libusb_config_descriptor* config = nullptr;
    ASSERT_EQ(libusb_get_active_config_descriptor(libusb_get_device(h), &config), 0);
    const libusb_interface_descriptor& alt = config->interface[0].altsetting[0];
    // Interface class 0xFE, subclass 1 (DFU), protocol 2 (DFU mode).
    EXPECT_EQ(alt.bInterfaceClass, 0xFE);
    EXPECT_EQ(alt.bInterfaceSubClass, 1);
    EXPECT_EQ(alt.bInterfaceProtocol, 2);
    EXPECT_EQ(alt.extra_length, 9) << "the functional descriptor follows the interface";
    unsigned char text[256];
    int n = libusb_get_string_descriptor_ascii(h, alt.iInterface, text, sizeof text);
    // The interface string describes the flash as 128 pages of 2 KB at 0x08000000, matching the
    // 128 * 2048 bytes that usbsimFlash returns in the download test.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(text), size_t(n > 0 ? n : 0)), "@Internal Flash  /0x08000000/128*0002Kg");
    libusb_device_descriptor d;
    libusb_get_device_descriptor(libusb_get_device(h), &d);
    n = libusb_get_string_descriptor_ascii(h, d.iSerialNumber, text, sizeof text);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(text), size_t(n > 0 ? n : 0)), "3677385F3233");
    libusb_free_config_descriptor(config);
    EXPECT_EQ(libusb_set_interface_alt_setting(h, 0, 0), 0);
    // Only alternate setting 0 exists.
    EXPECT_EQ(libusb_set_interface_alt_setting(h, 0, 1), LIBUSB_ERROR_NOT_FOUND);
    Status s = getStatus(h);
    EXPECT_EQ(s.result, 6);
    EXPECT_EQ(s.state, 2) << "dfuIDLE";
    libusb_close(h);
}

TEST_F(BootLoader, DownloadWritesFlashAndTheTillerReturnsWithTheNewVersion) {
    UsbsimTillerOptions options;
    options.version = "1.2.0.7";
    options.versionAfterUpdate = "1.3.0.0";
    options.bootLoader.transferSize = 1024;
    options.bootLoader.pollMs = 20;
    int slot = plugTiller(options);
    hid_device* hid = hid_open(0x99DB, 0x0102, nullptr);
    auto report = command(switchCode);
    hid_write(hid, report.data(), 33);
    hid_close(hid);
    // The ticker is running, so this sleep lets the switch and re-enumeration happen before the
    // boot loader is opened.
    clockSleepFor(100ms);

    libusb_device_handle* h = openBootLoader();
    ASSERT_NE(h, nullptr);
    std::vector<unsigned char> image = pattern(2500, 1);
    // The single byte 0x41 in block 0 is a mass erase; the status right after it must show
    // dfuDNBUSY with the configured 20 ms poll time.
    Status s = dnload(h, 0, {0x41}) == 1 ? getStatus(h) : Status{};
    EXPECT_EQ(s.state, 4) << "dfuDNBUSY while erasing";
    EXPECT_EQ(s.pollMs, 20u);
    SteadyTime asked = clockNow();
    s = getStatus(h);
    // The next status request is held off by at least the reported poll time before dfuDNLOAD-IDLE
    // comes back.
    EXPECT_GE(clockNow() - asked, 20ms) << "a busy device holds the next request off";
    EXPECT_EQ(s.state, 5) << "dfuDNLOAD-IDLE";
    EXPECT_EQ(dnloadAndPoll(h, 0, address(0x21, 0x08000000)).state, 5);
    // The 2500-byte image goes out as blocks 2, 3 and 4 of 1024, 1024 and 452 bytes, each written
    // at the set address plus (block - 2) * 1024.
    for (size_t k = 0; k * 1024 < image.size(); ++k) {
        std::vector<unsigned char> chunk(image.begin() + long(k * 1024), image.begin() + long(std::min(image.size(), (k + 1) * 1024)));
        EXPECT_EQ(dnloadAndPoll(h, uint16_t(k + 2), chunk).state, 5) << "block " << k + 2;
    }
    // Zero-length download ends the image and starts manifestation (state 7).
    EXPECT_EQ(dnload(h, 0, {}), 0);
    s = getStatus(h);
    EXPECT_EQ(s.state, 7) << "dfuMANIFEST";
    std::vector<std::string> trace = usbsimTrace();
    auto traced = [&](const std::string& what) {
        return std::any_of(trace.begin(), trace.end(), [&](const std::string& line) { return line.find(what) != std::string::npos; });
    };
    EXPECT_TRUE(traced("ctrl 21 01 0000 0000 len=1 -> 1 \"DFU_DNLOAD mass-erase\""));
    EXPECT_TRUE(traced("\"DFU_DNLOAD set-address 0x08000000\""));
    EXPECT_TRUE(traced("ctrl 21 01 0004 0000 len=452 -> 452 \"DFU_DNLOAD block 4\""));
    EXPECT_TRUE(traced("\"DFU_GETSTATUS dfuMANIFEST status=0 poll=5\""));
    UsbsimFlash flash = usbsimFlash(slot);
    EXPECT_EQ(flash.base, 0x08000000u);
    ASSERT_EQ(flash.bytes.size(), 128u * 2048u);
    EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.bytes.begin()));
    // The mass erase left 0xFF in every byte the image did not cover.
    EXPECT_EQ(flash.bytes[2500], 0xFF) << "erased past the image";

    clockSleepFor(50ms);
    // After the reset the old handle fails with no device, and the tiller is back with
    // versionAfterUpdate.
    EXPECT_EQ(dnload(h, 0, {}), LIBUSB_ERROR_NO_DEVICE) << "the boot loader has reset";
    libusb_close(h);
    EXPECT_EQ(usbsimDevice(slot).kind, UsbsimKind::tiller);
    EXPECT_EQ(usbsimTillerState(slot).version, "1.3.0.0");
    hid = hid_open(0x99DB, 0x0102, nullptr);
    ASSERT_NE(hid, nullptr);
    auto request = command("FirmwareVersionRequest");
    hid_write(hid, request.data(), 33);
    unsigned char reply[64];
    int n;
    // Skips input reports other than ID 2 and stops on timeout or error, which the ASSERT below
    // catches.
    do {
        n = hid_read_timeout(hid, reply, sizeof reply, 1000);
    } while (n > 0 && reply[0] != 2);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::vector<unsigned char>(reply + 1, reply + 5), (std::vector<unsigned char>{1, 3, 0, 0}));
    hid_close(hid);
}

TEST_F(BootLoader, ErrorsEndInDfuErrorUntilCleared) {
    struct Case {
        const char* name;
        uint16_t block;
        std::vector<unsigned char> data;
        // A value of 0 marks a stalled request, checked through errSTALLEDPKT rather than through
        // the poll.
        uint8_t status;  // expected bStatus
    } cases[] = {
        {"write past the end of flash", 2 + 127, pattern(2048 + 1, 0), 0},  // stalls: longer than wTransferSize
        {"write outside flash", 2, pattern(16, 0), 0x08},
        {"address outside every sector", 0, address(0x21, 0x20000000), 0x01},
        {"page erase outside", 0, address(0x41, 0x09000000), 0x01},
        {"unknown command", 0, {0x77}, 0x0E},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        usbsimReset();
        int slot = plugBootLoader();
        libusb_device_handle* h = openBootLoader();
        ASSERT_NE(h, nullptr);
        // 128 * 2048 - 8 puts the address 8 bytes before the end of flash, so the 16-byte write
        // runs past it.
        if (std::string(c.name) == "write outside flash") {
            // Point at the last page and write past its end.
            ASSERT_EQ(dnloadAndPoll(h, 0, address(0x21, 0x08000000 + 128 * 2048 - 8)).state, 5);
        }
        Status s = dnloadAndPoll(h, c.block, c.data);
        if (c.status == 0) {
            EXPECT_EQ(s.result, LIBUSB_ERROR_PIPE);
            s = getStatus(h);
            EXPECT_EQ(s.status, 0x0F) << "errSTALLEDPKT";
        } else {
            EXPECT_EQ(s.status, c.status);
        }
        EXPECT_EQ(s.state, 10) << "dfuERROR";
        EXPECT_EQ(usbsimDevice(slot).dfuState, 10);
        // In dfuERROR a download stalls; only the status requests and DFU_CLRSTATUS are answered.
        EXPECT_EQ(dnload(h, 0, {0x41}), LIBUSB_ERROR_PIPE) << "nothing but status requests in dfuERROR";
        EXPECT_EQ(libusb_control_transfer(h, 0x21, 4, 0, 0, nullptr, 0, 1000), 0) << "DFU_CLRSTATUS";
        s = getStatus(h);
        EXPECT_EQ(s.state, 2);
        EXPECT_EQ(s.status, 0);
        libusb_close(h);
    }
}

TEST_F(BootLoader, StateRequests) {
    plugBootLoader();
    libusb_device_handle* h = openBootLoader();
    unsigned char state = 0xEE;
    EXPECT_EQ(libusb_control_transfer(h, 0xA1, 5, 0, 0, &state, 1, 1000), 1);
    EXPECT_EQ(state, 2);
    // DFU_CLRSTATUS outside dfuERROR stalls and itself moves the device into dfuERROR, which the
    // next status shows.
    EXPECT_EQ(libusb_control_transfer(h, 0x21, 4, 0, 0, nullptr, 0, 1000), LIBUSB_ERROR_PIPE) << "CLRSTATUS outside dfuERROR";
    EXPECT_EQ(getStatus(h).state, 10);
    libusb_control_transfer(h, 0x21, 4, 0, 0, nullptr, 0, 1000);
    ASSERT_EQ(dnloadAndPoll(h, 0, address(0x21, 0x08000800)).state, 5);
    // DFU_ABORT from dfuDNLOAD-IDLE goes back to dfuIDLE (2).
    EXPECT_EQ(libusb_control_transfer(h, 0x21, 6, 0, 0, nullptr, 0, 1000), 0) << "DFU_ABORT";
    EXPECT_EQ(getStatus(h).state, 2);
    EXPECT_EQ(libusb_control_transfer(h, 0x21, 0, 1000, 0, nullptr, 0, 1000), LIBUSB_ERROR_PIPE) << "DFU_DETACH in DFU mode";
    libusb_close(h);
}

TEST_F(BootLoader, UploadReadsCommandsAndFlash) {
    UsbsimBootLoaderOptions options;
    options.flashFill = 0x5A;
    plugBootLoader(options);
    libusb_device_handle* h = openBootLoader();
    unsigned char buffer[2048];
    // Upload of block 0 returns the supported DfuSe commands: 0x00 (this command list), 0x21 set
    // address, 0x41 erase, and 0x92.
    EXPECT_EQ(libusb_control_transfer(h, 0xA1, 2, 0, 0, buffer, sizeof buffer, 1000), 4);
    EXPECT_EQ(std::vector<unsigned char>(buffer, buffer + 4), (std::vector<unsigned char>{0x00, 0x21, 0x41, 0x92}));
    // Block 2 reads flash from the address pointer, which holds flashFill.
    EXPECT_EQ(libusb_control_transfer(h, 0xA1, 2, 2, 0, buffer, 16, 1000), 16);
    EXPECT_EQ(buffer[0], 0x5A);
    libusb_close(h);
}

TEST_F(BootLoader, PageEraseAndWritingOverUnerasedFlash) {
    int slot = plugBootLoader();
    libusb_device_handle* h = openBootLoader();
    // Erases only page 1 (0x08000800 is 2048 bytes in), then writes 0xA5 over pages 0 and 1.
    ASSERT_EQ(dnloadAndPoll(h, 0, address(0x41, 0x08000800)).state, 5);
    ASSERT_EQ(dnloadAndPoll(h, 0, address(0x21, 0x08000000)).state, 5);
    ASSERT_EQ(dnloadAndPoll(h, 2, std::vector<unsigned char>(2048, 0xA5)).state, 5);
    ASSERT_EQ(dnloadAndPoll(h, 3, std::vector<unsigned char>(2048, 0xA5)).state, 5);
    UsbsimFlash flash = usbsimFlash(slot);
    // Programming only clears bits, so 0xA5 written over unerased 0x00 stays 0x00, while the
    // erased page 1 takes the pattern as written.
    EXPECT_EQ(flash.bytes[0], 0x00) << "page 0 was never erased: bits only clear";
    EXPECT_EQ(flash.bytes[2048], 0xA5) << "page 1 was erased";
    EXPECT_EQ(flash.bytes[4096], 0x00) << "page 2 untouched";
    libusb_close(h);
}

TEST_F(BootLoader, FaultsOnGetStatus) {
    UsbsimBootLoaderOptions options;
    options.pollMs = 1;
    int slot = plugBootLoader(options);
    libusb_device_handle* h = openBootLoader();
    // Makes GETSTATUS answer only 4 of its 6 bytes; -1 restores full replies.
    usbsimSetShortStatus(slot, 4);
    unsigned char reply[6];
    EXPECT_EQ(libusb_control_transfer(h, 0xA1, 3, 0, 0, reply, 6, 5000), 4);
    usbsimSetShortStatus(slot, -1);
    usbsimSetStaysBusy(slot, true);
    Status s = dnloadAndPoll(h, 0, {0x41});
    // With a 1 ms poll time, dnloadAndPoll gives up after 100 polls and returns the last busy
    // status.
    EXPECT_EQ(s.state, 4) << "still dfuDNBUSY after 100 polls";
    usbsimSetStaysBusy(slot, false);
    s = getStatus(h);
    EXPECT_EQ(s.state, 5);
    libusb_close(h);
}

TEST_F(BootLoader, WhatComesBackAfterManifestation) {
    struct Case {
        const char* name;
        UsbsimKind returnsAs;
        uint16_t product;
        int enumerations;
    } cases[] = {
        {"boot loader again", UsbsimKind::bootLoader, 0xDF11, 2},
        {"an FO tiller", UsbsimKind::tiller, 0x0103, 2},
        {"nothing", UsbsimKind::none, 0, 1},
    };
    // With the ticker stopped the clock moves only through advance, so manifestMs 10 and reenumMs
    // 100 can be hit to the millisecond.
    stopTicker();  // exact windows: only the test moves the clock; nothing here blocks
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        usbsimReset();
        UsbsimBootLoaderOptions options;
        options.returnsAs = c.returnsAs;
        options.returnsModel = UsbsimModel::fo;
        options.returnsVersion = "2.0.0.1";
        options.manifestMs = 10;
        options.reenumMs = 100;
        int slot = plugBootLoader(options);
        libusb_device_handle* h = openBootLoader();
        ASSERT_EQ(dnload(h, 0, {}), 0);
        EXPECT_EQ(getStatus(h).state, 7);
        EXPECT_EQ(getStatus(h).state, 7) << "still manifesting";
        advance(9);
        // At 9 ms the device is still manifesting, at 10 ms it is gone, and at 110 ms (10 + 100)
        // it returns as returnsAs, or not at all in the nothing case.
        EXPECT_EQ(usbsimDevice(slot).dfuState, 7);
        advance(1);
        EXPECT_EQ(usbsimDevice(slot).kind, UsbsimKind::none) << "between leaving and coming back";
        advance(99);
        EXPECT_EQ(usbsimDevice(slot).enumerations, 1);
        advance(1);
        UsbsimDeviceInfo info = usbsimDevice(slot);
        EXPECT_EQ(info.productId, c.product);
        EXPECT_EQ(info.enumerations, c.enumerations);
        libusb_close(h);
    }
}

TEST_F(BootLoader, ResetDuringManifestationEndsIt) {
    UsbsimBootLoaderOptions options;
    options.manifestMs = 100000;
    int slot = plugBootLoader(options);
    libusb_device_handle* h = openBootLoader();
    ASSERT_EQ(dnload(h, 0, {}), 0);
    ASSERT_EQ(getStatus(h).state, 7);
    // Resetting during manifestation cuts it short: the handle loses its device and the device
    // enumerates a second time.
    EXPECT_EQ(libusb_reset_device(h), LIBUSB_ERROR_NOT_FOUND);
    EXPECT_EQ(usbsimDevice(slot).enumerations, 2);
    libusb_close(h);
}

class SlowBootLoader : public Usbsim {};

// An erase that outlasts the poll time the device reports, in each way a
// boot loader may treat requests meanwhile.
TEST_F(SlowBootLoader, EraseTimeAndBusyBehaviourFollowTheScenario) {
    struct Case {
        const char* busy;
        int statusAt50ms;  // result of DFU_GETSTATUS 50 ms into a 100 ms erase
        int stateAt50ms;   // the device's state then
    } cases[] = {{"answer", 6, 4}, {"stall", LIBUSB_ERROR_PIPE, 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.busy);
        usbsimReset();
        std::string error;
        ASSERT_TRUE(usbsimLoadScenario(std::string("bootloader poll_ms=5 erase_ms=100 busy=") + c.busy + "\n", &error))
            << error;
        libusb_device_handle* h = openBootLoader();
        ASSERT_NE(h, nullptr);
        ASSERT_EQ(dnload(h, 0, {0x41}), 1);
        Status s = getStatus(h);
        EXPECT_EQ(s.state, 4);
        EXPECT_EQ(s.pollMs, 5u) << "the reported poll time, not the erase time";
        advance(50);
        s = getStatus(h);
        EXPECT_EQ(s.result, c.statusAt50ms);
        if (s.result == 6) {
            EXPECT_EQ(s.state, c.stateAt50ms);
        }
        // Slot 1 is the device the scenario plugged.
        EXPECT_EQ(usbsimDevice(1).dfuState, c.stateAt50ms) << "still erasing, not in dfuERROR";
        advance(50);
        s = getStatus(h);
        EXPECT_EQ(s.state, 5) << "done after the erase time";
        libusb_close(h);
    }
}

TEST_F(SlowBootLoader, AHoldingBootLoaderAnswersTheStatusWhenTheEraseIsDone) {
    std::string error;
    ASSERT_TRUE(usbsimLoadScenario("bootloader poll_ms=5 erase_ms=300\n", &error)) << error;
    libusb_device_handle* h = openBootLoader();
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(dnload(h, 0, {0x41}), 1);
    EXPECT_EQ(getStatus(h).state, 4);
    SteadyTime start = clockNow();
    // The ticker runs only around the blocking request, which is held until the 300 ms erase ends
    // rather than answered after the 5 ms poll time.
    startTicker();
    Status s = getStatus(h);
    stopTicker();
    EXPECT_EQ(s.state, 5);
    EXPECT_GE(clockNow() - start, std::chrono::milliseconds(300));
    libusb_close(h);
}

TEST_F(SlowBootLoader, AfterWriteStateReplacesDnloadIdle) {
    std::string error;
    // after_write_state=2 makes a finished write report dfuIDLE (2) instead of dfuDNLOAD-IDLE.
    ASSERT_TRUE(usbsimLoadScenario("bootloader after_write_state=2\n", &error)) << error;
    libusb_device_handle* h = openBootLoader();
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(dnload(h, 2, pattern(16, 1)), 16);
    EXPECT_EQ(getStatus(h).state, 4);
    advance(5);
    EXPECT_EQ(getStatus(h).state, 2);
    libusb_close(h);
}
