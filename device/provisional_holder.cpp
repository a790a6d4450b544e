#include "device/provisional_holder.h"

#include "device/device_state.h"
#include "device/tiller_link.h"
#include "platform/clock.h"

void runProvisionalHolder(DeviceId device) {
    TillerLink link;
    if (!openTillerLink(&link, device)) {
        setDeviceConnected(false);
        return;
    }
    if (claimTillerLink(&link) != 0) {
        closeTillerLink(&link, false);
        setDeviceConnected(false);
        return;
    }
    setDeviceConnected(true);
    while (pollerRunning.load()) clockSleepMs(10);
    closeTillerLink(&link, true);
    setDeviceConnected(false);
}
