/*
 * Produces the byte layouts voka-pack writes. A plain package holds "VOKA", the format version and
 * the image count, then for each image its length-prefixed name, version and data followed by
 * their CRC-32. A "VOKE" envelope holds a header and the nonce, then the AES-GCM ciphertext of a
 * whole plain package followed by its 16-byte tag. Every integer goes through appendU32 as 32-bit
 * little-endian. parseKeyText turns hexadecimal text into the 32-byte key that sealing checks for.
 */
#include "tools/voka-pack/package_writer.h"

#include "platform/cipher/aes_gcm.h"

#include <climits>
#include <cstring>
#include <limits>

// Lowest byte first: 0x01020304 appends 04 03 02 01.
void appendU32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(static_cast<std::uint8_t>(value >> shift));
}

namespace {

template <class Bytes>
bool appendField(std::vector<std::uint8_t>& out, const Bytes& bytes) {
    // Each field carries a 32-bit length prefix, so a longer field cannot be described and is
    // refused before anything is appended.
    if (bytes.size() > std::numeric_limits<std::uint32_t>::max())
        return false;
    appendU32(out, static_cast<std::uint32_t>(bytes.size()));
    out.insert(out.end(), bytes.begin(), bytes.end());
    return true;
}

void setError(std::string* error, std::string message) {
    if (error)
        *error = std::move(message);
}

} // namespace

bool buildFirmwarePackage(std::uint32_t formatVersion, std::span<const FirmwareImage> images,
                          std::vector<std::uint8_t>& out, std::string* error) {
    out.clear();
    if (images.size() > std::numeric_limits<std::uint32_t>::max()) {
        setError(error, "too many images");
        return false;
    }
    out.insert(out.end(), {'V', 'O', 'K', 'A'});
    appendU32(out, formatVersion);
    appendU32(out, static_cast<std::uint32_t>(images.size()));
    for (const FirmwareImage& image : images) {
        // The first field that is too long stops the build; out is cleared so a failure never
        // leaves a partial package.
        if (!appendField(out, image.name) || !appendField(out, image.version) || !appendField(out, image.data)) {
            setError(error, "image \"" + image.name + "\" is too large for a package");
            out.clear();
            return false;
        }
        appendU32(out, firmwareCrc32(image.data));
    }
    return true;
}

bool sealFirmwarePackage(std::span<const std::uint8_t> package, std::span<const std::uint8_t> key,
                         std::span<const std::uint8_t> nonce, std::vector<std::uint8_t>& out,
                         std::string* error) {
    out.clear();
    if (key.size() != 32) {
        setError(error, "the key must be 32 bytes");
        return false;
    }
    // Besides an empty nonce, a nonce whose length would not fit its 32-bit header field is
    // refused too.
    if (nonce.empty() || nonce.size() > std::numeric_limits<std::uint32_t>::max()) {
        setError(error, "the nonce must be at least 1 byte");
        return false;
    }
    // One cipher call seals the whole package, and the cipher services count in int.
    if (package.empty() || package.size() > INT_MAX) {
        setError(error, "the package must hold 1 byte to 2 GiB");
        return false;
    }
    out.insert(out.end(), {'V', 'O', 'K', 'E'});
    // Header after the magic: two fixed 1 fields, then the nonce length, the tag length 16 and the
    // plain package length.
    appendU32(out, 1);
    appendU32(out, 1);
    appendU32(out, static_cast<std::uint32_t>(nonce.size()));
    appendU32(out, 16);
    appendU32(out, static_cast<std::uint32_t>(package.size()));
    out.insert(out.end(), nonce.begin(), nonce.end());
    std::size_t cipherAt = out.size();
    // Room for ciphertext of the package's size plus the 16-byte tag right after it; the cipher
    // writes both into this buffer.
    out.resize(cipherAt + package.size() + 16);

    bool sealed = aesGcmEncrypt(key, nonce, package, out.data() + cipherAt, out.data() + cipherAt + package.size());
    // A failed encryption empties out, as every other failure here does.
    if (!sealed) {
        setError(error, "encryption failed (nonce of " + std::to_string(nonce.size()) + " bytes)");
        out.clear();
    }
    return sealed;
}

bool parseKeyText(std::string_view text, std::vector<std::uint8_t>& key) {
    key.clear();
    // Two characters per byte, so only 64 characters give the 32 bytes sealing needs; any other
    // length returns false with key empty.
    if (text.size() != 64)
        return false;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        unsigned byte = 0;
        for (char c : text.substr(i, 2)) {
            unsigned digit;
            if (c >= '0' && c <= '9')
                digit = unsigned(c - '0');
            else if (c >= 'a' && c <= 'f')
                digit = unsigned(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                digit = unsigned(c - 'A' + 10);
            else
                return key.clear(), false;
            // High nibble first: "a5" gives 0xA5.
            byte = byte << 4 | digit;
        }
        key.push_back(static_cast<std::uint8_t>(byte));
    }
    return true;
}
