#include "dfu/dfu_download.h"

#include "dfu/dfu_log.h"
#include "dfu/dfu_protocol.h"
#include "dfu/dfu_status.h"
#include "dfu/dfu_wait.h"
#include "platform/clock.h"
#include "platform/timer_slack.h"

#include <algorithm>

static constexpr uint32_t defaultTargetAddress = 0x08000000;
static constexpr uint32_t minimumPollWaitMs = 10;
// bwPollTimeout has 24 bits (4.6 hours). A mass erase of a 2 MB part holds
// the status for 8 to 10 s: longer than this is a broken reply, not a wait.
static constexpr uint32_t maximumPollWaitMs = 15000;
static constexpr int pollLimit = 300;  // the wait after this many in dfuDNBUSY fails
// However the device asks to wait, one request may keep it busy only this
// long. A mass erase of the largest parts takes tens of seconds.
static constexpr int busyDeadlineMs = 30000;
static constexpr int massEraseBusyDeadlineMs = 120000;
static constexpr int waitAfterEraseCommandMs = 300;
static constexpr int waitAfterEraseStepMs = 200;
static constexpr int leaveWaitBeforeStatusMs = 100;
static constexpr int leaveWaitAfterStatusMs = 1000;

static void statusLine(const std::string& text) { dfuLog("Status: " + text); }

static bool stopRequested(const DFUConnection& connection) {
    if (!dfuStopRequested(connection)) return false;
    dfuError("Firmware upload stopped: the program is closing.");
    return true;
}

bool downloadDFUBlock(DFUConnection& connection, uint16_t blockNumber, const std::vector<uint8_t>& data) {
    // Each block goes out from a buffer of its own (libusb takes it mutable).
    std::vector<uint8_t> buffer = data;
    bool massErase = blockNumber == dfuseCommandBlock && data.size() == 1 && data[0] == dfuseMassErase;
    int deadlineMs = massErase ? massEraseBusyDeadlineMs : busyDeadlineMs;
    SteadyTime deadline = clockNow() + std::chrono::milliseconds(deadlineMs);
    int result = libusb_control_transfer(connection.handle, dfuRequestOut, dfuDnloadRequest, blockNumber,
                                         uint16_t(connection.interfaceNumber), buffer.empty() ? nullptr : buffer.data(),
                                         uint16_t(buffer.size()), dnloadTimeoutMs);
    if (result < 0) {
        dfuError(std::string("USB Error: ") + libusb_error_name(result));
        return false;
    }
    int waits = 0;
    bool busy = false;  // the last status read found the device in dfuDNBUSY
    uint32_t pollMs = 0;
    for (;;) {
        if (stopRequested(connection)) return false;
        DFUStatus status;
        int transferResult = 0;
        bool answered = getDFUStatus(connection, status, &transferResult);
        // The device counts its wait from its reply: so does the host, or every
        // block pays for the request and the wake-up on top of it.
        SteadyTime replied = clockNow();
        if (!answered) {
            // Some boot loaders stall the status request while they erase or
            // write and answer again when done: that is one more busy wait.
            if (!busy || transferResult != LIBUSB_ERROR_PIPE) {
                dfuError("Dfu Get Status failed during download poll");
                return false;
            }
            dfuLog("Status request stalled while the device is busy, polling again...");
        } else if (status.state == dfuStateDnbusy) {
            busy = true;
            pollMs = status.pollTimeout;
        } else if (status.state == dfuStateDnloadIdle) {
            return true;
        } else if (data.empty() && (status.state == dfuStateManifest || status.state == dfuStateIdle)) {
            return true;
        } else {
            dfuError("Error state after download: " + std::to_string(status.state) + " Status: " +
                     std::to_string(status.status));
            return false;
        }
        if (replied >= deadline) {
            dfuError("The boot loader stayed busy for more than " + std::to_string(deadlineMs / 1000) +
                     " s on one request: the update is stopped.");
            return false;
        }
        uint32_t waitMs = std::min(std::max(pollMs, minimumPollWaitMs), maximumPollWaitMs);
        if (!dfuSleepUntil(connection, std::min(replied + std::chrono::milliseconds(waitMs), deadline))) {
            stopRequested(connection);
            return false;
        }
        if (++waits > pollLimit) {
            dfuError("Download poll timeout - device stuck in Dfu DNBUSY state");
            return false;
        }
    }
}

