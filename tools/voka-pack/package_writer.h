#pragma once
// Building plain packages and sealing them into envelopes: the counterpart of
// the readers in firmware/.
#include "firmware/firmware_package.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Lays out a plain package; false when a name, version or image is too long
// for its 32-bit length.
bool buildFirmwarePackage(std::uint32_t formatVersion, std::span<const FirmwareImage> images,
                          std::vector<std::uint8_t>& out, std::string* error);

// Encrypts a plain package with AES-256-GCM into a "VOKE" envelope with the
// given nonce and a 16-byte tag.
bool sealFirmwarePackage(std::span<const std::uint8_t> package, std::span<const std::uint8_t> key,
                         std::span<const std::uint8_t> nonce, std::vector<std::uint8_t>& out,
                         std::string* error);

// Exactly 64 hexadecimal characters, nothing else; stricter than the
// application's own key conversion so that a typo cannot seal with a wrong key.
bool parseKeyText(std::string_view text, std::vector<std::uint8_t>& key);

// Appends value little-endian.
void appendU32(std::vector<std::uint8_t>& out, std::uint32_t value);
