#pragma once
// The bridge from the simulator's lighting level to the tiller backlight:
// once per UI frame it turns the newest level into a brightness and fades
// the backlight to it, 1 % a frame. UI thread only.
#include "device/device_id.h"
#include "platform/clock.h"
#include "sim/aircraft_check.h"

#include <cstdint>

// A fade is running. Also cleared by the FS Data checkbox when it is unticked.
extern bool fadeActive;
// Where the fade is and where it goes, 0.0..1.0.
extern double fadeTarget;
extern double fadeCurrent;
// The level last sent to the device, read when a fade starts. Until the
// bridge has sent one (lastSentLevelKnown), the device's reported level.
extern int32_t lastSentLevel;
extern bool lastSentLevelKnown;
// When the bridge began waiting for the device's first status report, which
// the first fade starts from; empty while it is not waiting. After a short
// wait it starts from the level known by then.
extern SteadyTime statusWaitStart;
// Whether the bridge applied the lighting on the frame before, and whether a
// lighting level has arrived since start-up. Each time it starts applying
// again (a tiller found again after an unplug or an update, another one
// selected, FS Data ticked again) the device is at a level of its own, so the
// newest lighting level is faded to again, changed or not.
extern bool bridgeApplying;
extern bool lightingLevelKnown;

// The lighting level as a brightness 0..100, on the scale of the aircraft's
// profile; for no known aircraft a value above 1 means 0..2, else 0..1.
int32_t lightingPercentage(AircraftType type, double value);

// Once per frame, between starting the frame and drawing the main window.
// fsDataOn is the user's FS Data choice (the setting lives with the
// application, above this layer), `selected` the window's selection; nothing
// is sent while FS Data is off or no device is connected.
void applySimLightingToBacklight(const DeviceId& selected, bool fsDataOn);
