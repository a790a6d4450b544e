#include "platform/symbolic_link.h"

#include <unistd.h>

std::string readSymbolicLink(const std::string& path) {
    char target[4096];
    ssize_t length = readlink(path.c_str(), target, sizeof target);
    // A target that fills the buffer may have been cut short.
    if (length <= 0 || length == ssize_t(sizeof target)) return {};
    return std::string(target, size_t(length));
}
