#include "platform/usb_access_fix.h"

std::string usbAccessFix(const char* driverName) {
    return std::string("Windows has no WinUSB driver for \"") + driverName +
           "\": install WinUSB for that device (for example with Zadig), then try again.";
}
