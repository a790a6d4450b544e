#pragma once
// The STM32 boot loaders (0483:df11) on the bus, told apart by where they are.
// The ID is ST's generic one: any STM32 board in DFU mode carries it, so a
// boot loader is ours only where the tiller was, or, on a system that reports
// no positions, when it was not there before the switch.
#include <libusb-1.0/libusb.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct BootLoaderOnBus {
    std::string busPosition;  // "BUS-PORTS" (as "1-2.3"); empty where the system reports none
    std::string identity;     // "BUS@ADDRESS": a new one at every enumeration
    std::string serial;       // empty when it could not be read
    std::string openError;    // empty when it opens; otherwise the cause and the fix
};

// Which boot loader an update may write.
struct BootLoaderTarget {
    std::string busPosition;                 // "BUS-PORTS"; empty where the system reports none
    std::vector<std::string> presentBefore;  // identities of boot loaders on the bus before the switch
    std::string serial;                      // filled in when the boot loader appears
};

// "BUS-PORTS" of a device; empty where the system reports no port numbers.
std::string busPositionOf(libusb_device* device);
// Bus number and address: what tells a device apart where positions are missing.
std::string busIdentityOf(libusb_device* device);

// The boot loaders on the bus now, in libusb's order; each is opened for a
// moment to read its serial number. With `place`, only those it accepts by
// position and identity are listed, and no other is opened.
std::vector<BootLoaderOnBus> listBootLoaders(const std::function<bool(const BootLoaderOnBus&)>& place = {});

// Whether the boot loader opens; when not, *why names the cause and the fix.
bool bootLoaderOpenable(const BootLoaderOnBus& loader, std::string* why);

// The text for a boot loader that libusb_open refused with `libusbError`.
std::string bootLoaderOpenProblem(int libusbError);
