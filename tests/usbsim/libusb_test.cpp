// The tiller through libusb: listing, descriptors, Linux claim rules against
// the kernel's HID driver, transfers, stalls, time-outs and unplugs.
#include "tests/usbsim/usbsim_fixture.h"

#include <cstring>

using LibusbTiller = Usbsim;

namespace {

// Members initialise in declaration order, so list is null before libusb_get_device_list fills it;
// count is negative on error. The destructor frees the list and drops one reference from each
// device.
struct DeviceList {
    libusb_device** list = nullptr;
    ssize_t count = libusb_get_device_list(nullptr, &list);
    ~DeviceList() { libusb_free_device_list(list, 1); }
};

// On failure this returns the libusb error name instead of text, so tests can compare a stall as
// the string "LIBUSB_ERROR_PIPE".
std::string ascii(libusb_device_handle* h, uint8_t index) {
    unsigned char text[256] = {};
    int n = libusb_get_string_descriptor_ascii(h, index, text, sizeof text);
    return n < 0 ? libusb_error_name(n) : std::string(reinterpret_cast<char*>(text), size_t(n));
}

// The report is copied because the transfer takes a writable buffer. The result is a negative
// libusb error, or the bytes moved (33 for a whole report), with a 1000 ms timeout.
int send(libusb_device_handle* h, const std::vector<unsigned char>& report, unsigned char endpoint = 0x01) {
    std::vector<unsigned char> copy = report;
    int moved = 0;
    int result = libusb_interrupt_transfer(h, endpoint, copy.data(), int(copy.size()), &moved, 1000);
    return result ? result : moved;
}

}  // namespace

// The plug order is FO, CPT, boot loader, and the list is newest first: boot loader, CPT, FO. All
// sit on bus 1 with one configuration each.
TEST_F(LibusbTiller, ListsDevicesNewestFirstWithDescriptors) {
    UsbsimTillerOptions fo;
    fo.model = UsbsimModel::fo;
    plugTiller(fo);
    plugTiller();
    plugBootLoader();
    DeviceList devices;
    ASSERT_EQ(devices.count, 3);
    uint16_t expected[][2] = {{0x0483, 0xDF11}, {0x99DB, 0x0102}, {0x99DB, 0x0103}};
    for (int i = 0; i < 3; ++i) {
        libusb_device_descriptor d;
        ASSERT_EQ(libusb_get_device_descriptor(devices.list[i], &d), 0);
        EXPECT_EQ(d.idVendor, expected[i][0]);
        EXPECT_EQ(d.idProduct, expected[i][1]);
        EXPECT_EQ(d.bNumConfigurations, 1);
        EXPECT_EQ(libusb_get_bus_number(devices.list[i]), 1);
    }
    EXPECT_NE(libusb_get_device_address(devices.list[0]), libusb_get_device_address(devices.list[1]));
    // The first list still holds its references, so a second listing must return the same device
    // object.
    DeviceList again;
    EXPECT_EQ(again.list[0], devices.list[0]) << "one object per device while it is referenced";
}

