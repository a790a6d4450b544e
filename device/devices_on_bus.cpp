#include "device/devices_on_bus.h"

#include "device/boot_loader_bus.h"
#include "device/usb_session.h"

std::vector<DeviceOnBus> devicesWithIds(uint16_t vendorId, uint16_t productId) {
    std::vector<DeviceOnBus> devices;
    libusb_device** list = nullptr;
    ssize_t count = usbReady.load() ? libusb_get_device_list(nullptr, &list) : -1;
    if (count < 0) return devices;
    for (ssize_t i = 0; i < count; ++i) {
        libusb_device_descriptor descriptor;
        if (libusb_get_device_descriptor(list[i], &descriptor) != LIBUSB_SUCCESS) continue;
        if (descriptor.idVendor != vendorId || descriptor.idProduct != productId) continue;
        devices.push_back({busPositionOf(list[i]), busIdentityOf(list[i])});
    }
    libusb_free_device_list(list, 1);
    return devices;
}
