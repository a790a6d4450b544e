#pragma once
// The ".voka" entry point: a plain package, or one sealed with AES-256-GCM in
// a "VOKE" envelope.
#include "firmware/firmware_package.h"

#include <cstdint>
#include <span>
#include <string>

// Reads a plain package (by readFirmwarePackageFile) or opens an envelope with
// key and reads the package inside. Pass firmwareKey when it holds 32 bytes and
// an empty key otherwise; an envelope then fails, a plain package still reads.
FirmwarePackage readFirmwareFile(const std::string& path, std::span<const std::uint8_t> key,
                                 std::string* error = nullptr);

// The same for an envelope held in memory; anything but "VOKE" is refused.
FirmwarePackage readFirmwareEnvelopeBytes(std::span<const std::uint8_t> bytes,
                                          std::span<const std::uint8_t> key, std::string* error = nullptr);
