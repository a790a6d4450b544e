#include "tools/voka-pack/tool_files.h"

#include "platform/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

bool failWith(std::string* error, const std::string& what, const std::string& path, int code) {
    if (error)
        *error = what + " " + path + ": " + std::strerror(code);
    return false;
}

} // namespace

bool readWholeFile(const std::string& path, std::vector<std::uint8_t>& out, std::string* error) {
    out.clear();
    RegularFile file = openRegularFile(path);
    if (file.notRegular) {
        if (error)
            *error = "cannot read " + path + ": not a regular file";
        return false;
    }
    if (file.fd < 0)
        return failWith(error, "cannot open", path, file.error);
    int fd = file.fd;
    out.resize(static_cast<std::size_t>(file.size));
    std::size_t done = 0;
    while (done < out.size()) {
        ssize_t got = ::read(fd, out.data() + done, out.size() - done);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            int code = got < 0 ? errno : EIO;
            ::close(fd);
            out.clear();
            return failWith(error, "cannot read", path, code);
        }
        done += std::size_t(got);
    }
    ::close(fd);
    return true;
}

bool writeFileAtomically(const std::string& path, std::span<const std::uint8_t> bytes, std::string* error) {
    std::string temporary = path + ".XXXXXX";
    int fd = mkstemp(temporary.data());
    if (fd < 0)
        return failWith(error, "cannot write", path, errno);
    // mkstemp makes the file private; give it the mode a plain create would.
    mode_t mask = umask(0);
    umask(mask);
    int code = 0;
    if (fchmod(fd, 0666 & ~mask) != 0)
        code = errno;
    std::size_t done = 0;
    while (code == 0 && done < bytes.size()) {
        ssize_t put = ::write(fd, bytes.data() + done, bytes.size() - done);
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
    bool written = code == 0;
    if (!written) {
        ::unlink(temporary.c_str());
        return failWith(error, "cannot write", path, code);
    }
    return true;
}
