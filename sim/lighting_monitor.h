#pragma once
// Follows the aircraft's pedestal lighting and fades the tiller backlight to it.
#include <libusb-1.0/libusb.h>

class ClientClient;

// The open simulator connection, or nullptr.
extern ClientClient* simConnection;

// Body of the detached monitor thread; never returns.
void runPedestalLightingMonitor();
// Once per UI frame, between starting the frame and drawing the main window.
void applySimLightingToBacklight(libusb_context* context);
