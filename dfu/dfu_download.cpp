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

// What a download on block 0 or a data block is, for messages.
static std::string requestName(uint16_t blockNumber, const std::vector<uint8_t>& data) {
    if (blockNumber != dfuseCommandBlock) return "block " + std::to_string(blockNumber);
    if (data.empty()) return "the end of the download";
    if (data[0] == dfuseMassErase) return data.size() == 1 ? "the mass erase" : "a page erase";
    if (data[0] == dfuseSetAddressPointer) return "the address pointer";
    return "a DfuSe command";
}

// A reply with an error bStatus ends the download whatever its state: a
// device that says it failed to write or erase has not done it.
static bool statusRefused(DFUConnection& connection, const DFUStatus& status, const std::string& when) {
    if (status.status == 0) return false;
    std::string text = "The boot loader reports " + dfuStatusProblem(status) + ", " + when + ".";
    dfuError(text);
    connection.failure = text;
    return true;
}

bool downloadDFUBlock(DFUConnection& connection, uint16_t blockNumber, const std::vector<uint8_t>& data) {
    // Each block goes out from a buffer of its own (libusb takes it mutable).
    std::vector<uint8_t> buffer = data;
    bool massErase = blockNumber == dfuseCommandBlock && data.size() == 1 && data[0] == dfuseMassErase;
    int deadlineMs = massErase ? massEraseBusyDeadlineMs : busyDeadlineMs;
    SteadyTime deadline = clockNow() + std::chrono::milliseconds(deadlineMs);
    int result = dfuRequest(connection, dfuRequestOut, dfuDnloadRequest, blockNumber, buffer.empty() ? nullptr : buffer.data(),
                                         uint16_t(buffer.size()), dnloadTimeoutMs);
    if (result < 0) {
        if (stopRequested(connection)) return false;
        dfuError(std::string("USB Error: ") + libusb_error_name(result));
        return false;
    }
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
                if (stopRequested(connection)) return false;
                dfuError("Dfu Get Status failed during download poll");
                return false;
            }
            dfuLog("Status request stalled while the device is busy, polling again...");
        } else if (statusRefused(connection, status, "after " + requestName(blockNumber, data))) {
            return false;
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
    // The erase is only trusted once the device says it went well.
    DFUStatus status;
    if (!getDFUStatus(connection, status)) {
        dfuError("Failed to get final status after erase.");
        return false;
    }
    dfuLog("Final DFU state after erase: " + std::to_string(status.state) + ", Status: " +
           std::to_string(status.status) + ", Poll timeout: " + std::to_string(status.pollTimeout) + "ms");
    if (statusRefused(connection, status, "after the mass erase")) return false;
    if (status.state != dfuStateDnloadIdle && status.state != dfuStateIdle) {
        std::string text = std::string("The boot loader is in state ") + dfuStateName(status.state) +
                           " after the mass erase, not ready for the image.";
        dfuError(text);
        connection.failure = text;
        return false;
    }
    dfuLog("Memory erase process completed.");
    return true;
}

static bool download(DFUConnection& connection, const std::vector<uint8_t>& image, uint32_t address,
                     const std::function<void(float)>& onProgress) {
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
    } else if (statusRefused(connection, status, "before the download")) {
        return false;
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
    // The block at the start address holds the vector table: it goes last, so
    // that an update cut short leaves the start of the flash erased, and a part
    // that checks for an empty flash stays in its boot loader. DfuSe places a
    // block by its number from the address pointer (block 2 at the pointer),
    // whatever the order: the pointer is set to the start again before block
    // 2, so every run of blocks after a pointer is numbered upwards as usual.
    std::vector<uint8_t> chunk;
    for (size_t written = 0; written < blocks; ++written) {
        size_t k = written + 1 < blocks ? written + 1 : 0;
        if (k == 0 && blocks > 1) {
            dfuLog("Setting address pointer to 0x" + dfuHex(target) + " for the first block");
            if (stopRequested(connection) || !downloadDFUBlock(connection, dfuseCommandBlock, setAddress)) {
                dfuError("Failed to set address pointer.");
                dfuError("Firmware upload failed during write phase.");
                return false;
            }
        }
        size_t from = k * blockSize;
        size_t to = std::min(from + blockSize, image.size());
        chunk.assign(image.begin() + ptrdiff_t(from), image.begin() + ptrdiff_t(to));
        uint16_t number = uint16_t(k + dfuseFirstDataBlock);
        dfuLog("Downloading block " + std::to_string(number) + " (" + std::to_string(written + 1) + "/" +
               std::to_string(blocks) + "), size: " + std::to_string(chunk.size()) + " bytes");
        if (stopRequested(connection) || !downloadDFUBlock(connection, number, chunk)) {
            dfuError("Failed to download block " + std::to_string(number));
            dfuError("Firmware upload failed during write phase.");
            return false;
        }
        dfuLog("Block " + std::to_string(number) + " downloaded successfully");
        if (onProgress) onProgress(float(written + 1) / float(blocks) * 100.0f);
    }

    return true;
}

