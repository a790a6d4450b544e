#pragma once
// The devices this program talks to: both tiller models and the boot loader a
// tiller turns into while its firmware is replaced.
#include <cstdint>
#include <string>
#include <vector>

struct DeviceEntry {
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    std::string name;  // shown in the device selector
    // A row of the scan: where the device is (device/device_id.h). Empty in
    // the catalogue, and in the one row that stands for every boot loader.
    std::string busPosition, busIdentity;
};

// Fixed order: CPT, FO, boot loader. The scan lists devices in this order.
extern const std::vector<DeviceEntry> deviceCatalogue;

constexpr uint16_t tillerVendorId = 0x99DB;
constexpr uint16_t cptProductId = 0x0102;
constexpr uint16_t foProductId = 0x0103;
constexpr uint16_t bootLoaderVendorId = 0x0483;
constexpr uint16_t bootLoaderProductId = 0xDF11;
