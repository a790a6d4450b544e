#include "device/boot_loader_bus.h"

#include "device/device_catalogue.h"
#include "device/usb_session.h"
#include "platform/usb_access_fix.h"

// USB allows seven tiers of hubs below the root port.
static constexpr int maxPortDepth = 7;
static constexpr int serialBufferBytes = 256;
// The name the boot loader gives itself, which Windows shows in its device list.
static const char bootLoaderDriverName[] = "STM32 BOOTLOADER";

std::string busPositionOf(libusb_device* device) {
    uint8_t ports[maxPortDepth] = {};
    int depth = libusb_get_port_numbers(device, ports, maxPortDepth);
    if (depth <= 0) return "";
    std::string position = std::to_string(libusb_get_bus_number(device)) + "-";
    for (int i = 0; i < depth; ++i) position += (i ? "." : "") + std::to_string(ports[i]);
    return position;
}

std::string busIdentityOf(libusb_device* device) {
    return std::to_string(libusb_get_bus_number(device)) + "@" + std::to_string(libusb_get_device_address(device));
}

std::string bootLoaderOpenProblem(int libusbError) {
    std::string cause = std::string("The boot loader (") + bootLoaderDriverName + ", 0483:df11) cannot be opened: " +
                        libusb_error_name(libusbError) + ".";
    if (libusbError == LIBUSB_ERROR_ACCESS || libusbError == LIBUSB_ERROR_NOT_SUPPORTED)
        return cause + " " + usbAccessFix(bootLoaderDriverName);
    return cause;
}

static std::string readSerial(libusb_device_handle* handle, uint8_t index) {
    if (index == 0) return "";
    unsigned char text[serialBufferBytes] = {};
    int length = libusb_get_string_descriptor_ascii(handle, index, text, sizeof text);
    return length > 0 ? std::string(reinterpret_cast<char*>(text), size_t(length)) : "";
}

std::vector<BootLoaderOnBus> listBootLoaders(const std::function<bool(const BootLoaderOnBus&)>& place) {
    std::vector<BootLoaderOnBus> found;
    forEachUsbDevice([&](libusb_device* device, const libusb_device_descriptor& descriptor) {
        if (descriptor.idVendor != bootLoaderVendorId || descriptor.idProduct != bootLoaderProductId) return;
        BootLoaderOnBus loader;
        loader.busPosition = busPositionOf(device);
        loader.identity = busIdentityOf(device);
        if (place && !place(loader)) return;
        libusb_device_handle* handle = nullptr;
        int result = libusb_open(device, &handle);
        if (result == LIBUSB_SUCCESS) {
            loader.serial = readSerial(handle, descriptor.iSerialNumber);
            libusb_close(handle);
        } else {
            loader.openError = bootLoaderOpenProblem(result);
        }
        found.push_back(loader);
    });
    return found;
}

bool bootLoaderOpenable(const BootLoaderOnBus& loader, std::string* why) {
    if (loader.openError.empty()) return true;
    if (why) *why = loader.openError;
    return false;
}
