#include "tools/voka-pack/flash_command.h"

#include "device/boot_loader_bus.h"
#include "device/bus_device.h"
#include "device/bus_place_order.h"
#include "device/device_catalogue.h"
#include "device/device_id.h"
#include "device/usb_session.h"
#include "dfu/dfu_log.h"
#include "firmware/firmware_envelope.h"
#include "firmware/firmware_key.h"
#include "firmware/package_kind.h"
#include "tools/voka-pack/flash_progress.h"
#include "tools/voka-pack/tool_files.h"
#include "update/update_engine.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

namespace {

// How often the tool looks at the engine's report while it writes.
constexpr auto reportPeriod = std::chrono::milliseconds(5);

int failWith(int code, const std::string& message) {
    std::fprintf(stderr, "voka-pack: %s\n", message.c_str());
    std::fflush(stderr);
    return code;
}

// What is on the bus: the running tillers, in port order, and the boot loaders.
struct BusView {
    std::vector<DeviceId> tillers;
    std::vector<BootLoaderOnBus> bootLoaders;
};

BusView lookAtBus() {
    BusView view;
    for (const DeviceId& device : devicesOnBus())
        if (deviceKindOf(device) == DeviceKind::cpt || deviceKindOf(device) == DeviceKind::fo)
            view.tillers.push_back(device);
    std::sort(view.tillers.begin(), view.tillers.end(), [](const DeviceId& a, const DeviceId& b) {
        if (a.busPosition != b.busPosition) return busPlaceBefore(a.busPosition, b.busPosition);
        return busPlaceBefore(a.busIdentity, b.busIdentity);
    });
    view.bootLoaders = listBootLoaders();
    return view;
}

std::vector<DeviceId> tillersOfModel(const BusView& bus, const std::string& model) {
    std::vector<DeviceId> found;
    for (const DeviceId& tiller : bus.tillers)
        if (modelName(deviceKindOf(tiller)) == model) found.push_back(tiller);
    return found;
}

// --port names a tiller by its position, or where the system reports none
// by the bus and address the listing shows.
bool tillerAtPort(const DeviceId& tiller, const std::string& port) {
    return tiller.busPosition.empty() ? tiller.busIdentity == port : tiller.busPosition == port;
}

std::string placeOf(const DeviceId& tiller) {
    return tiller.busPosition.empty() ? "bus/address " + tiller.busIdentity : "port " + tiller.busPosition;
}

void listTillersOn(std::FILE* stream, const std::vector<DeviceId>& tillers) {
    for (const DeviceId& tiller : tillers)
        std::fprintf(stream, "  %s tiller at %s%s\n", modelName(deviceKindOf(tiller)).c_str(), placeOf(tiller).c_str(),
                     tiller.busPosition.empty() ? " (no port reported)" : "");
    std::fflush(stream);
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

std::string sentenceAfterComma(std::string text) {
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = char(text[0] - 'A' + 'a');
    return text;
}

// What an update that did not succeed ends the tool with: its line on the
// error stream and its exit status.
int failedUpdate(const UpdateOutcome& outcome, const std::string& model) {
    const std::string& why = outcome.why;
    switch (outcome.failedStep) {
    case UpdateStep::checkImage:
        return failWith(flashNoImage, why);
    case UpdateStep::switchTiller:
        return failWith(flashNoDevice, "the " + model + " tiller did not come back as a boot loader: " + why);
    case UpdateStep::findBootLoader:
        return failWith(flashNoDevice, why.empty() ? "the boot loader could not be opened" : why);
    case UpdateStep::readDescriptor:
        return failWith(flashDownloadFailed, why.empty() ? "the boot loader's descriptors could not be read" : why);
    case UpdateStep::verify:
        return failWith(flashVerifyMismatch, why);
    case UpdateStep::awaitRestart:
        return failWith(flashNoRestart, why);
    // The image went in, but the device was not seen to let go of DFU mode.
    case UpdateStep::leave:
        return failWith(flashDownloadFailed, "the image was written, but " + sentenceAfterComma(why) +
                                                 " Unplug it and plug it in; if it does not start, run the same "
                                                 "command again");
    default:
        return failWith(flashDownloadFailed, "the download failed; the device stays in its boot loader, "
                                             "run the same command again to write it" +
                                                 (why.empty() ? std::string() : " (" + why + ")"));
    }
}

}  // namespace

int runFlash(const FlashOptions& options) {
    std::vector<uint8_t> fileBytes;
    std::string error;
    if (!readWholeFile(options.path, fileBytes, &error)) return failWith(1, error);
    bool package = firmwareFileKindOf(fileBytes) != FirmwareFileKind::raw;
    FirmwarePackage contents;
    if (package) {
        contents = readFirmwareFile(options.path, firmwareKey, &error);
        if (!contents.ok) return failWith(1, options.path + ": " + error);
    }

    if (!startUsb()) return failWith(flashNoDevice, "USB is not available: no device can be reached");
    BusView bus = lookAtBus();
    // --port alone may name a running tiller: then that one is switched.
    const DeviceId* tillerNamed = nullptr;
    if (options.serial.empty() && !options.port.empty())
        for (const DeviceId& tiller : bus.tillers)
            if (!tillerNamed && tillerAtPort(tiller, options.port)) tillerNamed = &tiller;
    bool anyTiller = !bus.tillers.empty();
    bool named = (!options.serial.empty() || !options.port.empty()) && !tillerNamed;
    std::vector<BootLoaderOnBus> candidates = namedBootLoaders(bus, options);
    // A boot loader is written directly only when it cannot be another board:
    // named by the user, or the only device there is.
    bool direct = !tillerNamed && (named ? !candidates.empty() : candidates.size() == 1 && !anyTiller);
    // A boot loader says nothing of its model, and a tiller beside it may be
    // another one: its model comes from --model or a package's only image.
    std::string model = options.model;
    if (model.empty() && tillerNamed) model = modelName(deviceKindOf(*tillerNamed));
    if (model.empty() && !direct)
        model = !tillersOfModel(bus, "CPT").empty() ? "CPT" : !tillersOfModel(bus, "FO").empty() ? "FO" : "";
    if (tillerNamed && modelName(deviceKindOf(*tillerNamed)) != model) {
        stopUsb();
        return failWith(flashNoDevice, "the tiller at " + placeOf(*tillerNamed) + " is a " +
                                           modelName(deviceKindOf(*tillerNamed)) + " tiller, not " +
                                           (model == "FO" ? "an " : "a ") + model + " one; nothing is written");
    }
    // A raw image carries no model: beside tillers of both models none is picked for it.
    if (!package && options.model.empty() && !tillerNamed && !direct && !tillersOfModel(bus, "CPT").empty() &&
        !tillersOfModel(bus, "FO").empty()) {
        std::fprintf(stderr, "voka-pack: a raw image carries no model, and CPT and FO tillers are connected; nothing is "
                             "written. Name its model with --model, or the tiller with --port:\n");
        listTillersOn(stderr, bus.tillers);
        stopUsb();
        return flashNoDevice;
    }
    std::vector<DeviceId> switchable = tillerNamed ? std::vector<DeviceId>{*tillerNamed} : tillersOfModel(bus, model);
    bool tillerThere = !switchable.empty();
    if (named && candidates.size() > 1) {
        std::fprintf(stderr, "voka-pack: more than one boot loader matches; nothing is written:\n");
        listBootLoadersOn(stderr, candidates);
        stopUsb();
        return flashNoDevice;
    }
    if (named && candidates.empty()) {
        std::string wanted = options.serial.empty() ? " tiller and no boot loader"
                                                    : " boot loader with serial number " + options.serial;
        if (!options.port.empty()) wanted += " at port " + options.port;
        std::fprintf(stderr, "voka-pack: no%s; nothing is written. On the bus:\n", wanted.c_str());
        listTillersOn(stderr, bus.tillers);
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
    // A firmware update never guesses which tiller it writes.
    if (!direct && switchable.size() > 1) {
        std::fprintf(stderr, "voka-pack: %zu %s tillers are connected and an update must not guess which; nothing "
                             "is written. Name one with --port:\n",
                     switchable.size(), model.c_str());
        listTillersOn(stderr, switchable);
        stopUsb();
        return flashNoDevice;
    }

    // The image: the raw file, or the package's image for the model.
    std::vector<uint8_t> image = fileBytes;
    std::string version, modelOfImage;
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
        modelOfImage = chosen->name;
    }
    if (image.empty()) {
        stopUsb();
        return failWith(flashNoImage, "the image is empty");
    }

    setDFULogStream(options.verbose ? stdout : nullptr);
    UpdateRequest request;
    request.image = {image, package ? modelOfImage : std::string(rawImageName), version};
    request.verify = options.verify;
    if (!direct) {
        // That one tiller and no other, by its position (or bus and address).
        std::string where = tillerNamed ? " at " + placeOf(*tillerNamed) : "";
        std::printf("Switching the %s tiller%s into its boot loader...\n", model.c_str(), where.c_str());
        std::fflush(stdout);
        request.target.tiller = switchable[0];
    } else {
        // Without a position the serial alone names it; without either, it is the only one.
        request.target.inBootLoader = true;
        request.target.model = modelKind(model.empty() ? modelOfImage : model);
        request.target.bootLoader.busPosition = candidates[0].busPosition;
        request.target.bootLoader.serial = candidates[0].serial;
        std::printf("Writing the boot loader at port %s, serial %s directly.\n",
                    candidates[0].busPosition.empty() ? "(not reported)" : candidates[0].busPosition.c_str(),
                    candidates[0].serial.empty() ? "(none)" : candidates[0].serial.c_str());
        std::fflush(stdout);
    }

    UpdateEngine engine;
    engine.start(std::move(request));
    FlashProgress progress;
    bool writing = false, awaitingRestart = false;
    float shownShare = 0.0f;
    double restartSeconds = 0;  // from the start of the writing to the leave
    auto started = std::chrono::steady_clock::now();
    UpdateReport report;
    for (;; std::this_thread::sleep_for(reportPeriod)) {
        report = engine.take();
        if (!writing && (report.step >= UpdateStep::write || (report.outcome && report.outcome->succeeded))) {
            writing = true;
            std::printf("Writing %zu bytes%s%s in blocks of %u bytes...\n", image.size(), version.empty() ? "" : ", version ",
                        version.c_str(), unsigned(report.blockSize));
            std::fflush(stdout);
            started = std::chrono::steady_clock::now();
            progress = startFlashProgress(stdout, image.size(), report.blockSize);
        }
        if (writing && report.progress > shownShare) {
            shownShare = report.progress;
            showFlashProgress(progress, shownShare * 100.0f);
        }
        if (report.step == UpdateStep::awaitRestart && !awaitingRestart) {
            awaitingRestart = true;
            restartSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        }
        if (report.outcome) break;
    }
    endFlashProgress(progress);
    stopUsb();
    const UpdateOutcome& outcome = *report.outcome;
    if (!outcome.succeeded) return failedUpdate(outcome, model);
    if (!outcome.notice.empty()) std::printf("%s\n", outcome.notice.c_str());
    else if (options.verify) std::printf("Verified %zu bytes.\n", image.size());
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (!awaitingRestart) restartSeconds = seconds;
    std::printf("Flashed %zu bytes in %.1f s; the device restarts with its new firmware.\n", image.size(),
                restartSeconds);
    if (outcome.restartUnchecked) {
        std::printf("The boot loader's model is not known (a raw image without --model): nothing was waited for; "
                    "check that the tiller runs again.\n");
    } else {
        const DeviceId& tiller = outcome.restartedTiller;
        std::printf("The %s tiller runs again%s%s (%.2f s after the boot loader was let go).\n",
                    modelName(deviceKindOf(tiller)).c_str(), tiller.busPosition.empty() ? "" : " at port ",
                    tiller.busPosition.c_str(), seconds - restartSeconds);
    }
    std::fflush(stdout);
    return 0;
}
