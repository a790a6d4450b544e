#pragma once
// Reading the flash back with DfuSe uploads: the update engine's read-back
// of the written range before the boot loader is let go.
#include "dfu/dfu_connection.h"

#include <cstdint>
#include <vector>

enum class DFUReadBack {
    read,     // `out` holds the range
    refused,  // the boot loader does not let the flash be read (read-out protection)
    failed,   // a request failed; the lines say which
};

// Aborts to dfuIDLE, sets the address pointer, aborts again and uploads
// `length` bytes in blocks of the connection's transfer size; leaves the
// device in dfuIDLE, so that a download or the end of one may follow. A
// boot loader that cannot upload, or stalls the first block, refuses: it is
// cleared back to dfuIDLE.
DFUReadBack readDFUMemory(DFUConnection& connection, uint32_t address, size_t length, std::vector<uint8_t>& out);
