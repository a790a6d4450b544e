/*
 * Detects the tiller's return after its boot loader is let go. noteTillerRestart, called before
 * the leave request, stores the model's IDs, the boot loader's position and the identities of
 * tillers of that model already present. tillerRunsAgain compares the current bus against that
 * note. waitForTillerRestart repeats that check until it succeeds, `stop` is set or the time-out
 * passes.
 */
#include "update/tiller_restart.h"

#include "device/bus_device.h"
#include "platform/clock.h"

#include <algorithm>

static constexpr int restartLookEveryMs = 50;

static bool sameIds(const DeviceId& a, const DeviceId& b) { return a.vendorId == b.vendorId && a.productId == b.productId; }

TillerRestart noteTillerRestart(DeviceKind model, const std::string& bootLoaderPosition) {
    TillerRestart restart;
    restart.tiller = tillerOfModel(model);
    // An empty position makes tillerRunsAgain compare identities against presentBefore instead.
    restart.tiller.busPosition = bootLoaderPosition;
    for (const DeviceId& device : devicesOnBus())
        if (sameIds(device, restart.tiller)) restart.presentBefore.push_back(device.busIdentity);
    return restart;
}

bool tillerRunsAgain(const TillerRestart& restart, std::string* position) {
    const DeviceId& tiller = restart.tiller;
    for (const DeviceId& device : devicesOnBus()) {
        if (!sameIds(device, tiller)) continue;
        // Without positions, only a tiller absent before the leave counts. With a position, only a
        // tiller at exactly that position counts, whether or not it was there before.
        bool there = tiller.busPosition.empty()
                         ? std::find(restart.presentBefore.begin(), restart.presentBefore.end(), device.busIdentity) ==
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
        // Stop is checked first, then the bus, then the deadline. So a tiller found on the last
        // look still counts, and a set stop is seen within one 50 ms sleep.
        if (stop.load()) return false;
        if (tillerRunsAgain(restart, position)) return true;
        if (clockNow() >= deadline) return false;
        clockSleepMs(restartLookEveryMs);
    }
}
