#include "dfu/update_job.h"

#include "device/device_selection.h"
#include "device/device_state.h"
#include "dfu/dfu_download.h"
#include "dfu/dfu_log.h"
#include "dfu/update_state.h"
#include "dfu/dfu_wait.h"
#include "platform/clock.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

static constexpr uint32_t updateTargetAddress = 0x08000000;
static constexpr int waitBeforeDescriptorMs = 400;

// Workers that have not ended yet; exit waits for none to be left.
static std::mutex workerMutex;
static std::condition_variable workerEnded;
static int runningWorkers = 0;  // under workerMutex

void waitForDFUWorkers() {
    std::unique_lock<std::mutex> lock(workerMutex);
    workerEnded.wait(lock, [] { return runningWorkers == 0; });
}

void runFirmwareUpload(FirmwareUploadJob* job) {
    dfuLog("\n>>> Firmware upload thread started!");
    dfuLog(">>> Calling Upload Firmware From Buffer...");
    bool ok = uploadFirmwareFromBuffer(*job->connection, job->image, job->address, job->interfaceNumber,
                                       job->altSetting, job->onProgress, job->onComplete);
    dfuLog(std::string("\n>>> Upload From Buffer Returned: ") + (ok ? "SUCCESS" : "FAILURE"));
    delete job;
    // The last thing the worker does: after this the program may tear everything down.
    std::lock_guard<std::mutex> lock(workerMutex);
    --runningWorkers;
    workerEnded.notify_all();
}

void uploadFirmwareAsync(DFUConnection& connection, const std::vector<uint8_t>& image, uint32_t address,
                         uint32_t interfaceNumber, uint32_t altSetting, std::function<void(float)> onProgress,
                         std::function<void(bool)> onComplete) {
    dfuLog("\n>>> Starting Async Firmware Upload thr...");
    dfuLog("Firmware buffer size: " + std::to_string(image.size()) + " bytes");
    dfuLog("Interface: " + std::to_string(interfaceNumber) + ", Alt setting: " + std::to_string(altSetting));
    auto job = std::make_unique<FirmwareUploadJob>();
    job->connection = &connection;
    job->image = image;
    job->address = address;
    job->interfaceNumber = interfaceNumber;
    job->altSetting = altSetting;
    job->onProgress = std::move(onProgress);
    job->onComplete = std::move(onComplete);
    {
        std::lock_guard<std::mutex> lock(workerMutex);
        ++runningWorkers;
    }
    try {
        std::thread(runFirmwareUpload, job.get()).detach();
    } catch (...) {
        std::lock_guard<std::mutex> lock(workerMutex);
        --runningWorkers;
        throw;  // the job is freed by its owner
    }
    job.release();  // the worker frees it
    dfuLog(">>> Main thread continuing. Upload in background...");
}

void onUploadProgress(float percent) { updateProgress.store(std::min(percent / 100.0f, 1.0f)); }

bool performDFUUpdateAsync(const std::vector<uint8_t>& image, const std::string& targetName,
                           const std::string& firmwareVersion, const BootLoaderTarget& target) {
    // The connection has one user at a time. A worker that has reported its
    // outcome may not have ended yet: it will in a moment.
    waitForDFUWorkers();
    dfuStopRequested.store(false);
    updateInProgress.store(true);
    updateFinished.exchange(false);
    updateFailed.store(false);
    dfuLeft.store(false);
    updateProgress.store(0.0f);
    setUpdateFailureText("");
    dfuConnection.configuration = 1;

    std::string why;
    if (!waitForDFUDevice(dfuConnection, target, &why)) {
        dfuError("No DFU device detected");
        setUpdateFailureText(why);
        isDfuMode.store(false);
        updateFailed.store(true);
        updateInProgress.store(false);
        return false;
    }
    if (!dfuSleepMs(waitBeforeDescriptorMs) || !getDFUDescriptor(dfuConnection, &why)) {
        dfuError("Failed to get DFU descriptor");
        setUpdateFailureText(why.empty() ? "Stopped before the update: the program is closing." : why);
        updateFailed.store(true);
        updateInProgress.store(false);
        return false;
    }

    auto onComplete = [targetName, firmwareVersion](bool ok) {
        if (ok) {
            updateProgress.store(1.0f);
            if (!dfuLeft.load()) {
                leaveDFUMode(dfuConnection);
                dfuLeft.store(true);
            }
            isDfuMode.store(false);
            updateInProgress.store(false);
            updateFinished.exchange(true);
            deviceConnected.exchange(true);
        } else {
            dfuError("Failed to upload firmware from memory (" + targetName + " " + firmwareVersion + ")");
            setUpdateFailureText("Writing the firmware failed; the tiller stays in its boot loader.");
            updateFailed.store(true);
            updateInProgress.store(false);
            isDfuMode.store(false);
        }
    };
    uploadFirmwareAsync(dfuConnection, image, updateTargetAddress, 0, 0, onUploadProgress, onComplete);
    return true;
}

void stopDFUWorkerForExit() {
    dfuStopRequested.store(true);
    waitForDFUWorkers();
    closeDFUDevice(dfuConnection);
}
