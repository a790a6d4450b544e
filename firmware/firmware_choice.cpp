#include "firmware/firmware_choice.h"

#include "device/device_catalogue.h"
#include "firmware/firmware_envelope.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <filesystem>

namespace {

const std::string_view packageExtension = ".voka";

bool isRegularFile(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// The whole file, or false. Opened without blocking so that a file swapped for
// a pipe after the check cannot hang the caller.
bool readRawImage(const std::string& path, std::vector<std::uint8_t>& out) {
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat info;
    bool ok = fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && std::uint64_t(info.st_size) <= maxRawImageBytes;
    if (ok) {
        out.resize(std::size_t(info.st_size));
        std::size_t done = 0;
        while (ok && done < out.size()) {
            ssize_t got = read(fd, out.data() + done, out.size() - done);
            if (got < 0 && errno == EINTR)
                continue;
            ok = got > 0;
            if (ok)
                done += std::size_t(got);
        }
        // A file that grew meanwhile is not taken half read.
        char extra;
        ok = ok && read(fd, &extra, 1) == 0;
    }
    close(fd);
    if (!ok)
        out.clear();
    return ok;
}

} // namespace

bool isPackageFileName(std::string_view fileName) {
    if (fileName.size() < packageExtension.size())
        return false;
    std::string_view tail = fileName.substr(fileName.size() - packageExtension.size());
    for (std::size_t i = 0; i < tail.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(tail[i])) != packageExtension[i])
            return false;
    return true;
}

std::string wantedImageName(bool isCpt, bool isFo, std::uint16_t vendorId, std::uint16_t productId) {
    if (isCpt)
        return "CPT";
    if (isFo)
        return "FO";
    if (vendorId == tillerVendorId && productId == cptProductId)
        return "CPT";
    if (vendorId == tillerVendorId && productId == foProductId)
        return "FO";
    return "";
}

FirmwareChoice loadFirmwareChoice(const std::string& path, std::string_view wantedName,
                                  std::span<const std::uint8_t> key) {
    FirmwareChoice choice;
    if (!isRegularFile(path)) {
        choice.corrupted = true;
        return choice;
    }
    std::string fileName = std::filesystem::path(path).filename().string();
    if (isPackageFileName(fileName)) {
        FirmwarePackage package = readFirmwareFile(path, key);
        if (!package.ok) {
            choice.corrupted = true;
            return choice;
        }
        // No tiller model selected: no image fits, not even one with an empty name.
        const FirmwareImage* image = wantedName.empty() ? nullptr : findFirmwareImage(package, wantedName);
        if (!image)
            return choice;
        // Writing nothing would still erase the tiller's flash.
        if (image->data.empty()) {
            choice.corrupted = true;
            return choice;
        }
        choice.data = image->data;
        choice.targetName = image->name;
        choice.version = image->version;
        choice.loaded = true;
        return choice;
    }
    if (!readRawImage(path, choice.data) || choice.data.empty()) {
        choice.data.clear();
        choice.corrupted = true;
        return choice;
    }
    choice.targetName = "BIN";
    choice.loaded = true;
    return choice;
}
