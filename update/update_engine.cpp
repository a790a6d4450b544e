#include "update/update_engine.h"

#include "device/boot_loader_switch.h"
#include "device/device_poller.h"
#include "device/device_state.h"
#include "device/diagnostic_line.h"
#include "dfu/dfu_connection.h"
#include "dfu/dfu_download.h"
#include "dfu/dfu_log.h"
#include "dfu/dfu_upload.h"
#include "dfu/dfu_wait.h"
#include "firmware/firmware_version.h"
#include "firmware/package_kind.h"
#include "update/tiller_restart.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>

static constexpr uint32_t flashStartAddress = 0x08000000;
// From the boot loader opening to its descriptor read.
static constexpr int waitBeforeDescriptorMs = 400;

// What the worker and the caller share. The worker holds it too, so a worker
// left running at exit never outlives it.
struct UpdateEngine::Shared {
    std::mutex mutex;
    std::condition_variable ended;
    UpdateStep step = UpdateStep::idle;    // under mutex; written by the worker
    float progress = 0.0f;                 // under mutex; written by the worker
    uint16_t blockSize = 0;                // under mutex; written by the worker
    std::optional<UpdateOutcome> outcome;  // under mutex; written by the worker or start()
    bool workerEnded = true;               // under mutex
    std::atomic<bool> stop{false};         // written by the caller
    std::function<void(UpdateStep)> stepHook;  // under mutex; tests only

    void post(UpdateStep s) {
        std::function<void(UpdateStep)> hook;
        {
            std::lock_guard<std::mutex> lock(mutex);
            step = s;
            hook = stepHook;
        }
        if (hook) hook(s);
    }
};

float downloadShare(float percent) { return std::min(percent / 100.0f, 1.0f); }

// The model of the tiller the request is for: a running tiller's by its IDs.
static DeviceKind targetModel(const UpdateTarget& target) {
    return target.inBootLoader ? target.model : deviceKindOf(target.tiller);
}

// There is one record: an update of another tiller would overwrite the note
// of one that may still be stuck in its boot loader.
static std::string unfinishedUpdateRefusal(const UpdateRequest& request) {
    const UpdateTarget& target = request.target;
    if (target.inBootLoader || request.recordPath.empty() || !std::filesystem::exists(request.recordPath)) return "";
    UpdateRecord record;
    if (!readUpdateRecord(request.recordPath, &record, nullptr)) return "";
    const std::string& position = target.tiller.busPosition;
    bool sameTiller = record.model == modelName(deviceKindOf(target.tiller)) &&
                      (record.busPosition.empty() || position.empty() || record.busPosition == position);
    if (sameTiller) return "";
    return "An update of the " + record.model + " tiller" +
           (record.busPosition.empty() ? std::string() : " at port " + record.busPosition) +
           " did not finish: finish it first (select \"Updating Firmware\"), or, if that tiller runs again, delete " +
           request.recordPath + ". Nothing was switched.";
}

static std::string imageRefusal(const UpdateRequest& request) {
    const UpdateTarget& target = request.target;
    DeviceKind model = targetModel(target);
    if (!target.inBootLoader && model != DeviceKind::cpt && model != DeviceKind::fo)
        return "No tiller is selected: nothing was switched.";
    std::string unfinished = unfinishedUpdateRefusal(request);
    if (!unfinished.empty()) return unfinished;
    if (request.image.bytes.empty()) return "The image is empty: nothing was written.";
    if (request.image.model == rawImageName) {
        std::string refusal = rawImageRefusal(request.image.bytes);
        if (!refusal.empty()) return refusal;
    }
    // A raw image carries no model: the user named the tiller it is for.
    if (request.image.model == rawImageName || modelKind(request.image.model) == model) return "";
    if (model == DeviceKind::none)
        return "The image is for the " + request.image.model +
               " tiller, and the boot loader's model is not known: nothing was written.";
    return "The image is for the " + request.image.model + " tiller, not the selected " + modelName(model) +
           " tiller: nothing was switched.";
}

// A sentence of the flasher's, to follow a colon.
static std::string sentenceInside(std::string text) {
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = char(text[0] - 'A' + 'a');
    return text;
}

// One run of the sequence, on the worker.
class UpdateRun {
public:
    UpdateRun(UpdateEngine::Shared& shared, UpdateRequest taken) : shared(shared), request(std::move(taken)) {
        connection.stop = &shared.stop;
        keepRecord = !request.recordPath.empty();
        record = request.record;
        DeviceKind model = targetModel(request.target);
        record.model = model != DeviceKind::none ? modelName(model) : request.image.model;
        record.imageVersion = request.image.version;
    }

