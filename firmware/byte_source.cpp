#include "firmware/byte_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

ByteSource memorySource(std::span<const std::uint8_t> bytes) {
    ByteSource source;
    source.bytes = bytes;
    source.size = bytes.size();
    return source;
}

bool openFileSource(ByteSource& source, const std::string& path) {
    source = ByteSource{};
    // Opened without blocking: opening a pipe for reading would otherwise wait
    // for a writer that may never come. Regular files never block.
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(fd);
        return false;
    }
    std::FILE* file = fdopen(fd, "rb");
    if (!file) {
        close(fd);
        return false;
    }
    source.file = file;
    source.size = static_cast<std::uint64_t>(info.st_size);
    return true;
}

void closeSource(ByteSource& source) {
    if (source.file)
        std::fclose(source.file);
    source = ByteSource{};
}

std::uint64_t remainingBytes(const ByteSource& source) {
    return source.position < source.size ? source.size - source.position : 0;
}

bool readBytes(ByteSource& source, void* out, std::size_t count) {
    if (count == 0)
        return true;
    if (source.file) {
        // The size was taken at open; a file cut short meanwhile shows up here.
        std::size_t got = std::fread(out, 1, count, source.file);
        source.position += got;
        return got == count;
    }
    if (count > remainingBytes(source)) {
        source.position = source.size;
        return false;
    }
    std::memcpy(out, source.bytes.data() + source.position, count);
    source.position += count;
    return true;
}

bool readU32(ByteSource& source, std::uint32_t& value) {
    std::uint8_t raw[4];
    if (!readBytes(source, raw, sizeof raw))
        return false;
    value = std::uint32_t(raw[0]) | std::uint32_t(raw[1]) << 8 | std::uint32_t(raw[2]) << 16 |
            std::uint32_t(raw[3]) << 24;
    return true;
}

bool readBuffer(ByteSource& source, std::uint32_t count, std::vector<std::uint8_t>& out) {
    if (count > remainingBytes(source))
        return false;
    if (!source.file) {
        // Straight from memory: one copy, no zero fill first.
        const std::uint8_t* from = source.bytes.data() + source.position;
        out.assign(from, from + count);
        source.position += count;
        return true;
    }
    out.assign(count, 0);
    return readBytes(source, out.data(), count);
}
