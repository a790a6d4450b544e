#include "platform/usb_access_fix.h"

std::string usbAccessFix(const char*) {
    return std::string("The udev rules ") + VOKA_UDEV_RULES_DIR +
           "/60-voka-tiller.rules (packaging/60-voka-tiller.rules in the source) give it to the logged-in user: "
           "install them, then unplug the device and plug it in again.";
}
