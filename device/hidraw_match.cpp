#include "device/hidraw_match.h"

#include "device/bus_device.h"
#include "device/usb_session.h"
#include "platform/symbolic_link.h"

#include <hidapi/hidapi.h>
#include <libusb-1.0/libusb.h>

#include <cctype>
#include <vector>

std::string sysfsRoot = "/sys";

// A USB device's sysfs name: bus, '-', then the ports, joined by '.' ("1-4.2").
static bool isUsbDeviceName(const std::string& name) {
    size_t dash = name.find('-');
    if (dash == std::string::npos || dash == 0 || dash + 1 == name.size()) return false;
    for (size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        if (i == dash) continue;
        if (!std::isdigit(static_cast<unsigned char>(c)) && !(c == '.' && i > dash)) return false;
    }
    return true;
}

std::string hidrawBusPosition(const std::string& hidrawPath) {
    size_t slash = hidrawPath.rfind('/');
    std::string name = slash == std::string::npos ? hidrawPath : hidrawPath.substr(slash + 1);
    std::string target = readSymbolicLink(sysfsRoot + "/class/hidraw/" + name);
    if (target.empty()) return {};
    // .../usb1/1-4/1-4.2/1-4.2:1.0/0003:99DB:0102.0007/hidraw/hidraw3: the last USB device name.
    std::string position, part, path = target;
    path += '/';
    for (char c : path) {
        if (c != '/') {
            part += c;
            continue;
        }
        if (isUsbDeviceName(part)) position = part;
        part.clear();
    }
    return position;
}

static std::string libusbPosition(libusb_device* device) {
    uint8_t ports[8];
    int count = libusb_get_port_numbers(device, ports, sizeof ports);
    if (count <= 0) return {};
    std::string position = std::to_string(libusb_get_bus_number(device)) + "-";
    for (int i = 0; i < count; ++i) position += (i ? "." : "") + std::to_string(ports[i]);
    return position;
}

std::string hidrawPathFor(const DeviceId& tiller) {
    // Without libusb nothing says where the device is: hidraw alone decides.
    bool onBus = !usbReady.load();
    std::string wanted;
    libusb_device** list = nullptr;
    ssize_t count = onBus ? -1 : libusb_get_device_list(nullptr, &list);
    for (ssize_t i = 0; i < count && !onBus; ++i) {
        onBus = isDevice(list[i], tiller);
        if (onBus) wanted = libusbPosition(list[i]);
    }
    if (count >= 0) libusb_free_device_list(list, 1);
    if (!onBus) return {};  // never another device of the model in its place
    std::string path;
    std::vector<std::string> nodes;
    bool placesKnown = false;
    hid_device_info* devices = hid_enumerate(tiller.vendorId, tiller.productId);
    for (hid_device_info* d = devices; d; d = d->next) {
        if (!d->path) continue;
        nodes.push_back(d->path);
        std::string place = hidrawBusPosition(d->path);
        placesKnown |= !place.empty();
        if (!wanted.empty() && place == wanted) path = d->path;
    }
    hid_free_enumeration(devices);
    if (!path.empty() || nodes.empty()) return path;
    // Nothing here tells the nodes apart: the only one is the device's; of
    // several, hidapi's first where no node's place is known at all (no
    // sysfs) or libusb does not run, as hid_open would take it.
    if (nodes.size() == 1 || !placesKnown || !usbReady.load()) return nodes.front();
    return {};
}
