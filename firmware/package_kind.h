#pragma once
// What a firmware file is, told by its first bytes and never by its name: a
// plain package, a sealed one, or a raw image to be written as it stands.
#include <cstdint>
#include <span>
#include <string>

// The first four bytes of each kind of package.
inline constexpr char plainPackageMagic[] = "VOKA";
inline constexpr char sealedPackageMagic[] = "VOKE";

enum class FirmwareFileKind { raw, plainPackage, sealedPackage };

// By the first four bytes; anything shorter is raw.
FirmwareFileKind firmwareFileKindOf(std::span<const std::uint8_t> head);
// The same for the file at path, reading only its first bytes; raw when it
// cannot be read (the reader that follows says why).
FirmwareFileKind firmwareFileKindAt(const std::string& path);

// Why a raw image must not be written: it begins like a package, so it is
// one taken whole by mistake (its header would land in the vector table).
// Empty when it may be written.
std::string rawImageRefusal(std::span<const std::uint8_t> image);
