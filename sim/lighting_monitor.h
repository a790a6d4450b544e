#pragma once
// Follows the aircraft's pedestal lighting and fades the tiller backlight to it.
#include <libusb-1.0/libusb.h>

#include <atomic>
#include <cstdint>

class ClientClient;

enum AircraftType : int32_t {
    aircraftUnknown = 0,
    aircraftFenixA320 = 1,
    aircraftFbwA32nx = 2,
};

// The open simulator connection, or nullptr. Monitor thread only, but for the
// shutdown, which stops the monitor before closing it.
extern ClientClient* simConnection;
// Written by the monitor thread, read by the UI.
extern std::atomic<bool> simConnected;
extern std::atomic<AircraftType> detectedAircraft;
// The aircraft's last pedestal lighting level. The monitor thread stores the
// value, then sets the flag; the UI thread takes the flag with exchange(false).
extern std::atomic<double> simLightingValue;
extern std::atomic<bool> simLightingUpdated;
// A fade of the backlight towards the simulator's level is running (UI thread only).
extern bool fadeActive;

// Body of the detached monitor thread; never returns.
void runPedestalLightingMonitor();
// Once per UI frame, between starting the frame and drawing the main window.
void applySimLightingToBacklight(libusb_context* context);