bool downloadFirmwareImage(DFUConnection& connection, const std::vector<uint8_t>& image, uint32_t address,
                           const std::function<void(float)>& onProgress) {
    connection.failure.clear();
    dfuLog("\n=== Starting Firmware Upload ===");
    dfuLog("Firmware size: " + std::to_string(image.size()) + " bytes");
    dfuLog("Target address: 0x" + dfuHex(address));
    beginFineTimers();
    bool ok = download(connection, image, address, onProgress);
    endFineTimers();
    return ok;
}

static bool failWith(DFUConnection& connection, const std::string& text) {
    dfuError(text);
    connection.failure = text;
    return false;
}

// Once the device has taken the end of the download it may reset at any
// moment (it manifests, then leaves the bus to run its new firmware): from
// then on a request that finds it gone (no device), or stalled or cut off
// while it resets, means it has left, and that is the end we want. An error
// status is the device's own word that something failed, and a time-out is
// a device that still holds the bus without answering: neither is an end.
static bool goneToReset(int result) {
    return result == LIBUSB_ERROR_NO_DEVICE || result == LIBUSB_ERROR_PIPE || result == LIBUSB_ERROR_IO;
}

// What a failed status read returned, for a message.
static std::string statusReadText(int result) {
    return result < 0 ? std::string(libusb_error_name(result)) : "a short reply of " + std::to_string(result) + " bytes";
}

bool endDFUDownload(DFUConnection& connection) {
    connection.failure.clear();
    dfuLog("Step 5: Finalizing upload...");
    statusLine("Finalizing upload...");
    int result = dfuRequest(connection, dfuRequestOut, dfuDnloadRequest, dfuseCommandBlock, nullptr, 0, dnloadTimeoutMs);
    if (result < 0)
        return failWith(connection,
                        std::string("The boot loader did not take the end of the download: ") + libusb_error_name(result) + ".");
    // A device busy for ever is given up on like any other request.
    SteadyTime deadline = clockNow() + std::chrono::milliseconds(busyDeadlineMs);
    for (;;) {
        if (stopRequested(connection)) return false;
        DFUStatus status;
        int transferResult = 0;
        if (!readDFUStatus(connection, status, transferResult)) {
            if (!goneToReset(transferResult))
                return failWith(connection, std::string("The boot loader did not answer after the end of the download: ") +
                                                statusReadText(transferResult) + ".");
            dfuLog("The boot loader left the bus after the end of the download: it restarts.");
            break;
        }
        if (statusRefused(connection, status, "after the end of the download")) return false;
        if (status.state == dfuStateManifest || status.state == dfuStateManifestWaitReset || status.state == dfuStateIdle)
            break;
        if (status.state != dfuStateDnbusy)
            return failWith(connection, std::string("The boot loader is in state ") + dfuStateName(status.state) +
                                            " after the end of the download.");
        SteadyTime replied = clockNow();
        if (replied >= deadline)
            return failWith(connection, "The boot loader stayed busy for more than " +
                                            std::to_string(busyDeadlineMs / 1000) + " s after the end of the download.");
        uint32_t waitMs = std::min(std::max(status.pollTimeout, minimumPollWaitMs), maximumPollWaitMs);
        if (!dfuSleepUntil(connection, std::min(replied + std::chrono::milliseconds(waitMs), deadline))) {
            stopRequested(connection);
            return false;
        }
    }
    dfuLog("Firmware upload completed successfully!");
    dfuLog("=== Firmware Upload Finished ===");
    statusLine("Firmware upload completed.");
    return true;
}

bool leaveDFUMode(DFUConnection& connection) {
    connection.failure.clear();
    dfuLog("Attempting to leave DFU mode...");
    int result = dfuRequest(connection, dfuRequestOut, dfuDnloadRequest, 0, nullptr, 0, dnloadTimeoutMs);
    // The end of the download already started manifestation (the rule above
    // endDFUDownload): a device that refuses the request or has gone is on
    // its way out of DFU mode.
    if (goneToReset(result)) {
        dfuLog(std::string("Leave request not taken (") + libusb_error_name(result) +
               "): the device is already leaving DFU mode.");
    } else if (result < 0) {
        return failWith(connection, std::string("The boot loader did not answer the leave request: ") +
                                        libusb_error_name(result) + ".");
    }
    if (!dfuSleepMs(connection, leaveWaitBeforeStatusMs)) {
        stopRequested(connection);
        return false;
    }
    DFUStatus status;
    int transferResult = 0;
    if (readDFUStatus(connection, status, transferResult)) {
        dfuLog("Device state after leave request: " + std::to_string(status.state));
        if (statusRefused(connection, status, "after the leave request")) return false;
        if (status.state != dfuStateManifest && status.state != dfuStateManifestWaitReset)
            return failWith(connection, std::string("The boot loader did not leave DFU mode: it reports state ") +
                                            dfuStateName(status.state) + " after the leave request.");
        dfuLog("Device successfully entered manifest state. Waiting for reset...");
    } else if (goneToReset(transferResult)) {
        dfuLog("Device disconnected as expected. Assuming successful exit from DFU mode.");
    } else {
        return failWith(connection, std::string("The boot loader did not answer after the leave request: ") +
                                        statusReadText(transferResult) + ".");
    }
    if (!dfuSleepMs(connection, leaveWaitAfterStatusMs)) {
        stopRequested(connection);
        return false;
    }
    dfuLog("Device has likely left DFU mode and reset.");
    return true;
}
