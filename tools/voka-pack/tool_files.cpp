/*
 * Wraps the platform's whole-file read and file replacement in bool results with an error text
 * naming the action, the path and strerror of the code.
 */
#include "tools/voka-pack/tool_files.h"

#include "platform/regular_file.h"
#include "platform/replace_file.h"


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
    // No size limit is set. out takes whatever bytes came back even when false is returned.
    WholeFile file = readWholeRegularFile(path, UINT64_MAX);
    out = std::move(file.bytes);
    if (file.notRegular) {
        if (error)
            *error = "cannot read " + path + ": not a regular file";
        return false;
    }
    if (file.error != 0)
        return failWith(error, "cannot read", path, file.error);
    return true;
}

bool writeFileAtomically(const std::string& path, std::span<const std::uint8_t> bytes, std::string* error) {
    int code = replaceFileContents(path, bytes);
    // failWith always returns false, so the result is true only for code 0.
    return code == 0 || failWith(error, "cannot write", path, code);
}
