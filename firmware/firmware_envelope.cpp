#include "firmware/firmware_envelope.h"

#include "firmware/byte_source.h"
#include "firmware/firmware_decrypt.h"
#include "firmware/read_failure.h"

#include <cstring>

namespace {

const char* const cannotOpen = "Не удалось открыть файл.";
const char* const tooShort = "Файл слишком короткий.";
const char* const unknownMagic = "Неизвестная сигнатура файла.";
const char* const headerUnreadable = "Ошибка чтения заголовка VOKE.";
const char* const unsupportedFormat = "Неподдерживаемый формат VOKE.";
const char* const badLengths = "Некорректные длины VOKE.";
// Both hyphens are non-breaking (U+2011).
const char* const noKey = "Не задан корректный 32\u2011байтовый ключ AES\u2011256.";

constexpr std::uint32_t tagLength = 16;

FirmwarePackage fail(const char* message, std::string* error) noexcept {
    setReadError(error, message);
    return FirmwarePackage{};
}

// Everything after the "VOKE" magic.
FirmwarePackage openEnvelope(ByteSource& source, std::span<const std::uint8_t> key, std::string* error) {
    std::uint32_t format1 = 0, format2 = 0, nonceLength = 0, storedTagLength = 0, dataLength = 0;
    if (!readU32(source, format1) || !readU32(source, format2) || !readU32(source, nonceLength) ||
        !readU32(source, storedTagLength) || !readU32(source, dataLength))
        return fail(headerUnreadable, error);
    if (format1 != 1 || format2 != 1)
        return fail(unsupportedFormat, error);
    if (nonceLength == 0 || dataLength == 0 || storedTagLength != tagLength)
        return fail(badLengths, error);
    // Lengths that run past the end are refused before anything is allocated.
    if (std::uint64_t(nonceLength) + dataLength + tagLength > remainingBytes(source))
        return fail(badLengths, error);

    std::vector<std::uint8_t> nonce, data, tag;
    if (!readBuffer(source, nonceLength, nonce) || !readBuffer(source, dataLength, data) ||
        !readBuffer(source, tagLength, tag))
        return fail(badLengths, error);
    if (key.size() != 32)
        return fail(noKey, error);
    if (!decryptFirmwarePayload(key, nonce, data, tag, error))
        return FirmwarePackage{};
    return readFirmwarePackageBytes(data, error);
}

bool readMagic(ByteSource& source, char (&magic)[4]) {
    return readBytes(source, magic, sizeof magic);
}

} // namespace

FirmwarePackage readFirmwareFile(const std::string& path, std::span<const std::uint8_t> key, std::string* error) {
    ByteSource source;
    FirmwarePackage package;
    try {
        char magic[4];
        if (!openFileSource(source, path))
            package = fail(cannotOpen, error);
        else if (!readMagic(source, magic))
            package = fail(tooShort, error);
        else if (std::memcmp(magic, "VOKA", 4) == 0)
            package = readFirmwarePackageFile(path, error);
        else if (std::memcmp(magic, "VOKE", 4) != 0)
            package = fail(unknownMagic, error);
        else
            package = openEnvelope(source, key, error);
    } catch (...) {
        reportOutOfMemory(error);
        package = FirmwarePackage{};
    }
    closeSource(source);
    return package;
}

FirmwarePackage readFirmwareEnvelopeBytes(std::span<const std::uint8_t> bytes,
                                          std::span<const std::uint8_t> key, std::string* error) {
    try {
        ByteSource source = memorySource(bytes);
        char magic[4];
        if (!readMagic(source, magic))
            return fail(tooShort, error);
        if (std::memcmp(magic, "VOKE", 4) != 0)
            return fail(unknownMagic, error);
        return openEnvelope(source, key, error);
    } catch (...) {
        reportOutOfMemory(error);
        return FirmwarePackage{};
    }
}
