#include "sim/backlight_bridge.h"

#include "device/device_commands.h"
#include "device/device_selection.h"
#include "device/device_state.h"
#include "platform/clock.h"

#include <algorithm>
#include <cmath>
#include <utility>

// How long the first fade waits for the device to report its level. A
// tiller that reports only on change sends nothing while it sits still.
constexpr auto statusWait = std::chrono::seconds(1);

constexpr double FADE_STEP = 0.01;
// Steps of 0.01 do not add up exactly; without this slack a fade could end
// with one extra step past the target and back.
constexpr double FADE_SNAP = FADE_STEP + 1e-9;

int32_t lightingPercentage(double value, double fullScale) {
    // A value that is not a number (a broken report) counts as dark, and so
    // does a scale that is none.
    if (std::isnan(value) || !(fullScale > 0.0)) return 0;
    double percent = std::round(std::clamp(value, 0.0, fullScale) / fullScale * 100.0);
    return std::clamp(int32_t(percent), 0, 100);
}

static bool isBootLoader(uint16_t vendorId, uint16_t productId) {
    return vendorId == bootLoaderVendorId && productId == bootLoaderProductId;
}

static void sendLevel(const DeviceId& selected, int32_t level) {
    // Every tiller on the bus follows the simulator, but not one that is in
    // its boot loader: it has no backlight, and no command of a tiller may
    // reach it.
    if (connectedDevices.size() < 2) {
        if (!isBootLoader(selected.vendorId, selected.productId)) sendBrightness(selected, level);
    } else {
        for (const DeviceEntry& device : connectedDevices) {
            if (isBootLoader(device.vendorId, device.productId)) continue;
            sendBrightness(deviceOfRow(device), level);
        }
    }
}

void applyLightingToBacklight(BacklightFade& fade, const LightingReading& reading, bool fsDataOn,
                              const DeviceId& selected) {
    if (!fsDataOn || !deviceConnected.load()) {
        fade.statusWaitStart = {};
        fade.applying = false;
        return;
    }
    if (!fade.applying) {
        fade.applying = true;
        fade.refadePending = true;
        // The device is wherever it was left: start from its own level.
        fade.active = false;
        fade.lastSentLevelKnown = false;
    }
    // The first fade starts from the device's own level, so it waits a little
    // for the device's first report (a new value waits with it).
    if (!fade.active && !fade.lastSentLevelKnown && !deviceStatusReceived.load()) {
        SteadyTime now = clockNow();
        if (fade.statusWaitStart == SteadyTime{}) fade.statusWaitStart = now;
        if (now - fade.statusWaitStart < statusWait) return;
    }

    // Only the value of the aircraft the reading follows: after a change of
    // aircraft there is none until the new one's lighting reports.
    bool fresh = reading.hasValue && reading.sequence != fade.takenSequence;
    bool again = std::exchange(fade.refadePending, false) && reading.hasValue;
    if (fresh || again) {
        fade.takenSequence = reading.sequence;
        fade.target = std::clamp(lightingPercentage(reading.value, reading.fullScale) / 100.0, 0.0, 1.0);
        if (!fade.active) {
            if (!fade.lastSentLevelKnown && deviceStatusReceived.load()) {
                fade.lastSentLevel = deviceBrightness.load();
                fade.lastSentLevelKnown = true;
            }
            // A device that never said its level is not faded from a level
            // made up: it goes to the target at once.
            fade.current = fade.lastSentLevelKnown ? std::clamp(fade.lastSentLevel / 100.0, 0.0, 1.0) : fade.target;
        }
        fade.active = true;
    }
    if (!fade.active) return;

    double difference = fade.target - fade.current;
    if (std::fabs(difference) <= FADE_SNAP) {
        fade.current = fade.target;
        fade.active = false;
    } else {
        fade.current = std::clamp(fade.current + (difference > 0 ? FADE_STEP : -FADE_STEP), 0.0, 1.0);
    }
    int32_t level = int32_t(std::lround(fade.current * 100.0));
    sendLevel(selected, level);
    fade.lastSentLevel = level;
    fade.lastSentLevelKnown = true;
}
