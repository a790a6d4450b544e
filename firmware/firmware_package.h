#pragma once
// The plain firmware package (".voka" starting with "VOKA"): its reader, the
// images it yields and the lookup of an image by tiller model name.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct FirmwareImage {
    std::string name;                 // raw bytes, e.g. "CPT" or "FO"
    std::string version;              // raw bytes, e.g. "1.2.0.8"
    std::vector<std::uint8_t> data;   // written to the device as it stands
};

struct FirmwarePackage {
    std::uint32_t formatVersion = 0;
    std::vector<FirmwareImage> images;  // in file order; empty unless ok
    bool ok = false;
};

// Both readers fail with ok false and no images, and put the reason into
// *error when error is given. They throw nothing.
FirmwarePackage readFirmwarePackageFile(const std::string& path, std::string* error = nullptr);
FirmwarePackage readFirmwarePackageBytes(std::span<const std::uint8_t> bytes, std::string* error = nullptr);

// The first image whose name equals name byte for byte, or nullptr. The pointer
// lives as long as the package is not changed.
const FirmwareImage* findFirmwareImage(const FirmwarePackage& package, std::string_view name);

// The CRC-32 that protects each image (zlib's).
std::uint32_t firmwareCrc32(std::span<const std::uint8_t> data);
