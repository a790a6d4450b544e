#pragma once
// Loading the firmware file the user chose on the update page: a package
// (plain or sealed, told by its first bytes whatever its name), from which the
// selected tiller's image is taken, or any other file, taken whole as a raw
// image. A file named ".voka" that is no package is refused, not taken raw.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// A raw image larger than this is refused: far above any tiller's flash, and
// it keeps a wrongly chosen huge file out of memory.
constexpr std::uint64_t maxRawImageBytes = 16u << 20;

struct FirmwareChoice {
    bool loaded = false;     // data holds an image that may be written
    bool corrupted = false;  // the file could not be read, or its image is empty
    bool noImageForModel = false;  // a good package without an image of the wanted name
    bool package = false;    // the file begins like a package, plain or sealed
    std::string why;         // when corrupted and the reason is known: in words
    std::vector<std::uint8_t> data;
    std::string targetName;  // "CPT", "FO", or "BIN" for a raw image
    std::string version;     // empty for a raw image
};

// A name ending in ".voka" in any case, with something before it or not.
// It only ever refuses a file; what a file is comes from its content.
bool isPackageFileName(std::string_view fileName);

// The image a package must hold for the selected device: "CPT", "FO", or ""
// when the selection is neither tiller.
std::string wantedImageName(bool isCpt, bool isFo, std::uint16_t vendorId, std::uint16_t productId);

// Reads the file at path. A package without the wanted image loads nothing
// and is not corrupted. Special files (pipes, devices) are refused without
// being opened. key: the firmware key when it holds 32 bytes, else empty.
FirmwareChoice loadFirmwareChoice(const std::string& path, std::string_view wantedName,
                                  std::span<const std::uint8_t> key);
