#include "platform/regular_file.h"

#include <unistd.h>

#include <cerrno>

WholeFile readWholeRegularFile(const std::string& path, std::uint64_t maxBytes) {
    WholeFile whole;
    RegularFile file = openRegularFile(path);
    whole.notRegular = file.notRegular;
    if (file.fd < 0) {
        whole.error = file.error;
        return whole;
    }
    if (file.size > maxBytes) {
        ::close(file.fd);
        whole.error = EFBIG;
        return whole;
    }
    whole.bytes.resize(static_cast<std::size_t>(file.size));
    std::size_t done = 0;
    while (done < whole.bytes.size()) {
        auto got = ::read(file.fd, whole.bytes.data() + done, static_cast<unsigned>(whole.bytes.size() - done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            whole.error = got < 0 ? errno : EIO;
            break;
        }
        done += static_cast<std::size_t>(got);
    }
    // A file that grew meanwhile is not taken half read.
    char extra;
    if (whole.error == 0 && ::read(file.fd, &extra, 1) != 0)
        whole.error = EIO;
    ::close(file.fd);
    if (whole.error != 0)
        whole.bytes.clear();
    return whole;
}
