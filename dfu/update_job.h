#pragma once
// The one entry point of the flasher: finds the boot loader, then writes the
// image on a worker thread and reports through dfu/update_state.h.
#include "dfu/dfu_connection.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Opens only the boot loader `target` names and starts the worker on it;
// blocks for the detection (run it off the UI thread). True when the worker
// was started; otherwise updateFailureText() says why. A target built from a
// saved record (position and/or serial, nothing present before) finishes an
// update that stopped in the boot loader.
bool performDFUUpdateAsync(const std::vector<uint8_t>& image, const std::string& targetName,
                           const std::string& firmwareVersion, const BootLoaderTarget& target);

// What the upload worker gets: its own copy of everything.
struct FirmwareUploadJob {
    DFUConnection* connection = nullptr;
    std::vector<uint8_t> image;
    uint32_t address = 0;
    uint32_t interfaceNumber = 0;
    uint32_t altSetting = 0;
    std::function<void(float)> onProgress;
    std::function<void(bool)> onComplete;
};

// Starts the detached worker on a copy of the arguments. Throws
// std::system_error when the thread cannot be started.
void uploadFirmwareAsync(DFUConnection& connection, const std::vector<uint8_t>& image, uint32_t address,
                         uint32_t interfaceNumber, uint32_t altSetting, std::function<void(float)> onProgress,
                         std::function<void(bool)> onComplete);
// The worker's body; frees the job.
void runFirmwareUpload(FirmwareUploadJob* job);

// The update's progress callback: updateProgress = percent / 100, at most 1.
void onUploadProgress(float percent);

// Until every upload worker has ended (a worker reports its outcome a moment
// before it ends).
void waitForDFUWorkers();

// At exit, before the connection is torn down: asks a running worker to stop
// at its next block or wait and waits until it has ended. Then closes the
// connection's handle.
void stopDFUWorkerForExit();
