#include "sim/lighting_monitor.h"

#include "platform/clock.h"

// Placeholders until the lighting sync lands.
ClientClient* simConnection = nullptr;
std::atomic<bool> simConnected{false};
std::atomic<AircraftType> detectedAircraft{aircraftUnknown};
std::atomic<double> simLightingValue{0.0};
std::atomic<bool> simLightingUpdated{false};
bool fadeActive = false;

void runPedestalLightingMonitor() {
    for (;;) clockSleepMs(1000);
}

void applySimLightingToBacklight(libusb_context*) {}
