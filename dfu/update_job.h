#pragma once
// The one entry point of the flasher: finds the boot loader, then writes the
// image on a worker thread and reports through dfu/update_state.h.
#include <cstdint>
#include <string>
#include <vector>

// UI thread; blocks for the detection. True when the worker was started.
bool performDFUUpdateAsync(const std::vector<uint8_t>& image, const std::string& targetName,
                           const std::string& firmwareVersion);
