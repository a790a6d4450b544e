// The in-memory package reader on arbitrary bytes: it must neither crash nor
// hand back more image bytes than it was given.
#include "firmware/firmware_package.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string error;
    FirmwarePackage package = readFirmwarePackageBytes({data, size}, &error);
    if (!package.ok && (!package.images.empty() || error.empty()))
        __builtin_trap();
    std::size_t held = 0;
    for (const FirmwareImage& image : package.images) {
        held += image.name.size() + image.version.size() + image.data.size();
        if (findFirmwareImage(package, image.name) == nullptr)
            __builtin_trap();
    }
    if (held > size)
        __builtin_trap();
    return 0;
}
