#pragma once
// The AES-256 key that opens sealed firmware files.
#include <cstdint>
#include <string_view>
#include <vector>

// Built once during static initialisation from the key text the program
// carries; 32 bytes, or empty when that text is unusable. Only read after that,
// from any thread.
extern std::vector<std::uint8_t> firmwareKey;

// Two characters per byte, each pair read as far as its leading hexadecimal
// digits go (0 when there are none); an odd-length text gives no key.
std::vector<std::uint8_t> firmwareKeyFromText(std::string_view text);
