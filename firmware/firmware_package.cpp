#include "firmware/firmware_package.h"

#include "firmware/byte_source.h"
#include "firmware/read_failure.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

namespace {

struct PackageMessages {
    const char* cannotOpen;
    const char* badMagic;
    const char* nameLength;
    const char* versionLength;
    const char* dataLength;
    const char* crc;
};

const PackageMessages fileMessages = {
    "Failed to open VOKA-file for read.",
    "Incorrect signature VOKA.",
    "Error reading name length.",
    "Error reading version length.",
    "Error reading data length.",
    "CRC32 does not match for one of the firmwares.",
};

// The in-memory reader gets the decrypted payload of an envelope.
const PackageMessages memoryMessages = {
    "",
    "Расшифрованные данные не содержат сигнатуру VOKA.",
    "Ошибка чтения длины имени.",
    "Ошибка чтения длины версии.",
    "Ошибка чтения длины данных.",
    "CRC32 не совпадает.",
};

// The smallest record: three empty lengths and a CRC.
constexpr std::uint64_t minimumRecordSize = 16;

FirmwarePackage fail(std::uint32_t formatVersion, const char* message, std::string* error) noexcept {
    setReadError(error, message);
    FirmwarePackage failed;
    failed.formatVersion = formatVersion;
    return failed;
}

bool readText(ByteSource& source, std::string& text) {
    std::uint32_t length = 0;
    std::vector<std::uint8_t> bytes;
    if (!readU32(source, length) || !readBuffer(source, length, bytes))
        return false;
    text.assign(bytes.begin(), bytes.end());
    return true;
}

FirmwarePackage readPackage(ByteSource& source, const PackageMessages& messages, std::string* error) {
    FirmwarePackage package;
    char magic[4];
    if (!readBytes(source, magic, sizeof magic) || std::memcmp(magic, "VOKA", 4) != 0)
        return fail(0, messages.badMagic, error);

    // A header cut short is not an error by itself: the version reads as 0 and
    // so does the count.
    std::uint32_t count = 0;
    readU32(source, package.formatVersion);
    readU32(source, count);
    package.images.reserve(std::min<std::uint64_t>(count, remainingBytes(source) / minimumRecordSize));

    for (std::uint32_t i = 0; i < count; ++i) {
        FirmwareImage image;
        if (!readText(source, image.name))
            return fail(package.formatVersion, messages.nameLength, error);
        if (!readText(source, image.version))
            return fail(package.formatVersion, messages.versionLength, error);
        std::uint32_t dataLength = 0;
        if (!readU32(source, dataLength) || !readBuffer(source, dataLength, image.data))
            return fail(package.formatVersion, messages.dataLength, error);
        // A file that ends before the CRC is truncated, whatever the image holds.
        std::uint32_t storedCrc = 0;
        if (!readU32(source, storedCrc) || storedCrc != firmwareCrc32(image.data))
            return fail(package.formatVersion, messages.crc, error);
        package.images.push_back(std::move(image));
    }
    package.ok = true;
    return package;
}

FirmwarePackage readGuarded(ByteSource& source, const PackageMessages& messages, std::string* error) {
    // The lengths are bounded by the input, so only a machine out of memory
    // throws here; it is reported, not passed on.
    try {
        return readPackage(source, messages, error);
    } catch (...) {
        reportOutOfMemory(error);
        return FirmwarePackage{};
    }
}

} // namespace

FirmwarePackage readFirmwarePackageFile(const std::string& path, std::string* error) {
    ByteSource source;
    if (!openFileSource(source, path))
        return fail(0, fileMessages.cannotOpen, error);
    FirmwarePackage package = readGuarded(source, fileMessages, error);
    closeSource(source);
    return package;
}

FirmwarePackage readFirmwarePackageBytes(std::span<const std::uint8_t> bytes, std::string* error) {
    ByteSource source = memorySource(bytes);
    return readGuarded(source, memoryMessages, error);
}

const FirmwareImage* findFirmwareImage(const FirmwarePackage& package, std::string_view name) {
    for (const FirmwareImage& image : package.images)
        if (image.name == name)
            return &image;
    return nullptr;
}

std::uint32_t firmwareCrc32(std::span<const std::uint8_t> data) {
    return static_cast<std::uint32_t>(crc32_z(0, data.data(), data.size()));
}