bool eraseDFUMemory(DFUConnection& connection) {
    dfuLog("Starting memory erase process...");
    if (!downloadDFUBlock(connection, dfuseCommandBlock, {dfuseMassErase})) {
        dfuError("Failed to send erase command.");
        return false;
    }
    dfuLog("Waiting for erase to complete...");
    if (!dfuSleepMs(connection, waitAfterEraseCommandMs)) {
        stopRequested(connection);
        return false;
    }
    DFUStatus status;
    if (getDFUStatus(connection, status)) {
        dfuLog("Final DFU state after erase: " + std::to_string(status.state) + ", Status: " +
               std::to_string(status.status) + ", Poll timeout: " + std::to_string(status.pollTimeout) + "ms");
    } else {
        dfuError("Failed to get final status after erase.");
    }
    dfuLog("Memory erase process completed.");
    return true;
}

static bool download(DFUConnection& connection, const std::vector<uint8_t>& image, uint32_t address,
                     const std::function<void(float)>& onProgress, const std::function<bool()>& beforeFinalize) {
    uint32_t blockSize = connection.transferSize;
    // The refusals come before any request, so the device is left as it was.
    if (blockSize == 0) {
        dfuError("The boot loader's transfer size is unknown: nothing is written.");
        return false;
    }
    size_t blocks = (image.size() + blockSize - 1) / blockSize;
    if (image.empty()) {
        dfuError("Firmware buffer is empty.");
        return false;
    }
    if (blocks > maxDFUBlocks) {
        dfuError("Firmware image too large: " + std::to_string(blocks) + " blocks of " + std::to_string(blockSize) +
                 " bytes, at most " + std::to_string(maxDFUBlocks) + ".");
        return false;
    }

    dfuLog("Step 1: Checking device status...");
    DFUStatus status;
    if (!getDFUStatus(connection, status)) {
        dfuError("Failed to get initial status.");
        return false;
    }
    dfuLog("Device state: " + std::to_string(status.state));
    if (status.state == dfuStateError) {
        statusLine("Device in ERROR state, clearing status...");
        if (!clearDFUStatus(connection)) {
            dfuError("Failed to clear error status.");
            return false;
        }
    }

    // Every download erases: an image written over flash that was not erased is garbled.
    dfuLog("Step 2: Erasing memory...");
    statusLine("Erasing memory...");
    if (!eraseDFUMemory(connection)) {
        dfuError("Failed to erase memory.");
        return false;
    }
    dfuLog("Memory erase completed.");
    if (!dfuSleepMs(connection, waitAfterEraseStepMs)) {
        stopRequested(connection);
        return false;
    }

    uint32_t target = address ? address : defaultTargetAddress;
    dfuLog("Step 3: Setting address pointer to 0x" + dfuHex(target));
    statusLine("Setting address pointer to 0x" + dfuHex(target));
    std::vector<uint8_t> setAddress = {dfuseSetAddressPointer, uint8_t(target), uint8_t(target >> 8),
                                       uint8_t(target >> 16), uint8_t(target >> 24)};
    if (!downloadDFUBlock(connection, dfuseCommandBlock, setAddress)) {
        dfuError("Failed to set address pointer.");
        dfuError("Failed to set write address.");
        return false;
    }
    dfuLog("Address pointer set successfully.");

    dfuLog("Step 4: Uploading firmware...");
    dfuLog("Block size: " + std::to_string(blockSize) + " bytes");
    dfuLog("Total blocks: " + std::to_string(blocks));
    statusLine("Uploading " + std::to_string(blocks) + " blocks...");
    std::vector<uint8_t> chunk;
    for (size_t k = 0; k < blocks; ++k) {
        size_t from = k * blockSize;
        size_t to = std::min(from + blockSize, image.size());
        chunk.assign(image.begin() + ptrdiff_t(from), image.begin() + ptrdiff_t(to));
        uint16_t number = uint16_t(k + dfuseFirstDataBlock);
        dfuLog("Downloading block " + std::to_string(number) + " (" + std::to_string(k + 1) + "/" +
               std::to_string(blocks) + "), size: " + std::to_string(chunk.size()) + " bytes");
        if (stopRequested(connection) || !downloadDFUBlock(connection, number, chunk)) {
            dfuError("Failed to download block " + std::to_string(number));
            dfuError("Firmware upload failed during write phase.");
            return false;
        }
        dfuLog("Block " + std::to_string(number) + " downloaded successfully");
        if (onProgress) onProgress(float(k + 1) / float(blocks) * 100.0f);
    }

    if (beforeFinalize && !beforeFinalize()) return false;

    dfuLog("Step 5: Finalizing upload...");
    statusLine("Finalizing upload...");
    // The boot loader may already be resetting: the result does not matter.
    downloadDFUBlock(connection, dfuseCommandBlock, {});
    dfuLog("Firmware upload completed successfully!");
    dfuLog("=== Firmware Upload Finished ===");
    statusLine("Firmware upload completed.");
    return true;
}

