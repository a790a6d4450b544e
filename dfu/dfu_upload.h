#pragma once
// Reading the flash back with DfuSe uploads: the update engine's read-back,
// when its request asks for one (voka-pack's --verify).
#include "dfu/dfu_connection.h"

#include <cstdint>
#include <vector>

// Aborts to dfuIDLE, sets the address pointer, aborts again and uploads
// `length` bytes in blocks of the connection's transfer size; leaves the
// device in dfuIDLE, so that a download may follow.
bool readDFUMemory(DFUConnection& connection, uint32_t address, size_t length, std::vector<uint8_t>& out);
