#pragma once
// AES-256-GCM opening of a sealed firmware payload.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

// Decrypts data in place with a 32-byte key, the nonce (1 to 128 bytes with
// OpenSSL, 12 with BCrypt) and a 16-byte tag, no additional data. On success
// data holds exactly the plaintext; on failure it is emptied, so unverified
// bytes never leave, and *error (when given) names the failing step.
bool decryptFirmwarePayload(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                            std::vector<std::uint8_t>& data, std::span<const std::uint8_t> tag,
                            std::string* error);
