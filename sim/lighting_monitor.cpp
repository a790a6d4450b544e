#include "sim/lighting_monitor.h"

#include "platform/clock.h"

// Placeholders until the lighting sync lands.
ClientClient* simConnection = nullptr;

void runPedestalLightingMonitor() {
    for (;;) clockSleepMs(1000);
}

void applySimLightingToBacklight(libusb_context*) {}