    UpdateOutcome go() {
        writeRecord();
        bool switched = !request.target.inBootLoader;
        if (switched) {
            if (!switchTiller()) return outcome;
        } else {
            target = request.target.bootLoader;
        }
        bool done = findBootLoader(switched ? DFUSettle::afterSwitch : DFUSettle::none) && readDescriptor() &&
                    writeImage() && (!request.verify || verifyWritten()) && noteRestart() && leave();
        closeDFUDevice(connection);
        return done && awaitRestart() ? succeed() : outcome;
    }

private:
    bool stopped() const { return shared.stop.load(); }

    bool fail(UpdateStep step, const std::string& why, bool mayBeInBootLoader) {
        outcome.failedStep = step;
        outcome.why = why;
        outcome.stopped = stopped();
        outcome.mayBeInBootLoader = mayBeInBootLoader;
        return false;
    }

    void writeRecord() {
        if (!keepRecord) return;
        std::string error;
        // Without the record a stuck tiller is harder to bring back, but the update itself can go on.
        if (!writeUpdateRecord(request.recordPath, record, &error)) errorLine(error);
    }

    void removeRecord() {
        if (!keepRecord) return;
        if (!removeUpdateRecord(request.recordPath)) errorLine("Cannot remove the update record " + request.recordPath);
    }

    bool switchTiller() {
        shared.post(UpdateStep::switchTiller);
        TillerSwitch tillerSwitch;
        tillerSwitch.tiller = request.target.tiller;
        // Where the tiller was, written at once: a program killed during the
        // wait leaves a record that still finds its boot loader.
        tillerSwitch.sent = [this](const std::string& position) {
            if (!keepRecord || position.empty() || position == record.busPosition) return;
            record.busPosition = position;
            writeRecord();
        };
        std::string error;
        bool appeared = switchTillerToBootLoader(shared.stop, tillerSwitch, &target, &error);
        if (keepRecord && appeared) {
            record.busPosition = target.busPosition;
            record.serial = target.serial;
            writeRecord();
        } else if (keepRecord && !tillerSwitch.tillerLeft) {
            // The tiller never left: nothing to finish, and a position without a
            // serial would let any later boot loader there pass for it.
            removeRecord();
        }
        if (appeared && !stopped()) return true;
        return fail(UpdateStep::switchTiller, error, appeared || tillerSwitch.tillerLeft);
    }

    bool findBootLoader(DFUSettle settle) {
        shared.post(UpdateStep::findBootLoader);
        connection.configuration = 1;
        std::string why;
        if (waitForDFUDevice(connection, target, settle, &why)) return true;
        dfuError("No DFU device detected");
        return fail(UpdateStep::findBootLoader, why, true);
    }

    bool readDescriptor() {
        shared.post(UpdateStep::readDescriptor);
        std::string why;
        if (dfuSleepMs(connection, waitBeforeDescriptorMs) && getDFUDescriptor(connection, &why)) {
            std::lock_guard<std::mutex> lock(shared.mutex);
            shared.blockSize = connection.transferSize;
            return true;
        }
        dfuError("Failed to get DFU descriptor");
        return fail(UpdateStep::readDescriptor, why.empty() ? "Stopped before the update: the program is closing." : why,
                    true);
    }

    // Before the boot loader is let go: the flash must hold the image.
    bool verifyWritten() {
        shared.post(UpdateStep::verify);
        const std::vector<uint8_t>& image = request.image.bytes;
        std::vector<uint8_t> back;
        DFUReadBack read = readDFUMemory(connection, flashStartAddress, image.size(), back);
        // Read-out protection: the status checks of the write still stand.
        if (read == DFUReadBack::refused) {
            dfuError(connection.failure);
            notice = connection.failure;
            return true;
        }
        if (read == DFUReadBack::failed)
            return fail(UpdateStep::verify, "verify: the flash could not be read back", true);
        auto mismatch = std::mismatch(image.begin(), image.end(), back.begin(), back.end());
        if (mismatch.first != image.end()) {
            size_t at = size_t(mismatch.first - image.begin());
            char text[160];
            std::snprintf(text, sizeof text,
                          "verify failed: the flash differs from the image at 0x%08zx (0x%02x, expected 0x%02x)",
                          size_t(flashStartAddress) + at, unsigned(*mismatch.second), unsigned(*mismatch.first));
            return fail(UpdateStep::verify, text, true);
        }
        return true;
    }

