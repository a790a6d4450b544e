// What the libusb and hidapi calls themselves do with the devices, pinned on
// both stacks: where the fake API and the real libraries used to differ.
#include "testing/clock/test_clock.h"
#include "testing/usbsim/usbsim.h"
#include "tests/scenarios/stack.h"

#include <hidapi/hidapi.h>
#include <libusb-1.0/libusb.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

class UsbStackScenario : public ::testing::Test {
protected:
    void SetUp() override {
        stackReset();
        ASSERT_EQ(libusb_init(&context), 0);
        ASSERT_EQ(hid_init(), 0);
    }
    void TearDown() override {
        if (hid) hid_close(hid);
        if (handle) libusb_close(handle);
        libusb_exit(context);
        stackReset();
    }
    int plugTiller(const std::string& serial, uint32_t statusHz = 0) {
        UsbsimTillerOptions options;
        options.serial = serial;
        options.statusHz = statusHz;
        int slot = usbsimPlugTiller(options);
        stackSettle();
        return slot;
    }
    // Ports of the listed devices, in libusb's order.
    std::vector<int> libusbPorts() {
        libusb_device** list = nullptr;
        ssize_t count = libusb_get_device_list(context, &list);
        std::vector<int> ports;
        for (ssize_t i = 0; i < count; ++i) ports.push_back(libusb_get_port_number(list[i]));
        libusb_free_device_list(list, 1);
        return ports;
    }
    std::vector<std::wstring> hidSerials() {
        std::vector<std::wstring> serials;
        hid_device_info* devices = hid_enumerate(0x99DB, 0x0102);
        for (hid_device_info* d = devices; d; d = d->next) serials.push_back(d->serial_number ? d->serial_number : L"");
        hid_free_enumeration(devices);
        return serials;
    }
    std::string hidErrorText() {
        const wchar_t* text = hid_error(hid);
        return text ? std::string(text, text + wcslen(text)) : std::string();
    }
    libusb_context* context = nullptr;
    libusb_device_handle* handle = nullptr;
    hid_device* hid = nullptr;
    ClockScope clockScope;
};

TEST_F(UsbStackScenario, LibusbListsNewestFirstAndHidapiInBusOrder) {
    int first = plugTiller("TA");
    int second = plugTiller("TB");
    EXPECT_EQ(libusbPorts(), (std::vector<int>{second, first})) << stackName();
    EXPECT_EQ(hidSerials(), (std::vector<std::wstring>{L"TA", L"TB"})) << stackName();
}

TEST_F(UsbStackScenario, UnreadableDescriptorsKeepADeviceOffLibusbsList) {
    UsbsimTillerOptions broken;
    broken.statusHz = 0;
    int slot = usbsimPlugTiller(broken);
    usbsimSetDescriptorFails(slot, true);
    usbsimPlugBootLoader({});
    stackSettle();
    libusb_device** list = nullptr;
    ssize_t count = libusb_get_device_list(context, &list);
    ASSERT_EQ(count, 1) << stackName();
    libusb_device_descriptor descriptor{};
    EXPECT_EQ(libusb_get_device_descriptor(list[0], &descriptor), 0);
    EXPECT_EQ(descriptor.idProduct, 0xDF11);
    libusb_free_device_list(list, 1);
}

TEST_F(UsbStackScenario, UnplugShowsAsAHangUpBeforeQueuedReports) {
    int slot = plugTiller("TA", 100);
    hid = hid_open(0x99DB, 0x0102, nullptr);
    ASSERT_NE(hid, nullptr) << stackName();
    uint8_t report[64];
    int length = 0;
    stackRun([&] { length = hid_read_timeout(hid, report, sizeof report, 1000); });
    ASSERT_GT(length, 0);
    stackPass(50ms);  // reports queue up unread
    usbsimUnplug(slot);
    stackSettle();
    stackRun([&] { length = hid_read_timeout(hid, report, sizeof report, 100); });
    EXPECT_EQ(length, -1) << stackName();
    EXPECT_EQ(hidErrorText(), "hid_read_timeout: unexpected poll error (device disconnected)");
    const uint8_t command[33] = {3, 'X'};
    EXPECT_EQ(hid_write(hid, command, sizeof command), -1);
    EXPECT_EQ(hidErrorText(), "No such device");
}

