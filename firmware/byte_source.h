#pragma once
// Sequential reading of little-endian records from a file or from memory, for
// the package and envelope readers. Both readers run the same steps over
// either kind of input, and every length they meet is checked against
// remainingBytes() before anything is allocated for it.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

struct ByteSource {
    std::FILE* file = nullptr;            // read from here when open, else from bytes
    std::span<const std::uint8_t> bytes;
    std::uint64_t size = 0;
    std::uint64_t position = 0;
};

ByteSource memorySource(std::span<const std::uint8_t> bytes);
// Opens a regular file for reading; false when it cannot be opened or is not a
// regular file (a directory or a pipe has no size to check lengths against).
// Never blocks on a pipe or a device node.
bool openFileSource(ByteSource& source, const std::string& path);
void closeSource(ByteSource& source);

std::uint64_t remainingBytes(const ByteSource& source);
// False when fewer than count bytes arrive.
bool readBytes(ByteSource& source, void* out, std::size_t count);
bool readU32(ByteSource& source, std::uint32_t& value);
// Reads count bytes into a new buffer, refusing counts larger than what remains.
bool readBuffer(ByteSource& source, std::uint32_t count, std::vector<std::uint8_t>& out);
