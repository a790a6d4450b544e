#include "update/tiller_restart.h"

#include "device/devices_on_bus.h"
#include "platform/clock.h"

#include <algorithm>

static constexpr int restartLookEveryMs = 50;

TillerRestart noteTillerRestart(DeviceKind model, const std::string& bootLoaderPosition) {
    TillerRestart restart;
    restart.tiller = tillerOfModel(model);
    restart.tiller.busPosition = bootLoaderPosition;
    for (const DeviceOnBus& device : devicesWithIds(restart.tiller.vendorId, restart.tiller.productId))
        restart.presentBefore.push_back(device.identity);
    return restart;
}

bool tillerRunsAgain(const TillerRestart& restart, std::string* position) {
    const DeviceId& tiller = restart.tiller;
    for (const DeviceOnBus& device : devicesWithIds(tiller.vendorId, tiller.productId)) {
        bool there = tiller.busPosition.empty()
                         ? std::find(restart.presentBefore.begin(), restart.presentBefore.end(), device.identity) ==
                               restart.presentBefore.end()
                         : device.busPosition == tiller.busPosition;
        if (!there) continue;
        if (position) *position = device.busPosition;
        return true;
    }
    return false;
}

bool waitForTillerRestart(const std::atomic<bool>& stop, const TillerRestart& restart, std::string* position) {
    SteadyTime deadline = clockNow() + std::chrono::milliseconds(tillerRestartTimeoutMs);
    for (;;) {
        if (stop.load()) return false;
        if (tillerRunsAgain(restart, position)) return true;
        if (clockNow() >= deadline) return false;
        clockSleepMs(restartLookEveryMs);
    }
}
