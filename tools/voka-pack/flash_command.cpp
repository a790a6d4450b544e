#include "tools/voka-pack/flash_command.h"

#include "device/boot_loader_bus.h"
#include "device/boot_loader_switch.h"
#include "device/device_catalogue.h"
#include "device/device_selection.h"
#include "device/usb_session.h"
#include "dfu/dfu_connection.h"
#include "dfu/dfu_download.h"
#include "dfu/dfu_log.h"
#include "dfu/dfu_upload.h"
#include "firmware/firmware_envelope.h"
#include "firmware/firmware_key.h"
#include "tools/voka-pack/flash_progress.h"
#include "tools/voka-pack/tool_files.h"

#include <libusb-1.0/libusb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

namespace {

constexpr uint32_t flashAddress = 0x08000000;

int failWith(int code, const std::string& message) {
    std::fprintf(stderr, "voka-pack: %s\n", message.c_str());
    std::fflush(stderr);
    return code;
}

// What is on the bus: the first tiller of each model and the boot loaders.
struct BusView {
    bool cpt = false, fo = false;
    std::vector<BootLoaderOnBus> bootLoaders;
};

BusView lookAtBus() {
    BusView view;
    view.cpt = deviceOnBus(nullptr, tillerVendorId, cptProductId);
    view.fo = deviceOnBus(nullptr, tillerVendorId, foProductId);
    view.bootLoaders = listBootLoaders();
    return view;
}

// The boot loaders --serial and --port name; all of them when neither is given.
std::vector<BootLoaderOnBus> namedBootLoaders(const BusView& bus, const FlashOptions& options) {
    std::vector<BootLoaderOnBus> named;
    for (const BootLoaderOnBus& loader : bus.bootLoaders)
        if ((options.serial.empty() || loader.serial == options.serial) &&
            (options.port.empty() || loader.busPosition == options.port))
            named.push_back(loader);
    return named;
}

void listBootLoadersOn(std::FILE* stream, const std::vector<BootLoaderOnBus>& loaders) {
    for (const BootLoaderOnBus& loader : loaders)
        std::fprintf(stream, "  boot loader at port %s, serial %s%s\n",
                     loader.busPosition.empty() ? "(not reported)" : loader.busPosition.c_str(),
                     loader.serial.empty() ? "(none)" : loader.serial.c_str(),
                     loader.openError.empty() ? "" : " (cannot be opened)");
    std::fflush(stream);
}

bool isPackageFile(const std::vector<uint8_t>& bytes) {
    return bytes.size() >= 4 && (std::memcmp(bytes.data(), "VOKA", 4) == 0 || std::memcmp(bytes.data(), "VOKE", 4) == 0);
}

struct FlashRun {
    int code = 0;
    bool verifyMismatch = false;
    std::chrono::steady_clock::time_point writeStart;
};

// Reads the flash back and compares it with the image, before the end of the download.
bool verifyFlash(const std::vector<uint8_t>& image, FlashRun& run) {
    std::vector<uint8_t> back;
    if (!readDFUMemory(dfuConnection, flashAddress, image.size(), back)) {
        run.verifyMismatch = true;
        failWith(flashVerifyMismatch, "verify: the flash could not be read back");
        return false;
    }
    auto mismatch = std::mismatch(image.begin(), image.end(), back.begin());
    if (mismatch.first != image.end()) {
        size_t at = size_t(mismatch.first - image.begin());
        char text[160];
        std::snprintf(text, sizeof text, "verify failed: the flash differs from the image at 0x%08zx (0x%02x, expected 0x%02x)",
                      size_t(flashAddress) + at, unsigned(*mismatch.second), unsigned(*mismatch.first));
        run.verifyMismatch = true;
        failWith(flashVerifyMismatch, text);
        return false;
    }
    std::printf("Verified %zu bytes.\n", image.size());
    std::fflush(stdout);
    return true;
}

}  // namespace

