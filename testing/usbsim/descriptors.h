#pragma once
// Raw USB descriptors of a modelled device, and their parsed form. The models
// build the bytes; the bus answers GET_DESCRIPTOR from them and the libusb
// side parses them, so both see exactly what a host would read.
#include <cstdint>
#include <string>
#include <vector>

struct DeviceDescriptors {
    std::vector<uint8_t> device;         // 18 bytes
    std::vector<uint8_t> config;         // the whole configuration, wTotalLength bytes
    std::vector<std::string> strings;    // index 1 is strings[0]; empty text means no string
    std::vector<uint8_t> hidReport;      // HID report descriptor, empty when none
    std::vector<uint8_t> dfuFunctional;  // DFU functional descriptor, empty when none
};

struct EndpointInfo {
    uint8_t address = 0;
    uint8_t attributes = 0;
    uint16_t maxPacket = 0;
    uint8_t interval = 0;
    std::vector<uint8_t> extra;
};

struct AltInfo {
    uint8_t number = 0;
    uint8_t alt = 0;
    uint8_t interfaceClass = 0, interfaceSubClass = 0, interfaceProtocol = 0;
    uint8_t iInterface = 0;
    std::vector<EndpointInfo> endpoints;
    std::vector<uint8_t> extra;  // class descriptors that follow the interface descriptor
};

struct ConfigInfo {
    uint8_t value = 0;
    uint8_t iConfiguration = 0;
    uint8_t attributes = 0;
    uint8_t maxPower = 0;
    std::vector<std::vector<AltInfo>> interfaces;  // alternate settings grouped by interface, in order
    std::vector<uint8_t> extra;
};

void put8(std::vector<uint8_t>& out, unsigned value);
void put16(std::vector<uint8_t>& out, unsigned value);
void put32(std::vector<uint8_t>& out, uint32_t value);
// The 18-byte device descriptor of a full-speed device with one configuration
// and strings 1 to 3 (maker, product, serial number).
std::vector<uint8_t> deviceDescriptor(uint16_t vendorId, uint16_t productId, uint16_t bcdDevice);

// Sets wTotalLength and bNumInterfaces of a configuration built by appending.
void finishConfig(std::vector<uint8_t>& config);

// False when the bytes do not form a configuration descriptor.
bool parseConfig(const std::vector<uint8_t>& bytes, ConfigInfo& out);

// The alternate setting `alt` of interface `number`, or null.
const AltInfo* findAlt(const ConfigInfo& config, int number, int alt);

// Whether a HID report descriptor declares an input report with the ID the
// report starts with (the kernel drops the others); any report when the
// descriptor uses no report IDs.
bool hidInputDeclared(const std::vector<uint8_t>& reportDescriptor, const std::vector<uint8_t>& report);

// A string descriptor (type 3) in UTF-16LE from ASCII text.
std::vector<uint8_t> stringDescriptor(const std::string& text);