// Endpoint 0x81 is IN and 0x01/0x02 are OUT, per interface. Class 3 is HID, and the moved OUT
// endpoint sits alone on a class 0xFF interface 1. Every endpoint must be interrupt type (the low
// two bits of bmAttributes).
TEST_F(LibusbTiller, ConfigurationVariants) {
    struct Case {
        const char* name;
        bool noOut, outLater;
        std::vector<std::vector<uint8_t>> endpoints;  // per interface
        std::vector<uint8_t> classes;
    } cases[] = {
        {"standard", false, false, {{0x81, 0x01}}, {3}},
        {"no OUT endpoint", true, false, {{0x81}}, {3}},
        {"OUT on a later interface", false, true, {{0x81}, {0x02}}, {3, 0xFF}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        usbsimReset();
        UsbsimTillerOptions options;
        options.noOutEndpoint = c.noOut;
        options.outOnLaterInterface = c.outLater;
        plugTiller(options);
        DeviceList devices;
        ASSERT_EQ(devices.count, 1);
        libusb_config_descriptor* config = nullptr;
        ASSERT_EQ(libusb_get_active_config_descriptor(devices.list[0], &config), 0);
        ASSERT_EQ(config->bNumInterfaces, c.endpoints.size());
        EXPECT_EQ(config->bConfigurationValue, 1);
        for (size_t i = 0; i < c.endpoints.size(); ++i) {
            const libusb_interface_descriptor& alt = config->interface[i].altsetting[0];
            EXPECT_EQ(alt.bInterfaceNumber, i);
            EXPECT_EQ(alt.bInterfaceClass, c.classes[i]);
            ASSERT_EQ(alt.bNumEndpoints, c.endpoints[i].size());
            for (size_t e = 0; e < c.endpoints[i].size(); ++e) {
                EXPECT_EQ(alt.endpoint[e].bEndpointAddress, c.endpoints[i][e]);
                EXPECT_EQ(alt.endpoint[e].bmAttributes & 3, LIBUSB_TRANSFER_TYPE_INTERRUPT);
            }
        }
        EXPECT_EQ(config->interface[0].altsetting[0].extra_length, 9) << "the HID descriptor";
        libusb_free_config_descriptor(config);
    }
}

// The product and serial strings are read through the indices in the device descriptor, not fixed
// numbers.
TEST_F(LibusbTiller, StringDescriptors) {
    UsbsimTillerOptions options;
    options.model = UsbsimModel::fo;
    options.serial = "ABC123";
    plugTiller(options);
    libusb_device_handle* h = open(0x99DB, 0x0103);
    ASSERT_NE(h, nullptr);
    libusb_device_descriptor d;
    libusb_get_device_descriptor(libusb_get_device(h), &d);
    EXPECT_EQ(ascii(h, d.iProduct), "VOKA Steering Tiller FO");
    EXPECT_EQ(ascii(h, d.iSerialNumber), "ABC123");
    EXPECT_EQ(ascii(h, 9), "LIBUSB_ERROR_PIPE") << "a string the device does not have stalls";
    libusb_close(h);
}

// The kernel HID driver is bound at first, so claiming and set_configuration are busy. Auto-detach
// lets a's claim unbind the driver, and claiming again on the same handle is allowed. b stays busy
// even with auto-detach, because a holds the interface. Interface 1 does not exist. Only the
// holder can release, and releasing re-binds the driver.
TEST_F(LibusbTiller, ClaimRulesAgainstTheKernelDriverAndOtherHandles) {
    plugTiller();
    libusb_device_handle* a = open(0x99DB, 0x0102);
    libusb_device_handle* b = open(0x99DB, 0x0102);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(libusb_kernel_driver_active(a, 0), 1);
    EXPECT_EQ(libusb_claim_interface(a, 0), LIBUSB_ERROR_BUSY) << "the HID driver holds it";
    EXPECT_EQ(libusb_set_configuration(a, 1), LIBUSB_ERROR_BUSY);
    libusb_set_auto_detach_kernel_driver(a, 1);
    EXPECT_EQ(libusb_claim_interface(a, 0), 0);
    EXPECT_EQ(libusb_claim_interface(a, 0), 0) << "claiming again is fine";
    EXPECT_EQ(libusb_claim_interface(b, 0), LIBUSB_ERROR_BUSY);
    libusb_set_auto_detach_kernel_driver(b, 1);
    EXPECT_EQ(libusb_claim_interface(b, 0), LIBUSB_ERROR_BUSY);
    EXPECT_EQ(libusb_claim_interface(a, 1), LIBUSB_ERROR_NOT_FOUND);
    EXPECT_EQ(libusb_set_configuration(a, 1), LIBUSB_ERROR_BUSY) << "also while we hold it";
    EXPECT_EQ(libusb_release_interface(b, 0), LIBUSB_ERROR_NOT_FOUND);
    EXPECT_EQ(libusb_release_interface(a, 0), 0);
    EXPECT_EQ(libusb_kernel_driver_active(a, 0), 1) << "auto-detach gives the driver back";
    libusb_close(a);
    libusb_close(b);
}

// Claiming unbinds the HID driver, so the hidraw node goes away: the open hidapi handle fails its
// read and enumeration finds nothing. After release and close the node returns and is listed
// again.
TEST_F(LibusbTiller, ClaimTakesTheHidrawNodeAway) {
    int slot = plugTiller();
    hid_device* hid = hid_open(0x99DB, 0x0102, nullptr);
    ASSERT_NE(hid, nullptr);
    libusb_device_handle* h = open(0x99DB, 0x0102);
    libusb_set_auto_detach_kernel_driver(h, 1);
    ASSERT_EQ(libusb_claim_interface(h, 0), 0);
    unsigned char buffer[64];
    EXPECT_EQ(hid_read_timeout(hid, buffer, sizeof buffer, 0), -1);
    EXPECT_EQ(hid_enumerate(0x99DB, 0x0102), nullptr);
    EXPECT_EQ(send(h, command("SetB:033")), 33);
    EXPECT_EQ(usbsimBacklight(slot), 33);
    libusb_release_interface(h, 0);
    libusb_close(h);
    hid_close(hid);
    hid_device_info* list = hid_enumerate(0x99DB, 0x0102);
    EXPECT_NE(list, nullptr);
    hid_free_enumeration(list);
}

// While the driver is bound, an unclaimed transfer fails with an I/O error. After the detach, a's
// transfer claims the interface for a, which locks b out of both claiming and transferring. A
// nonexistent endpoint also fails, so only SetB:011 reaches the device.
TEST_F(LibusbTiller, TransfersNeedTheInterface) {
    int slot = plugTiller();
    libusb_device_handle* a = open(0x99DB, 0x0102);
    libusb_device_handle* b = open(0x99DB, 0x0102);
    EXPECT_EQ(send(a, command("SetB:010")), LIBUSB_ERROR_IO) << "the HID driver holds the interface";
    ASSERT_EQ(libusb_detach_kernel_driver(a, 0), 0);
    EXPECT_EQ(send(a, command("SetB:011")), 33) << "a free interface is taken by the handle that uses it";
    EXPECT_EQ(libusb_claim_interface(b, 0), LIBUSB_ERROR_BUSY);
    EXPECT_EQ(send(b, command("SetB:012")), LIBUSB_ERROR_IO);
    EXPECT_EQ(send(a, command("SetB:013"), 0x05), LIBUSB_ERROR_IO) << "no such endpoint";
    EXPECT_EQ(usbsimCommandTexts(slot), (std::vector<std::string>{"SetB:011"}));
    libusb_close(a);
    libusb_close(b);
}

// With no version delay and status reports off, the reply is the only thing on IN endpoint 0x81
// and is already waiting, so a 1 ms timeout is enough. It reads ID 2, then 1, 2, 0, 7.
TEST_F(LibusbTiller, VersionAndStatusByInterruptTransfers) {
    UsbsimTillerOptions options;
    options.version = "1.2.0.7";
    options.statusHz = 0;
    int slot = plugTiller(options);
    libusb_device_handle* h = open(0x99DB, 0x0102);
    libusb_set_auto_detach_kernel_driver(h, 1);
    ASSERT_EQ(libusb_claim_interface(h, 0), 0);
    EXPECT_EQ(send(h, command("FirmwareVersionRequest")), 33);
    unsigned char buffer[33] = {};
    int moved = 0;
    ASSERT_EQ(libusb_interrupt_transfer(h, 0x81, buffer, 33, &moved, 1), 0);
    EXPECT_EQ(moved, 33);
    EXPECT_EQ(std::vector<unsigned char>(buffer, buffer + 5), (std::vector<unsigned char>{2, 1, 2, 0, 7}));
    ASSERT_EQ(usbsimCommands(slot).size(), 1u);
    EXPECT_EQ(usbsimCommands(slot)[0].endpoint, 0x01);
    unsigned char small[8];
    EXPECT_EQ(send(h, command("FirmwareVersionRequest")), 33);
    // The 33-byte reply does not fit an 8-byte buffer, which gives an overflow, not a truncated
    // read.
    EXPECT_EQ(libusb_interrupt_transfer(h, 0x81, small, 8, &moved, 1), LIBUSB_ERROR_OVERFLOW);
    libusb_close(h);
}

// Request 9 on a class interface request (0x21) is SET_REPORT. The high byte of wValue is the
// report type: 3 is accepted and applies the command, while 1 (Input) stalls. Vendor requests
// stall too, and GET_DESCRIPTOR for type 0x22 returns the report descriptor.
TEST_F(LibusbTiller, HidClassRequestsBySetReport) {
    UsbsimTillerOptions options;
    options.noOutEndpoint = true;
    int slot = plugTiller(options);
    libusb_device_handle* h = open(0x99DB, 0x0102);
    libusb_set_auto_detach_kernel_driver(h, 1);
    ASSERT_EQ(libusb_claim_interface(h, 0), 0);
    auto report = command("SetB:044");
    EXPECT_EQ(libusb_control_transfer(h, 0x21, 9, 0x0300, 0, report.data(), 33, 1000), 33);
    EXPECT_EQ(usbsimBacklight(slot), 44);
    unsigned char buffer[64];
    EXPECT_EQ(libusb_control_transfer(h, 0x21, 9, 0x0100, 0, report.data(), 33, 1000), LIBUSB_ERROR_PIPE)
        << "input reports cannot be set";
    EXPECT_EQ(libusb_control_transfer(h, 0xC0, 0x55, 0, 0, buffer, 8, 1000), LIBUSB_ERROR_PIPE) << "vendor request";
    EXPECT_GT(libusb_control_transfer(h, 0x81, 6, 0x2200, 0, buffer, sizeof buffer, 1000), 0) << "report descriptor";
    libusb_close(h);
}

// With status reports off, nothing ever arrives. The read must wait the whole 2000 ms, and it sets
// moved to 0, which is why moved starts at -1.
TEST_F(LibusbTiller, ReadWithNothingToDeliverWaitsOutItsTimeOut) {
    startTicker();
    UsbsimTillerOptions options;
    options.statusHz = 0;
    plugTiller(options);
    libusb_device_handle* h = open(0x99DB, 0x0102);
    libusb_set_auto_detach_kernel_driver(h, 1);
    ASSERT_EQ(libusb_claim_interface(h, 0), 0);
    unsigned char buffer[33];
    int moved = -1;
    SteadyTime start = clockNow();
    EXPECT_EQ(libusb_interrupt_transfer(h, 0x81, buffer, 33, &moved, 2000), LIBUSB_ERROR_TIMEOUT);
    EXPECT_GE(clockNow() - start, std::chrono::milliseconds(2000));
    EXPECT_EQ(moved, 0);
    libusb_close(h);
}

// The unplug is due 300 ms into a read with a 10 s timeout. That read ends with an I/O error, and
// every later call on the handle reports no device. Only the cached device descriptor still reads.
// A replug into the same slot makes the tiller openable again.
TEST_F(LibusbTiller, UnplugMidTransferAndEveryCallAfter) {
    startTicker();
    UsbsimTillerOptions options;
    options.statusHz = 0;
    int slot = plugTiller(options);
    libusb_device_handle* h = open(0x99DB, 0x0102);
    libusb_set_auto_detach_kernel_driver(h, 1);
    ASSERT_EQ(libusb_claim_interface(h, 0), 0);
    usbsimUnplugAt(slot, clockNow() + std::chrono::milliseconds(300));
    unsigned char buffer[33];
    int moved = 0;
    SteadyTime start = clockNow();
    // The host controller ends the transfer in flight with an error; later calls find no device.
    EXPECT_EQ(libusb_interrupt_transfer(h, 0x81, buffer, 33, &moved, 10000), LIBUSB_ERROR_IO);
    EXPECT_GE(clockNow() - start, std::chrono::milliseconds(300)) << "the read was waiting when the device left";
    EXPECT_EQ(send(h, command("SetB:001")), LIBUSB_ERROR_NO_DEVICE);
    EXPECT_EQ(libusb_control_transfer(h, 0x80, 6, 0x0100, 0, buffer, 18, 100), LIBUSB_ERROR_NO_DEVICE);
    EXPECT_EQ(libusb_claim_interface(h, 0), LIBUSB_ERROR_NO_DEVICE);
    EXPECT_EQ(libusb_release_interface(h, 0), LIBUSB_ERROR_NO_DEVICE);
    EXPECT_EQ(libusb_set_configuration(h, 1), LIBUSB_ERROR_NO_DEVICE);
    libusb_device_descriptor d;
    EXPECT_EQ(libusb_get_device_descriptor(libusb_get_device(h), &d), 0) << "descriptors stay cached";
    libusb_device_handle* again = nullptr;
    EXPECT_EQ(libusb_open(libusb_get_device(h), &again), LIBUSB_ERROR_NO_DEVICE);
    EXPECT_EQ(open(0x99DB, 0x0102), nullptr);
    libusb_close(h);
    usbsimReplug(slot);
    h = open(0x99DB, 0x0102);
    EXPECT_NE(h, nullptr) << "plugged back in";
    libusb_close(h);
}

// The driver is detached so that the sends claim the interface themselves. The unplug fires on the
// third call: the first two succeed and are logged, and the third finds no device and leaves the
// slot empty.
TEST_F(LibusbTiller, UnplugAtTheNthCall) {
    int slot = plugTiller();
    libusb_device_handle* h = open(0x99DB, 0x0102);
    libusb_detach_kernel_driver(h, 0);
    usbsimUnplugAtCall(slot, 3);
    EXPECT_EQ(send(h, command("SetB:001")), 33);
    EXPECT_EQ(send(h, command("SetB:002")), 33);
    EXPECT_EQ(send(h, command("SetB:003")), LIBUSB_ERROR_NO_DEVICE);
    EXPECT_EQ(usbsimDevice(slot).kind, UsbsimKind::none);
    EXPECT_EQ(usbsimCommandTexts(slot), (std::vector<std::string>{"SetB:001", "SetB:002"}));
    libusb_close(h);
}

// Each injected error is returned once by the next transfer, and none of them is logged. A TIMEOUT
// takes at least send's 1000 ms timeout, which is measurable because the ticker runs.
TEST_F(LibusbTiller, InjectedFailures) {
    startTicker();
    int slot = plugTiller();
    libusb_device_handle* h = open(0x99DB, 0x0102);
    libusb_detach_kernel_driver(h, 0);
    for (int error : {LIBUSB_ERROR_PIPE, LIBUSB_ERROR_TIMEOUT, LIBUSB_ERROR_IO}) {
        usbsimFailNextTransfer(slot, error);
        SteadyTime start = clockNow();
        EXPECT_EQ(send(h, command("SetB:001")), error);
        if (error == LIBUSB_ERROR_TIMEOUT) {
            EXPECT_GE(clockNow() - start, std::chrono::milliseconds(1000));
        }
    }
    EXPECT_EQ(send(h, command("SetB:002")), 33);
    EXPECT_EQ(usbsimCommandTexts(slot), (std::vector<std::string>{"SetB:002"}));
    libusb_close(h);
}

// Two tillers are plugged, and the first is made unreadable.
TEST_F(LibusbTiller, DeviceWhoseDescriptorCannotBeRead) {
    int bad = plugTiller();
    plugTiller();
    usbsimSetDescriptorFails(bad, true);
    // libusb reads descriptors while it enumerates: the device is left out of the list.
    DeviceList devices;
    ASSERT_EQ(devices.count, 1);
    libusb_device_descriptor d;
    EXPECT_EQ(libusb_get_device_descriptor(devices.list[0], &d), 0);
    libusb_device_handle* h = open(0x99DB, 0x0102);
    ASSERT_NE(h, nullptr);
    // Opening by IDs skips the unreadable device and yields the same object the list holds.
    EXPECT_EQ(libusb_get_device(h), devices.list[0]) << "the readable one is opened";
    libusb_close(h);
}

// The trace is cleared after setup, so only the two transfers are in it: the interrupt write with
// its command text, and a stalled vendor control request.
TEST_F(LibusbTiller, TraceRecordsTransfersWithCommandText) {
    plugTiller();
    libusb_device_handle* h = open(0x99DB, 0x0102);
    libusb_detach_kernel_driver(h, 0);
    usbsimClearTrace();
    send(h, command("SetB:007"));
    unsigned char buffer[8];
    libusb_control_transfer(h, 0xC0, 1, 0, 0, buffer, 8, 100);
    std::vector<std::string> trace = usbsimTrace();
    ASSERT_EQ(trace.size(), 2u);
    EXPECT_NE(trace[0].find("dev1 99db:0102 intr ep=0x01 len=33 -> 33 \"SetB:007\""), std::string::npos) << trace[0];
    EXPECT_NE(trace[1].find("ctrl c0 01 0000 0000 len=8 -> LIBUSB_ERROR_PIPE"), std::string::npos) << trace[1];
    libusb_close(h);
}

// The reset detaches the old handle from the bus. The new device in the slot has failing
// descriptors, yet the old handle's cached descriptor still reads. Calls through the old handle
// report no device, and none reach the new tiller's command log.
TEST_F(LibusbTiller, ResetCutsOffOldHandles) {
    plugTiller();
    libusb_device_handle* old = open(0x99DB, 0x0102);
    ASSERT_NE(old, nullptr);
    usbsimReset();
    int slot = plugTiller();
    usbsimSetDescriptorFails(slot, true);
    libusb_device_descriptor d;
    EXPECT_EQ(libusb_get_device_descriptor(libusb_get_device(old), &d), 0) << "a fault of the new device is not the old one's";
    EXPECT_EQ(libusb_detach_kernel_driver(old, 0), LIBUSB_ERROR_NO_DEVICE);
    EXPECT_EQ(send(old, command("SetB:001")), LIBUSB_ERROR_NO_DEVICE);
    EXPECT_TRUE(usbsimCommands(slot).empty());
    libusb_close(old);
}