int runFlash(const FlashOptions& options) {
    std::vector<uint8_t> fileBytes;
    std::string error;
    if (!readWholeFile(options.path, fileBytes, &error)) return failWith(1, error);
    bool package = isPackageFile(fileBytes);
    FirmwarePackage contents;
    if (package) {
        contents = readFirmwareFile(options.path, firmwareKey, &error);
        if (!contents.ok) return failWith(1, options.path + ": " + error);
    }

    if (!startUsb()) return failWith(flashNoDevice, "USB is not available: no device can be reached");
    BusView bus = lookAtBus();
    bool anyTiller = bus.cpt || bus.fo;
    bool named = !options.serial.empty() || !options.port.empty();
    std::vector<BootLoaderOnBus> candidates = namedBootLoaders(bus, options);
    // A boot loader is written directly only when it cannot be another board:
    // named by the user, or the only device there is.
    bool direct = named ? !candidates.empty() : candidates.size() == 1 && !anyTiller;
    // A boot loader says nothing of its model, and a tiller beside it may be
    // another one: its model comes from --model or a package's only image.
    std::string model = options.model;
    if (model.empty() && !direct) model = bus.cpt ? "CPT" : bus.fo ? "FO" : "";
    bool tillerThere = (model == "CPT" && bus.cpt) || (model == "FO" && bus.fo);
    if (named && candidates.size() > 1) {
        std::fprintf(stderr, "voka-pack: more than one boot loader matches; nothing is written:\n");
        listBootLoadersOn(stderr, candidates);
        stopUsb();
        return flashNoDevice;
    }
    if (named && candidates.empty()) {
        std::string wanted = options.serial.empty() ? "" : " with serial number " + options.serial;
        if (!options.port.empty()) wanted += " at port " + options.port;
        std::fprintf(stderr, "voka-pack: no boot loader%s; nothing is written. On the bus:\n", wanted.c_str());
        listBootLoadersOn(stderr, bus.bootLoaders);
        stopUsb();
        return flashNoDevice;
    }
    if (!direct && !tillerThere && !bus.bootLoaders.empty()) {
        std::fprintf(stderr, "voka-pack: boot loaders are on the bus, and any STM32 board can be one; nothing is "
                             "written. Name the tiller's with --serial S or --port BUS-PORTS:\n");
        listBootLoadersOn(stderr, bus.bootLoaders);
        stopUsb();
        return flashNoDevice;
    }
    if (!direct && !tillerThere) {
        stopUsb();
        return failWith(flashNoDevice, model.empty() ? "no tiller and no boot loader is connected"
                                                     : "no " + model + " tiller and no boot loader is connected");
    }

    // The image: the raw file, or the package's image for the model.
    std::vector<uint8_t> image = fileBytes;
    std::string version;
    if (package) {
        const FirmwareImage* chosen = nullptr;
        if (!model.empty()) chosen = findFirmwareImage(contents, model);
        else if (contents.images.size() == 1) chosen = &contents.images[0];
        else {
            stopUsb();
            return failWith(2, options.path + " holds several images and a boot loader is written directly: say "
                                              "which with --model CPT or --model FO; nothing is written");
        }
        if (!chosen) {
            stopUsb();
            return failWith(flashNoImage, options.path + " has no image for the " + model + " tiller");
        }
        image = chosen->data;
        version = chosen->version;
    }
    if (image.empty()) {
        stopUsb();
        return failWith(flashNoImage, "the image is empty");
    }

    setDFULogStream(options.verbose ? stdout : nullptr);
    BootLoaderTarget target;
    if (!direct) {
        std::printf("Switching the %s tiller into its boot loader...\n", model.c_str());
        std::fflush(stdout);
        selectedVendorId = tillerVendorId;
        selectedProductId = model == "CPT" ? cptProductId : foProductId;
        isCptModel = model == "CPT";
        isFoModel = model == "FO";
        static const std::atomic<bool> neverStop{false};
        std::string why;
        if (!enterBootLoader(neverStop, &target, &why)) {
            stopUsb();
            return failWith(flashNoDevice, "the " + model + " tiller did not come back as a boot loader: " + why);
        }
    } else {
        target.busPosition = candidates[0].busPosition;
        target.serial = candidates[0].serial;
        // Without a position the serial alone names it; without either, it is the only one.
        std::printf("Writing the boot loader at port %s, serial %s directly.\n",
                    target.busPosition.empty() ? "(not reported)" : target.busPosition.c_str(),
                    target.serial.empty() ? "(none)" : target.serial.c_str());
        std::fflush(stdout);
    }

    dfuConnection.configuration = 1;
    std::string why;
    // Right after a switch the boot loader may still be settling: the full detection then.
    bool open = openDFUDevice(dfuConnection, target, &why) ||
                (!direct && waitForDFUDevice(dfuConnection, target, &why));
    if (!open) {
        stopUsb();
        return failWith(flashNoDevice, why.empty() ? "the boot loader could not be opened" : why);
    }
    if (!getDFUDescriptor(dfuConnection, &why)) {
        closeDFUDevice(dfuConnection);
        stopUsb();
        return failWith(flashDownloadFailed, why.empty() ? "the boot loader's descriptors could not be read" : why);
    }

    size_t blockSize = dfuConnection.transferSize;
    std::printf("Writing %zu bytes%s%s in blocks of %zu bytes...\n", image.size(), version.empty() ? "" : ", version ",
                version.c_str(), blockSize);
    std::fflush(stdout);
    auto started = std::chrono::steady_clock::now();
    FlashProgress progress = startFlashProgress(stdout, image.size(), blockSize);
    FlashRun run;
    std::function<bool()> verify;
    if (options.verify) verify = [&] {
        endFlashProgress(progress);
        return verifyFlash(image, run);
    };
    bool ok = uploadFirmwareFromBuffer(
        dfuConnection, image, flashAddress, 0, 0, [&](float percent) { showFlashProgress(progress, percent); }, {},
        verify);
    endFlashProgress(progress);
    if (!ok) {
        closeDFUDevice(dfuConnection);
        stopUsb();
        if (run.verifyMismatch) return flashVerifyMismatch;
        return failWith(flashDownloadFailed, "the download failed; the device stays in its boot loader, "
                                             "run the same command again to write it");
    }
    leaveDFUMode(dfuConnection);
    closeDFUDevice(dfuConnection);
    stopUsb();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("Flashed %zu bytes in %.1f s; the device restarts with its new firmware.\n", image.size(), seconds);
    std::fflush(stdout);
    return 0;
}
