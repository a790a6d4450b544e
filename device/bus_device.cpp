#include "device/bus_device.h"

#include "device/boot_loader_bus.h"
#include "device/usb_session.h"

bool isDevice(libusb_device* device, const DeviceId& wanted) {
    libusb_device_descriptor descriptor;
    if (libusb_get_device_descriptor(device, &descriptor) != LIBUSB_SUCCESS) return false;
    if (descriptor.idVendor != wanted.vendorId || descriptor.idProduct != wanted.productId) return false;
    if (!wanted.busPosition.empty()) return busPositionOf(device) == wanted.busPosition;
    if (!wanted.busIdentity.empty()) return busIdentityOf(device) == wanted.busIdentity;
    return true;
}

DeviceId deviceIdOf(libusb_device* device, const libusb_device_descriptor& descriptor) {
    return {descriptor.idVendor, descriptor.idProduct, busPositionOf(device), busIdentityOf(device)};
}

libusb_device_handle* openDevice(const DeviceId& wanted, int* result) {
    *result = LIBUSB_ERROR_NOT_FOUND;
    libusb_device** list = nullptr;
    ssize_t count = libusb_get_device_list(nullptr, &list);
    if (count < 0) return nullptr;
    libusb_device_handle* handle = nullptr;
    for (ssize_t i = 0; i < count; ++i) {
        if (!isDevice(list[i], wanted)) continue;
        *result = libusb_open(list[i], &handle);
        break;
    }
    libusb_free_device_list(list, 1);
    return *result == LIBUSB_SUCCESS ? handle : nullptr;
}

std::vector<DeviceId> devicesOnBus() {
    std::vector<DeviceId> found;
    forEachUsbDevice([&](libusb_device* device, const libusb_device_descriptor& descriptor) {
        if (deviceKindOf(descriptor.idVendor, descriptor.idProduct) != DeviceKind::none)
            found.push_back(deviceIdOf(device, descriptor));
    });
    return found;
}