    bool writeImage() {
        const UpdateImage& image = request.image;
        dfuLog("\n>>> Starting Async Firmware Upload thr...");
        dfuLog("Firmware buffer size: " + std::to_string(image.bytes.size()) + " bytes");
        dfuLog("Interface: " + std::to_string(connection.interfaceNumber) +
               ", Alt setting: " + std::to_string(connection.altSetting));
        dfuLog(">>> Main thread continuing. Upload in background...");
        dfuLog("\n>>> Firmware upload thread started!");
        dfuLog(">>> Calling Upload Firmware From Buffer...");
        shared.post(UpdateStep::write);
        auto onProgress = [this](float percent) {
            std::lock_guard<std::mutex> lock(shared.mutex);
            shared.progress = downloadShare(percent);
        };
        bool ok = downloadFirmwareImage(connection, image.bytes, flashStartAddress, onProgress);
        dfuLog(std::string("\n>>> Upload From Buffer Returned: ") + (ok ? "SUCCESS" : "FAILURE"));
        if (ok) return true;
        dfuError("Failed to upload firmware from memory (" + image.model + " " + image.version + ")");
        if (connection.failure.empty())
            return fail(UpdateStep::write, "Writing the firmware failed; the tiller stays in its boot loader.", true);
        return fail(UpdateStep::write,
                    "Writing the firmware failed: " + sentenceInside(connection.failure) +
                        " The tiller stays in its boot loader.",
                    true);
    }

    // The end of the download and the leave request both count: a boot
    // loader that refused either, or reported an error, may still be there.
    bool leave() {
        {
            std::lock_guard<std::mutex> lock(shared.mutex);
            shared.progress = 1.0f;
        }
        shared.post(UpdateStep::leave);
        if (endDFUDownload(connection) && leaveDFUMode(connection)) return true;
        if (stopped()) return fail(UpdateStep::leave, "Stopped while the boot loader was let go: the program is closing.", true);
        std::string why = connection.failure.empty() ? "The boot loader could not be let go." : connection.failure;
        return fail(UpdateStep::leave, why + " The tiller may still be in its boot loader.", true);
    }

    // The model the tiller comes back as: the target's, else the package's
    // image's; none for a raw image to a boot loader of no known model.
    DeviceKind restartModel() const {
        DeviceKind model = targetModel(request.target);
        return model != DeviceKind::none ? model : modelKind(request.image.model);
    }

    // Before the leave: where the boot loader sits, and which tillers of its
    // model are on the bus already.
    bool noteRestart() {
        if (restartModel() == DeviceKind::none) return true;
        std::string position = connection.handle ? busPositionOf(libusb_get_device(connection.handle)) : "";
        restart = noteTillerRestart(restartModel(), position);
        return true;
    }

    // Only a tiller running again proves the update: until then the record stays.
    bool awaitRestart() {
        if (restartModel() == DeviceKind::none) {
            restartUnchecked = true;
            return true;
        }
        shared.post(UpdateStep::awaitRestart);
        std::string position;
        if (waitForTillerRestart(shared.stop, restart, &position)) {
            restartedTiller = restart.tiller;
            restartedTiller.busPosition = position;
            return true;
        }
        if (stopped())
            return fail(UpdateStep::awaitRestart, "Stopped waiting for the tiller to start: the program is closing.",
                        true);
        std::string why = "The " + modelName(restartModel()) +
                          " tiller did not start after the update. It is still in its boot loader; finish the update "
                          "again, or unplug it and plug it in.";
        errorLine(why);
        return fail(UpdateStep::awaitRestart, why, true);
    }

    UpdateOutcome succeed() {
        shared.post(UpdateStep::removeRecord);
        removeRecord();
        UpdateOutcome success;
        success.succeeded = true;
        success.writtenModel = request.image.model;
        success.writtenVersion = request.image.version;
        success.restartedTiller = restartedTiller;
        success.restartUnchecked = restartUnchecked;
        success.notice = notice;
        return success;
    }

    UpdateEngine::Shared& shared;
    UpdateRequest request;
    DFUConnection connection;
    BootLoaderTarget target;
    bool keepRecord = false;
    UpdateRecord record;
    TillerRestart restart;
    DeviceId restartedTiller;
    bool restartUnchecked = false;
    std::string notice;  // for the outcome of a success
    UpdateOutcome outcome;
};

static void runUpdate(std::shared_ptr<UpdateEngine::Shared> shared, UpdateRequest request) {
    UpdateOutcome outcome = UpdateRun(*shared, std::move(request)).go();
    std::lock_guard<std::mutex> lock(shared->mutex);
    shared->step = UpdateStep::idle;
    shared->outcome = std::move(outcome);
    shared->workerEnded = true;
    shared->ended.notify_all();
}

UpdateEngine::UpdateEngine() : shared(std::make_shared<Shared>()) {}

UpdateEngine::~UpdateEngine() {
    if (!worker.joinable()) return;
    stop();
    worker.join();
}

