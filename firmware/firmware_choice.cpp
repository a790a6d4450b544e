#include "firmware/firmware_choice.h"

#include "device/device_catalogue.h"
#include "firmware/firmware_envelope.h"
#include "firmware/package_kind.h"
#include "platform/regular_file.h"

#include <sys/stat.h>

#include <cctype>
#include <utility>
#include <filesystem>

namespace {

const std::string_view packageExtension = ".voka";

bool isRegularFile(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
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
    if (firmwareFileKindAt(path) != FirmwareFileKind::raw) {
        choice.package = true;
        std::string error;
        FirmwarePackage package = readFirmwareFile(path, key, &error);
        if (!package.ok) {
            choice.corrupted = true;
            choice.why = error;
            return choice;
        }
        // No tiller model selected: no image fits, not even one with an empty name.
        const FirmwareImage* image = wantedName.empty() ? nullptr : findFirmwareImage(package, wantedName);
        if (!image) {
            choice.noImageForModel = true;
            return choice;
        }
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
    // Meant as a package but not one (damaged, or another file renamed):
    // written raw it would be anything but firmware.
    if (isPackageFileName(fileName)) {
        choice.corrupted = true;
        choice.why = "The file is named as a firmware package but does not begin like one.";
        return choice;
    }
    WholeFile raw = readWholeRegularFile(path, maxRawImageBytes);
    if (!raw.ok() || raw.bytes.empty()) {
        choice.corrupted = true;
        return choice;
    }
    choice.data = std::move(raw.bytes);
    choice.targetName = "BIN";
    choice.loaded = true;
    return choice;
}
