#pragma once
// Follows the aircraft's pedestal lighting and fades the tiller backlight to
// it: the monitor thread keeps the simulator connection and takes its
// reports; the bridge (backlight_bridge.h) runs on the UI thread.
#include "sim/aircraft_check.h"
#include "sim/backlight_bridge.h"

#include <atomic>
#include <cstdint>
#include <string>

class ClientClient;

// The open simulator connection, or nullptr. Written by the monitor thread;
// the shutdown closes it only after stopPedestalLightingMonitor().
extern ClientClient* simConnection;
// Written by the monitor thread (exchange), read by the UI.
extern std::atomic<bool> simConnected;
// The aircraft's last pedestal lighting level. The monitor thread stores the
// value, then sets the flag; the UI thread takes the flag with exchange(false).
extern std::atomic<double> simLightingValue;
extern std::atomic<bool> simLightingUpdated;

// Body of the monitor thread: connects, reconnects and dispatches until
// stopPedestalLightingMonitor() asks it to end.
void runPedestalLightingMonitor();
// Starts the monitor thread ("Pedestal Lighting Monitor"). aircraftFile is
// the user's aircraft profiles ("" for none), read at each connection.
void startPedestalLightingMonitor(const std::string& aircraftFile = "");
// Asks the monitor thread to end, without waiting for it.
void requestPedestalLightingMonitorStop();
// Asks the monitor thread to end and waits for it: at most one pass (about
// 100 ms), never a whole retry wait. simConnection stays as it was, for the
// caller to close.
void stopPedestalLightingMonitor();

// Handed to dispatchMessages: one received message of `size` bytes.
void onSimConnectMessage(const void* message, uint32_t size, void* context);
