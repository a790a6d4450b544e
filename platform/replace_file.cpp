#include "platform/replace_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>

static std::atomic<std::size_t> writeLimit{SIZE_MAX};
static std::atomic<int> writeLimitError{0};

void limitReplaceFileWritesForTests(std::size_t bytes, int error) {
    writeLimitError.store(error);
    writeLimit.store(bytes);
}

int replaceFileContents(const std::string& path, std::span<const std::uint8_t> bytes) {
    std::string temporary = path + ".XXXXXX";
    int fd = mkstemp(temporary.data());
    if (fd < 0)
        return errno;
    // mkstemp makes the file private; give it the mode a plain create would.
    mode_t mask = umask(0);
    umask(mask);
    int code = 0;
    if (fchmod(fd, 0666 & ~mask) != 0)
        code = errno;
    std::size_t done = 0;
    std::size_t limit = writeLimit.load();
    while (code == 0 && done < bytes.size()) {
        if (done >= limit) {
            code = writeLimitError.load();
            break;
        }
        ssize_t put = ::write(fd, bytes.data() + done, std::min(bytes.size(), limit) - done);
        if (put < 0 && errno == EINTR)
            continue;
        if (put < 0)
            code = errno;
        else if (put == 0)
            code = EIO;
        else
            done += std::size_t(put);
    }
    if (code == 0 && fsync(fd) != 0)
        code = errno;
    if (::close(fd) != 0 && code == 0)
        code = errno;
    if (code == 0 && std::rename(temporary.c_str(), path.c_str()) != 0)
        code = errno;
    if (code != 0)
        ::unlink(temporary.c_str());
    return code;
}
