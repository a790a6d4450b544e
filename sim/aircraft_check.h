#pragma once
// Which supported aircraft is loaded, and subscribing to its pedestal
// lighting. Runs on the monitor thread only, from the message callback.
#include <atomic>
#include <cstdint>

enum AircraftType : int32_t {
    aircraftUnknown = 0,
    aircraftFenixA320 = 1,
    aircraftFbwA32nx = 2,
};

// Written by the aircraft check (monitor thread), read by the UI. Kept
// across reconnections.
extern std::atomic<AircraftType> detectedAircraft;
// Monitor thread only: a report has been looked at / a lighting
// subscription is set up for detectedAircraft. Both start again with each
// connection: the subscriptions of the last one ended with it.
extern bool aircraftCheckDone;
extern bool lightingSystemActive;

// "Unknown", "Fenix A320" or "FBW A32NX".
const char* aircraftName(AircraftType type);

// Given the Fenix loaded value and the FBW ready value of an aircraft report:
// logs them, decides the type and, when it changed, subscribes to its
// lighting on simConnection.
void checkAircraft(double fenixLoaded, double fbwReady);
