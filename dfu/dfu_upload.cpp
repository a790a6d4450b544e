#include "dfu/dfu_upload.h"

#include "dfu/dfu_download.h"
#include "dfu/dfu_log.h"
#include "dfu/dfu_protocol.h"
#include "dfu/dfu_status.h"
#include "dfu/dfu_wait.h"

#include <algorithm>

static constexpr uint16_t defaultBlockSize = 1024;

static bool abortToIdle(DFUConnection& connection) {
    int result = dfuRequest(connection, dfuRequestOut, dfuAbortRequest, 0, nullptr, 0, dnloadTimeoutMs);
    if (result < 0) {
        dfuError(std::string("Failed to abort to dfuIDLE: ") + libusb_error_name(result));
        return false;
    }
    return true;
}

// DfuSe boot loaders with read-out protection set stall every upload and
// report the refusal in their status (errTARGET on the STM32 parts; others
// name another error): a stall of the very first block is taken as that
// refusal, whatever the status, since nothing was read at all.
static DFUReadBack refusedToRead(DFUConnection& connection) {
    DFUStatus status;
    if (getDFUStatus(connection, status)) {
        dfuLog("Upload refused: " + dfuStatusProblem(status));
        if (status.state == dfuStateError && !clearDFUStatus(connection)) return DFUReadBack::failed;
    }
    connection.failure = "The boot loader does not allow the flash to be read back (read-out protection); the "
                         "written image was not compared.";
    return DFUReadBack::refused;
}

DFUReadBack readDFUMemory(DFUConnection& connection, uint32_t address, size_t length, std::vector<uint8_t>& out) {
    out.clear();
    connection.failure.clear();
    uint32_t blockSize = connection.transferSize ? connection.transferSize : defaultBlockSize;
    size_t blocks = (length + blockSize - 1) / blockSize;
    if (blocks > maxDFUBlocks) {
        dfuError("Read-back too long: " + std::to_string(blocks) + " blocks.");
        return DFUReadBack::failed;
    }
    if (connection.attributes && !(connection.attributes & dfuCanUpload)) {
        connection.failure = "The boot loader does not allow the flash to be read back (read-out protection); the "
                             "written image was not compared.";
        return DFUReadBack::refused;
    }
    if (!abortToIdle(connection)) return DFUReadBack::failed;
    std::vector<uint8_t> setAddress = {dfuseSetAddressPointer, uint8_t(address), uint8_t(address >> 8),
                                       uint8_t(address >> 16), uint8_t(address >> 24)};
    if (!downloadDFUBlock(connection, dfuseCommandBlock, setAddress)) {
        dfuError("Failed to set the read-back address.");
        return DFUReadBack::failed;
    }
    // Uploads start from dfuIDLE.
    if (!abortToIdle(connection)) return DFUReadBack::failed;
    std::vector<uint8_t> block(blockSize);
    for (size_t k = 0; k < blocks; ++k) {
        uint16_t want = uint16_t(std::min<size_t>(blockSize, length - out.size()));
        int result = dfuRequest(connection, dfuRequestIn, dfuUploadRequest, uint16_t(k + dfuseFirstDataBlock),
                                block.data(), want, uploadTimeoutMs);
        if (result == LIBUSB_ERROR_PIPE && k == 0) return refusedToRead(connection);
        if (result < 0) {
            dfuError("Failed to read block " + std::to_string(k + dfuseFirstDataBlock) + ": " + libusb_error_name(result));
            return DFUReadBack::failed;
        }
        out.insert(out.end(), block.begin(), block.begin() + result);
        if (result < want) {
            dfuError("Read-back ended early: " + std::to_string(out.size()) + " of " + std::to_string(length) + " bytes.");
            return DFUReadBack::failed;
        }
    }
    return abortToIdle(connection) ? DFUReadBack::read : DFUReadBack::failed;
}
