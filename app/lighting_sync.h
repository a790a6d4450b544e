#pragma once
// The lighting sync as the window uses it: the lighting monitor with its
// sources, the reading a frame works with, and the backlight's fade. UI thread.
#include "sim/backlight_bridge.h"
#include "sim/lighting_reading.h"

#include "device/device_id.h"

#include <string>

// The lighting as this frame sees it, taken once per frame by
// runLightingFrame; the header and the test page draw it.
extern LightingReading frameLighting;
// The backlight's fade; unticking FS Data stops it.
extern BacklightFade backlightFade;

// Starts the monitor thread with its two sources, the flight simulator and
// X-Plane. aircraftFile: the user's aircraft profiles; xplaneSettingFile:
// where X-Plane is when its beacon does not reach this computer; "" for none.
void startLightingSync(const std::string& aircraftFile, const std::string& xplaneSettingFile);
// Once per frame, between starting the frame and drawing the main window:
// takes the reading and fades the backlight to it.
void runLightingFrame(const DeviceId& selected, bool fsDataOn);
// At exit, first: asks the monitor thread to end, so that a connect it waits
// in ends while the rest of the program stops.
void requestLightingSyncStop();
// At exit: ends the monitor thread and closes its connection.
void stopLightingSync();
