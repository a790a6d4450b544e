#pragma once
// Sending the selected tiller into its boot loader and waiting for that boot
// loader: the one that comes up where the tiller was, never any other.
#include "device/boot_loader_bus.h"
#include "device/device_id.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Sends the switch code to the tiller: the one at its bus position, or
// without one the first with its IDs (the one the poller holds); true when
// delivered. `position`, when given, receives that device's bus position.
bool sendDfuSwitchCommand(const DeviceId& tiller, bool withReportId, std::string* position = nullptr);

// The boot loaders on the bus that `target` names: at its position; without
// one, not present before the switch; with a serial, carrying that serial.
std::vector<BootLoaderOnBus> targetBootLoaders(const BootLoaderTarget& target);

// Waits in 200 ms steps for the boot loader `target` names. True when exactly
// one is there (its serial is then filled in). False after timeoutMs, when
// `stop` is set, or at once when more than one matches (*error says why).
bool waitForBootLoader(const std::atomic<bool>& stop, BootLoaderTarget* target, int32_t timeoutMs,
                       std::string* error);

// The tiller to switch, named by whoever starts the switch, and what the
// switch tells back while it runs.
struct TillerSwitch {
    DeviceId tiller;
    // Called on the switching thread each time the switch code has gone to
    // the tiller, with its bus position (empty where none is reported).
    std::function<void(const std::string& busPosition)> sent;
    bool tillerLeft = false;  // out: the tiller was seen to leave the bus
};

// Notes where the tiller is, then two attempts: with report ID and 12 s,
// without and 15 s. Returns whether the tiller's boot loader appeared;
// *error says why not. The poller must already have let go of the tiller
// (holdPollerOff). Runs on a worker thread; `stop` ends the wait within a
// second.
bool switchTillerToBootLoader(const std::atomic<bool>& stop, TillerSwitch& request, BootLoaderTarget* target,
                              std::string* error);
