#pragma once
// After the boot loader is let go: is the tiller running again? It must come
// back where its boot loader sat, with its model's IDs; on a system that
// reports no positions, as a tiller of that model that was not on the bus
// before the leave. A boot loader there, or a tiller elsewhere, is no proof.
#include "device/device_id.h"

#include <atomic>
#include <string>
#include <vector>

struct TillerRestart {
    DeviceId tiller;  // the model's IDs and where its boot loader sat (empty: no positions)
    std::vector<std::string> presentBefore;  // identities of tillers of that model before the leave
};

// Noted just before the leave request.
TillerRestart noteTillerRestart(DeviceKind model, const std::string& bootLoaderPosition);

// The tiller runs again; *position receives where (empty without positions).
bool tillerRunsAgain(const TillerRestart& restart, std::string* position);

// How long the tiller has to run again after the leave.
constexpr int tillerRestartTimeoutMs = 30000;

// Looks every 50 ms until it runs again, the time-out passes or `stop` is
// set (seen within that step). Clock seam.
bool waitForTillerRestart(const std::atomic<bool>& stop, const TillerRestart& restart, std::string* position);
