#pragma once
// The devices with given IDs on the bus now, each with where it sits and its
// identity of this enumeration: what tells a tiller that restarted apart from
// one that was there already.
#include <cstdint>
#include <string>
#include <vector>

struct DeviceOnBus {
    std::string busPosition;  // "BUS-PORTS"; empty where the system reports none
    std::string identity;     // "BUS@ADDRESS": a new one at every enumeration
};

// In libusb's order; nothing while USB is not started.
std::vector<DeviceOnBus> devicesWithIds(uint16_t vendorId, uint16_t productId);