TEST_F(UsbStackScenario, UndeclaredReportIdsNeverReachHidraw) {
    int slot = plugTiller("TA");
    hid = hid_open(0x99DB, 0x0102, nullptr);
    ASSERT_NE(hid, nullptr);
    std::vector<uint8_t> undeclared(33, 0x55), declared(33, 0x11);
    undeclared[0] = 0x04;
    declared[0] = 0x01;
    usbsimQueueInputReport(slot, undeclared);
    usbsimQueueInputReport(slot, declared);
    uint8_t report[64] = {};
    int length = 0;
    stackRun([&] { length = hid_read_timeout(hid, report, sizeof report, 1000); });
    ASSERT_EQ(length, 33) << stackName();
    EXPECT_EQ(report[0], 0x01);
}

TEST_F(UsbStackScenario, HidrawKeepsSixtyThreeReportsAndDropsTheRest) {
    int slot = plugTiller("TA");
    hid = hid_open(0x99DB, 0x0102, nullptr);
    ASSERT_NE(hid, nullptr);
    for (int i = 0; i < 100; ++i) {
        std::vector<uint8_t> report(33, uint8_t(i));
        report[0] = 0x01;
        usbsimQueueInputReport(slot, report);
    }
    stackPass(20ms);
    stackSettle();
    std::vector<int> seen;
    uint8_t report[64];
    while (hid_read_timeout(hid, report, sizeof report, 0) == 33) seen.push_back(report[1]);
    ASSERT_EQ(seen.size(), 63u) << stackName();
    EXPECT_EQ(seen.front(), 0);
    EXPECT_EQ(seen.back(), 62) << "the newest ones are dropped";
}

TEST_F(UsbStackScenario, ReleaseGivesTheInterfaceBackToTheKernelWhenAutoDetachIsOn) {
    plugTiller("TA");
    handle = libusb_open_device_with_vid_pid(context, 0x99DB, 0x0102);
    ASSERT_NE(handle, nullptr) << stackName();
    ASSERT_EQ(libusb_detach_kernel_driver(handle, 0), 0);
    stackSettle();
    EXPECT_TRUE(hidSerials().empty());
    // The driver was detached by hand, not by the claim: the release still re-attaches it.
    ASSERT_EQ(libusb_set_auto_detach_kernel_driver(handle, 1), 0);
    ASSERT_EQ(libusb_claim_interface(handle, 0), 0);
    ASSERT_EQ(libusb_release_interface(handle, 0), 0);
    stackSettle();
    EXPECT_EQ(hidSerials(), (std::vector<std::wstring>{L"TA"})) << stackName();
    EXPECT_EQ(libusb_kernel_driver_active(handle, 0), 1);
}

TEST_F(UsbStackScenario, StringDescriptorsAskForTheLanguageTableFirst) {
    plugTiller("TA");
    handle = libusb_open_device_with_vid_pid(context, 0x99DB, 0x0102);
    ASSERT_NE(handle, nullptr);
    usbsimClearTrace();
    unsigned char text[64] = {};
    ASSERT_EQ(libusb_get_string_descriptor_ascii(handle, 3, text, sizeof text), 2) << stackName();
    EXPECT_STREQ(reinterpret_cast<char*>(text), "TA");
    std::vector<std::string> targets;
    for (const std::string& line : usbsimTrace()) targets.push_back(line.substr(line.find(" ctrl ") + 1));
    EXPECT_EQ(targets, (std::vector<std::string>{"ctrl 80 06 0300 0000 len=4 -> 4", "ctrl 80 06 0303 0409 len=255 -> 6"}))
        << stackName();
}

TEST_F(UsbStackScenario, DeviceLeavingDuringATransferEndsItWithAnIoError) {
    UsbsimBootLoaderOptions options;
    options.pollMs = 60000;  // a mass erase keeps it busy far longer than the test runs
    int slot = usbsimPlugBootLoader(options);
    stackSettle();
    handle = libusb_open_device_with_vid_pid(context, 0x0483, 0xDF11);
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(libusb_claim_interface(handle, 0), 0);
    unsigned char erase[1] = {0x41};
    ASSERT_EQ(libusb_control_transfer(handle, 0x21, 1, 0, 0, erase, 1, 1000), 1);
    unsigned char status[6] = {};
    ASSERT_EQ(libusb_control_transfer(handle, 0xA1, 3, 0, 0, status, 6, 1000), 6);  // starts the erase
    // The device leaves once the next status request is held by the busy device.
    std::atomic<int> result{0};
    std::atomic<bool> held{false};
    stackRun([&] {
        std::thread transfer([&] { result = libusb_control_transfer(handle, 0xA1, 3, 0, 0, status, 6, 120000); });
        held = eventually([&] { return usbsimHeldTransfers(slot) > 0; });
        usbsimUnplug(slot);
        transfer.join();
    });
    ASSERT_TRUE(held.load()) << stackName() << ": the status request was never held";
    EXPECT_EQ(result.load(), LIBUSB_ERROR_IO) << stackName() << " " << libusb_error_name(result.load());
    stackSettle();
    EXPECT_EQ(libusb_control_transfer(handle, 0xA1, 3, 0, 0, status, 6, 1000), LIBUSB_ERROR_NO_DEVICE);
}

