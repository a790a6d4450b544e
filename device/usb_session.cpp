#include "device/usb_session.h"

#include <libusb-1.0/libusb.h>

#include <cstdio>

std::atomic<bool> usbReady{false};

bool startUsb() {
    if (usbReady.load()) return true;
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
}
