#pragma once
// The DfuSe download: mass erase, address pointer, numbered data blocks and
// the zero-length download that ends it; and the request that sends the
// device out of DFU mode afterwards.
#include "dfu/dfu_connection.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

// The flash was erased by the download under way. Upload worker only; cleared
// at the start of every download so that every download erases.
extern bool memoryErased;

// Set by stopDFUWorkerForExit(): the download gives up at its next block or wait.
extern std::atomic<bool> dfuStopRequested;

// Largest image: block numbers 2..65535 are the ones that do not wrap.
constexpr size_t maxDFUBlocks = 65534;

// One DFU_DNLOAD, then DFU_GETSTATUS until the device leaves dfuDNBUSY.
bool downloadDFUBlock(DFUConnection& connection, uint16_t blockNumber, const std::vector<uint8_t>& data);
bool eraseDFUMemory(DFUConnection& connection);
// Steps 1 to 5 of the download. `beforeFinalize`, when set, runs after the
// last data block and before the zero-length download; false fails the
// download there (voka-pack reads the flash back at that point).
bool uploadFirmwareFromBuffer(DFUConnection& connection, const std::vector<uint8_t>& image, uint32_t address,
                              uint32_t interfaceNumber, uint32_t altSetting, std::function<void(float)> onProgress,
                              std::function<void(bool)> onComplete, std::function<bool()> beforeFinalize = {});
// Zero-length download and a status read; true also when the device has
// already left (it manifests or resets on its own after the download).
bool leaveDFUMode(DFUConnection& connection);