bool downloadFirmwareImage(DFUConnection& connection, const std::vector<uint8_t>& image, uint32_t address,
                           const std::function<void(float)>& onProgress, const std::function<bool()>& beforeFinalize) {
    dfuLog("\n=== Starting Firmware Upload ===");
    dfuLog("Firmware size: " + std::to_string(image.size()) + " bytes");
    dfuLog("Target address: 0x" + dfuHex(address));
    beginFineTimers();
    bool ok = download(connection, image, address, onProgress, beforeFinalize);
    endFineTimers();
    return ok;
}

bool leaveDFUMode(DFUConnection& connection) {
    dfuLog("Attempting to leave DFU mode...");
    int result = libusb_control_transfer(connection.handle, dfuRequestOut, dfuDnloadRequest, 0,
                                         uint16_t(connection.interfaceNumber), nullptr, 0, dnloadTimeoutMs);
    // The status read that ended the download already started manifestation:
    // a device that stalls the request or has gone has left DFU mode by itself.
    if (result == LIBUSB_ERROR_PIPE || result == LIBUSB_ERROR_NO_DEVICE) {
        dfuLog(std::string("Leave request not taken (") + libusb_error_name(result) +
               "): the device is already leaving DFU mode.");
    } else if (result < 0) {
        dfuError(std::string("Failed to send DFU DNLOAD request to leave DFU mode: ") + libusb_error_name(result));
        return false;
    }
    // The waits end at a stop: the request has gone, and what follows only reads.
    dfuSleepMs(connection, leaveWaitBeforeStatusMs);
    unsigned char reply[dfuStatusLength] = {};
    result = libusb_control_transfer(connection.handle, dfuRequestIn, dfuGetStatusRequest, 0,
                                     uint16_t(connection.interfaceNumber), reply, dfuStatusLength, leaveStatusTimeoutMs);
    if (result == dfuStatusLength) {
        uint8_t state = reply[4];
        dfuLog("Device state after leave request: " + std::to_string(state));
        if (state == dfuStateManifest || state == dfuStateManifestWaitReset)
            dfuLog("Device successfully entered manifest state. Waiting for reset...");
        else
            dfuError("Unexpected state after leave request: " + std::to_string(state));
    } else if (result == LIBUSB_ERROR_PIPE || result == LIBUSB_ERROR_NO_DEVICE) {
        dfuLog("Device disconnected as expected. Assuming successful exit from DFU mode.");
    } else {
        dfuError(std::string("Failed to get status after leave DFU request: ") + libusb_error_name(result));
        return false;
    }
    dfuSleepMs(connection, leaveWaitAfterStatusMs);
    dfuLog("Device has likely left DFU mode and reset.");
    return true;
}