bool UpdateEngine::start(UpdateRequest request) {
    if (running()) return false;
    watch = VersionWatch();
    std::string refusal = imageRefusal(request);
    {
        std::lock_guard<std::mutex> lock(shared->mutex);
        shared->progress = 0.0f;
        shared->blockSize = 0;
        shared->outcome.reset();
        if (!refusal.empty()) {
            UpdateOutcome refused;
            refused.failedStep = UpdateStep::checkImage;
            refused.why = refusal;
            shared->outcome = refused;
        } else {
            shared->step = request.target.inBootLoader ? UpdateStep::findBootLoader : UpdateStep::checkImage;
            shared->workerEnded = false;
        }
    }
    if (!refusal.empty()) {
        errorLine(refusal);
        return true;
    }
    shared->stop.store(false);
    holdPollerOff();
    try {
        worker = std::thread(runUpdate, shared, std::move(request));
    } catch (...) {
        std::lock_guard<std::mutex> lock(shared->mutex);
        shared->step = UpdateStep::idle;
        shared->workerEnded = true;
        releasePoller();
        throw;
    }
    return true;
}

UpdateReport UpdateEngine::take() {
    UpdateReport report;
    bool ended = false;
    {
        std::lock_guard<std::mutex> lock(shared->mutex);
        report.step = shared->step;
        report.progress = shared->progress;
        report.blockSize = shared->blockSize;
        report.outcome = std::move(shared->outcome);
        shared->outcome.reset();
        ended = shared->workerEnded;
    }
    if (ended && worker.joinable() && report.outcome) {
        // It has posted its outcome: all that is left of it is its return.
        worker.join();
        releasePoller();
        const UpdateOutcome& outcome = *report.outcome;
        if (outcome.succeeded && !outcome.writtenVersion.empty()) {
            watch.phase = VersionWatch::Phase::awaitingRestart;
            watch.model = outcome.writtenModel;
            watch.version = outcome.writtenVersion;
            watch.tiller = outcome.restartedTiller;
        }
    }
    report.versionNotice = watchVersion();
    return report;
}

// The poller holds the tiller that ran again after the update: its model, and
// its position where both are known.
bool UpdateEngine::pollsRestartedTiller() const {
    DeviceId polled = polledDevice();
    if (modelName(deviceKindOf(polled)) != watch.model) return false;
    if (watch.tiller.busPosition.empty()) return true;
    return polled.busPosition == watch.tiller.busPosition;
}

// The restarted poller first forgets the old answer; only a later one counts.
std::string UpdateEngine::watchVersion() {
    using Phase = VersionWatch::Phase;
    if (watch.phase == Phase::awaitingRestart) {
        if (!versionResolved.load()) watch.phase = Phase::awaitingVersion;
        return "";
    }
    if (watch.phase != Phase::awaitingVersion) return "";
    if (!deviceConnected.load() || !versionResolved.load()) return "";
    if (!pollsRestartedTiller()) {
        // Another tiller's answer: the next one counts only once the poller has forgotten it.
        watch.phase = Phase::awaitingRestart;
        return "";
    }
    watch.phase = Phase::none;
    std::string reported = firmwareVersionCopy();
    std::string notice;
    if (reported == unknownFirmwareText) {
        // The poller gave up on the request: there is no version to compare.
        notice = "The " + watch.model + " tiller did not report its version; " + watch.version + " was written.";
    } else if (compareVersionTexts(watch.version, reported) != 0) {
        notice = "The " + watch.model + " tiller reports firmware " + reported + ", not the written " + watch.version + ".";
    }
    if (!notice.empty()) errorLine(notice);
    return notice;
}

bool UpdateEngine::running() const { return worker.joinable(); }

void UpdateEngine::stop() { shared->stop.store(true); }

bool UpdateEngine::stopAndWait(std::chrono::milliseconds limit) {
    watch = VersionWatch();
    if (!worker.joinable()) return true;
    stop();
    std::unique_lock<std::mutex> lock(shared->mutex);
    bool ended = shared->ended.wait_for(lock, limit, [this] { return shared->workerEnded; });
    lock.unlock();
    if (!ended) {
        worker.detach();
        return false;
    }
    worker.join();
    return true;
}

void UpdateEngine::setStepHookForTests(std::function<void(UpdateStep)> hook) {
    std::lock_guard<std::mutex> lock(shared->mutex);
    shared->stepHook = std::move(hook);
}

void UpdateEngine::showForTests(UpdateStep step, float progress) {
    std::lock_guard<std::mutex> lock(shared->mutex);
    shared->step = step;
    shared->progress = progress;
}
