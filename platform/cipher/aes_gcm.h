#pragma once
// AES-256-GCM with no additional data and a 16-byte tag, and random bytes:
// OpenSSL on Linux, the system's BCrypt on Windows.
#include <cstdint>
#include <span>
#include <vector>

// The step that failed, in the order the Windows cipher service takes them.
enum class AesGcmFailure {
    none,
    provider,      // no AES provider
    chainingMode,  // GCM could not be chosen
    objectLength,  // no key object could be made
    key,           // the key was refused (it must be 32 bytes)
    decrypt,       // the nonce was refused, or the tag did not verify
};

// Decrypts data in place. On success data holds exactly the plaintext; on
// failure its contents are unspecified (the caller discards them). OpenSSL
// takes nonces of 1 to 128 bytes, BCrypt only 12.
AesGcmFailure aesGcmDecrypt(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                            std::vector<std::uint8_t>& data, std::span<const std::uint8_t> tag);

// Whether the cipher service takes GCM nonces of this many bytes.
bool aesGcmTakesNonceLength(std::size_t bytes);

// Encrypts plain into cipher (same size) and writes the 16-byte tag.
// The plain text is 1 byte to 2 GiB.
bool aesGcmEncrypt(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                   std::span<const std::uint8_t> plain, std::uint8_t* cipher, std::uint8_t* tag);

// Fills bytes from the system's cryptographic random source.
bool randomBytes(std::span<std::uint8_t> bytes);
