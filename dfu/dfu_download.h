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
// Steps 1 to 4 of the download of `image` to `address` (0: the start of
// flash): every download erases first. `onProgress` gets the share of blocks
// written as a percentage after each block. True when every block was
// written and the boot loader reported no error. `failure` of the
// connection says what the boot loader reported when it fails.
bool downloadFirmwareImage(DFUConnection& connection, const std::vector<uint8_t>& image, uint32_t address,
                           const std::function<void(float)>& onProgress);
// Step 5: the zero-length download that ends it, and its status. True when
// the boot loader took it and manifests, or has gone to reset (see the rule
// in dfu_download.cpp); false on a refusal, an error status or no answer.
bool endDFUDownload(DFUConnection& connection);
// The leave request and a status read. True when the device manifests or
// has gone; false when it refuses with an error status, stays in DFU mode
// or does not answer. The waits end at a stop request, which fails it.
bool leaveDFUMode(DFUConnection& connection);
