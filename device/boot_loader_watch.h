#pragma once
// While a boot loader is selected, the thread in the poller's place watches
// the boot loaders on the bus and opens none to poll it: each one's serial is
// read once, when it appears, and the UI thread takes the list as it stands
// without touching the bus.
#include "device/boot_loader_bus.h"

#include <optional>
#include <vector>

// Body of the watch thread; returns when pollerRunning is cleared.
void runBootLoaderWatch();
// The boot loaders as the watch last saw them, in libusb's order, serials
// read; nothing before its first look. Any thread.
std::optional<std::vector<BootLoaderOnBus>> watchedBootLoaders();
// Tests only, while no watch runs: forgets what was seen and read.
void resetBootLoaderWatch();
