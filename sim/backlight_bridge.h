#pragma once
// The bridge from the lighting to the tiller backlight: once per UI frame it
// takes the reading it is handed, turns the newest value into a brightness
// and fades every connected tiller to it, 1 % a frame. UI thread only.
#include "device/device_id.h"
#include "platform/clock.h"
#include "sim/lighting_reading.h"

#include <cstdint>

// The fade's state, kept by the caller from frame to frame.
struct BacklightFade {
    // A fade is running. The FS Data checkbox clears it when it is unticked.
    bool active = false;
    // Where the fade is and where it goes, 0.0..1.0.
    double target = 0.0;
    double current = 0.0;
    // The level last sent, where the next fade starts. Until the bridge has
    // sent one (lastSentLevelKnown), the device's reported level.
    int32_t lastSentLevel = 0;
    bool lastSentLevelKnown = false;
    // When the bridge began waiting for the device's first status report;
    // empty while it is not waiting.
    SteadyTime statusWaitStart{};
    // Whether it applied the lighting on the frame before. Each time it starts
    // applying again (a tiller found again after an unplug or an update,
    // another one selected, FS Data ticked again) the device is at a level of
    // its own, so the newest value is faded to again, changed or not.
    bool applying = false;
    bool refadePending = false;
    // The sequence of the reading's value last taken.
    uint64_t takenSequence = 0;
};

// A lighting value as a brightness 0..100 on the scale of its profile.
int32_t lightingPercentage(double value, double fullScale);

// Once per frame, between starting the frame and drawing the main window.
// fsDataOn is the user's FS Data choice (the setting lives with the
// application, above this layer), `selected` the window's selection;
// nothing is sent while it is off or no device is connected, and a value
// that came meanwhile waits.
void applyLightingToBacklight(BacklightFade& fade, const LightingReading& reading, bool fsDataOn,
                              const DeviceId& selected);
