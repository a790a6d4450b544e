#include "device/usb_session.h"

#include <hidapi/hidapi.h>
#include <libusb-1.0/libusb.h>

#include <cstdio>

std::atomic<bool> usbReady{false};

bool startUsb() {
    if (usbReady.load()) return true;
    // hidapi starts itself on first use, but not safely from two threads at once.
    if (hid_init() != 0) {
        std::fputs("hidapi could not be started: the tiller will not be opened.\n", stderr);
        std::fflush(stderr);
    }
    int result = libusb_init(nullptr);
    if (result != LIBUSB_SUCCESS) {
        std::fprintf(stderr, "USB is not available (libusb_init: %s): no devices will be found.\n",
                     libusb_error_name(result));
        std::fflush(stderr);
        return false;
    }
    usbReady.store(true);
    return true;
}

void stopUsb() {
    if (usbReady.exchange(false)) libusb_exit(nullptr);
    hid_exit();
}

void forEachUsbDevice(const std::function<void(libusb_device*, const libusb_device_descriptor&)>& visit) {
    if (!usbReady.load()) return;
    libusb_device** list = nullptr;
    ssize_t count = libusb_get_device_list(nullptr, &list);
    if (count < 0) return;
    for (ssize_t i = 0; i < count; ++i) {
        libusb_device_descriptor descriptor;
        if (libusb_get_device_descriptor(list[i], &descriptor) == LIBUSB_SUCCESS) visit(list[i], descriptor);
    }
    libusb_free_device_list(list, 1);
}
