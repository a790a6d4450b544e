#pragma once
// The DfuSe download: mass erase, address pointer, numbered data blocks and
// the zero-length download that ends it; and the request that sends the
// device out of DFU mode afterwards.
#include "dfu/dfu_connection.h"

#include <cstdint>
#include <functional>
#include <vector>

// Largest image: block numbers 2..65535 are the ones that do not wrap.
constexpr size_t maxDFUBlocks = 65534;

// One DFU_DNLOAD, then DFU_GETSTATUS until the device leaves dfuDNBUSY.
bool downloadDFUBlock(DFUConnection& connection, uint16_t blockNumber, const std::vector<uint8_t>& data);
bool eraseDFUMemory(DFUConnection& connection);
// Steps 1 to 5 of the download of `image` to `address` (0: the start of
// flash): every download erases first. `onProgress` gets the share of blocks
// written as a percentage after each block. `beforeFinalize`, when set, runs
// after the last data block and before the zero-length download; false fails
// the download there (the read-back goes there). True when every block was
// written.
bool downloadFirmwareImage(DFUConnection& connection, const std::vector<uint8_t>& image, uint32_t address,
                           const std::function<void(float)>& onProgress,
                           const std::function<bool()>& beforeFinalize = {});
// Zero-length download and a status read; true also when the device has
// already left (it manifests or resets on its own after the download).
bool leaveDFUMode(DFUConnection& connection);
