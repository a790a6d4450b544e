#include "tools/voka-pack/tool_files.h"

#include "platform/regular_file.h"
#include "platform/replace_file.h"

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
    int code = replaceFileContents(path, bytes);
    return code == 0 || failWith(error, "cannot write", path, code);
}