// DfuSe over libusb: page erases, the address, the blocks with their status
// polls, then the zero-length download that leaves; a tiller comes back.
TEST_F(UsbStackScenario, DfuSeDownloadFillsTheFlashAndTheTillerComesBack) {
    UsbsimBootLoaderOptions options;
    options.returnsAs = UsbsimKind::tiller;
    options.returnsVersion = "1.3.0.0";
    int slot = usbsimPlugBootLoader(options);
    stackSettle();
    handle = libusb_open_device_with_vid_pid(context, 0x0483, 0xDF11);
    ASSERT_NE(handle, nullptr) << stackName();
    ASSERT_EQ(libusb_claim_interface(handle, 0), 0);
    std::vector<unsigned char> image(5000);
    for (size_t i = 0; i < image.size(); ++i) image[i] = (unsigned char)(i * 13 + 1);
    auto request = [&](uint16_t block, unsigned char* data, uint16_t length) {
        return libusb_control_transfer(handle, 0x21, 1, block, 0, data, length, 2000);
    };
    // Polls GETSTATUS until the device is idle again; its state, or -1.
    auto settled = [&] {
        unsigned char status[6] = {};
        for (int i = 0; i < 1000; ++i) {
            if (libusb_control_transfer(handle, 0xA1, 3, 0, 0, status, 6, 2000) != 6) return -1;
            if (status[4] != 4) return int(status[4]);  // past dfuDNBUSY
        }
        return -1;
    };
    bool written = true;
    int leaveState = -1;
    stackRun([&] {
        for (uint32_t page = 0; page < 3 && written; ++page) {
            uint32_t at = 0x08000000 + page * 2048;
            unsigned char erase[5] = {0x41, (unsigned char)at, (unsigned char)(at >> 8), (unsigned char)(at >> 16),
                                      (unsigned char)(at >> 24)};
            written = request(0, erase, 5) == 5 && settled() == 5;
        }
        unsigned char address[5] = {0x21, 0x00, 0x00, 0x00, 0x08};
        written = written && request(0, address, 5) == 5 && settled() == 5;
        for (uint16_t n = 0; n * 2048 < image.size() && written; ++n) {
            uint16_t length = uint16_t(std::min<size_t>(2048, image.size() - n * 2048));
            written = request(uint16_t(n + 2), &image[n * 2048], length) == length && settled() == 5;
        }
        if (written && request(2, nullptr, 0) == 0) leaveState = settled();
    });
    ASSERT_TRUE(written) << stackName();
    EXPECT_EQ(leaveState, 7) << "dfuMANIFEST";
    UsbsimFlash flash = usbsimFlash(slot);
    ASSERT_GE(flash.bytes.size(), image.size());
    EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.bytes.begin()));
    EXPECT_TRUE(stackWaitUntil([&] { return usbsimDevice(slot).kind == UsbsimKind::tiller; }, 1s));
    stackSettle();
    EXPECT_TRUE(stackWaitUntil([&] { return hidSerials().size() == 1; }, 1s)) << "the tiller is back on hidraw";
}

TEST_F(UsbStackScenario, WithoutAUsbFileSystemLibusbStartsAndFindsNothing) {
    plugTiller("TA");
    usbsimSetUsbUnavailable(true);
    stackSettle();
    libusb_context* bare = nullptr;
    ASSERT_EQ(libusb_init(&bare), 0) << stackName();
    libusb_device** list = nullptr;
    EXPECT_EQ(libusb_get_device_list(bare, &list), 0);
    libusb_free_device_list(list, 1);
    libusb_exit(bare);
}

}  // namespace
