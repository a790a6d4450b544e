// The envelope reader on arbitrary bytes, with the built-in key so that the
// sealed seeds reach the package inside.
#include "firmware/firmware_envelope.h"
#include "firmware/firmware_key.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string error;
    FirmwarePackage package = readFirmwareEnvelopeBytes({data, size}, firmwareKey, &error);
    if (!package.ok && (!package.images.empty() || error.empty()))
        __builtin_trap();
    std::size_t held = 0;
    for (const FirmwareImage& image : package.images)
        held += image.name.size() + image.version.size() + image.data.size();
    if (held > size)
        __builtin_trap();
    return 0;
}
