// The bus's own little sysfs: class/hidraw/hidrawN links that say where each
// node sits on the bus, as the kernel's do, so that the device link matches
// hidraw nodes to libusb's devices on the virtual bus as on a real one.
#include "testing/usbsim/slots.h"
#include "testing/usbsim/usbsim.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

// Made on first use, removed at exit.
static std::string sysfsDir;

static void removeSysfs() {
    if (sysfsDir.empty()) return;
    std::string classDir = sysfsDir + "/class/hidraw";
    for (int minor = 0; minor < 256; ++minor) unlink((classDir + "/hidraw" + std::to_string(minor)).c_str());
    rmdir(classDir.c_str());
    rmdir((sysfsDir + "/class").c_str());
    rmdir(sysfsDir.c_str());
}

static const std::string& sysfsLocked() {
    if (sysfsDir.empty()) {
        char folder[] = "/tmp/usbsim-sysfs.XXXXXX";
        if (!mkdtemp(folder)) return sysfsDir;
        sysfsDir = folder;
        mkdir((sysfsDir + "/class").c_str(), 0755);
        mkdir((sysfsDir + "/class/hidraw").c_str(), 0755);
        std::atexit(removeSysfs);
    }
    return sysfsDir;
}

void sysfsShowHidrawLocked(const Attachment& a, bool present) {
    if (a.hidrawMinor < 0 || sysfsLocked().empty()) return;
    std::string link = sysfsDir + "/class/hidraw/hidraw" + std::to_string(a.hidrawMinor);
    unlink(link.c_str());
    if (!present) return;
    const auto& d = a.descriptors.device;
    char hid[32];
    std::snprintf(hid, sizeof hid, "0003:%04X:%04X.%04X", d[8] | d[9] << 8, d[10] | d[11] << 8, a.hidrawMinor + 1);
    std::string usb = "1-" + std::to_string(a.port);
    std::string target = "../../devices/pci0000:00/0000:00:14.0/usb1/" + usb + "/" + usb + ":1.0/" + hid +
                         "/hidraw/hidraw" + std::to_string(a.hidrawMinor);
    if (symlink(target.c_str(), link.c_str()) != 0) std::fprintf(stderr, "usbsim: cannot make %s\n", link.c_str());
}

std::string usbsimSysfsRoot() {
    auto lock = busLock();
    return sysfsLocked();
}
