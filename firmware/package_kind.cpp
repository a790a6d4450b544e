#include "firmware/package_kind.h"

#include "platform/regular_file.h"

#include <unistd.h>

#include <cstring>

static bool beginsWith(std::span<const std::uint8_t> bytes, const char (&magic)[5]) {
    return bytes.size() >= 4 && std::memcmp(bytes.data(), magic, 4) == 0;
}

FirmwareFileKind firmwareFileKindOf(std::span<const std::uint8_t> head) {
    if (beginsWith(head, plainPackageMagic)) return FirmwareFileKind::plainPackage;
    if (beginsWith(head, sealedPackageMagic)) return FirmwareFileKind::sealedPackage;
    return FirmwareFileKind::raw;
}

FirmwareFileKind firmwareFileKindAt(const std::string& path) {
    RegularFile file = openRegularFile(path);
    if (file.fd < 0) return FirmwareFileKind::raw;
    std::uint8_t head[4] = {};
    ssize_t got = file.notRegular ? 0 : ::read(file.fd, head, sizeof head);
    ::close(file.fd);
    return firmwareFileKindOf(std::span<const std::uint8_t>(head, got > 0 ? std::size_t(got) : 0));
}

std::string rawImageRefusal(std::span<const std::uint8_t> image) {
    switch (firmwareFileKindOf(image)) {
    case FirmwareFileKind::plainPackage:
        return "The raw image begins like a firmware package (VOKA): a package is not written as it stands, "
               "nothing was written.";
    case FirmwareFileKind::sealedPackage:
        return "The raw image begins like a sealed firmware package (VOKE): a package is not written as it stands, "
               "nothing was written.";
    case FirmwareFileKind::raw:
        break;
    }
    return "";
}
