#pragma once
// Which device a command, the boot-loader switch or an update is for, handed
// down as a value. The window's selection is the window's own state: nothing
// below app/ reads it.
#include <cstdint>
#include <string>
#include <string_view>

enum class DeviceKind { none, cpt, fo, bootLoader };

struct DeviceId {
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    std::string busPosition;  // "BUS-PORTS"; empty where the system reports none
    // "BUS@ADDRESS" of this enumeration, which names the device where there
    // is no position. Neither: the first device with these IDs in libusb's order.
    std::string busIdentity;

    bool operator==(const DeviceId&) const = default;
};

DeviceKind deviceKindOf(uint16_t vendorId, uint16_t productId);
DeviceKind deviceKindOf(const DeviceId& device);
// The name of a tiller model as firmware packages name their images: "CPT",
// "FO"; empty for any other kind.
std::string modelName(DeviceKind kind);
// The kind a model name stands for; none for anything but "CPT" and "FO".
DeviceKind modelKind(std::string_view name);
// The IDs of a tiller model, without a position; zeros for another kind.
DeviceId tillerOfModel(DeviceKind kind);
