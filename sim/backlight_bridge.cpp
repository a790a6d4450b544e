#include "sim/backlight_bridge.h"

#include "device/device_commands.h"
#include "device/device_selection.h"
#include "device/device_state.h"
#include "platform/clock.h"
#include "sim/lighting_monitor.h"

#include <algorithm>
#include <cmath>
#include <utility>

bool fadeActive = false;
double fadeTarget = 0.0;
double fadeCurrent = 0.0;
int32_t lastSentLevel = 0;
bool lastSentLevelKnown = false;

// How long the first fade waits for the device to report its level. A
// tiller that reports only on change sends nothing while it sits still.
constexpr auto statusWait = std::chrono::seconds(1);
SteadyTime statusWaitStart{};
bool bridgeApplying = false;
bool lightingLevelKnown = false;

constexpr double FADE_STEP = 0.01;
// Steps of 0.01 do not add up exactly; without this slack a fade could end
// with one extra step past the target and back.
constexpr double FADE_SNAP = FADE_STEP + 1e-9;

int32_t lightingPercentage(AircraftType type, double value) {
    // A value that is not a number (a broken report) counts as dark.
    if (std::isnan(value)) value = 0.0;
    double scale = aircraftFullScale(type);
    if (scale <= 0.0) scale = value > 1.0 ? 2.0 : 1.0;
    double percent = std::round(std::clamp(value, 0.0, scale) / scale * 100.0);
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
            sendBrightness({device.vendorId, device.productId, ""}, level);
        }
    }
    lastSentLevel = level;
    lastSentLevelKnown = true;
}

// Set when the bridge starts applying again, until the newest lighting level
// has been faded to. UI thread only.
static bool refadePending = false;

void applySimLightingToBacklight(const DeviceId& selected, bool fsDataOn) {
    if (!fsDataOn || !deviceConnected.load()) {
        statusWaitStart = {};
        bridgeApplying = false;
        return;
    }
    if (!bridgeApplying) {
        bridgeApplying = true;
        refadePending = true;
        // The device is wherever it was left: start from its own level.
        fadeActive = false;
        lastSentLevelKnown = false;
    }
    // The first fade starts from the device's own level, so it waits a little
    // for the device's first report (the lighting report stays marked), then
    // starts from the level known by then.
    if (!fadeActive && !lastSentLevelKnown && !deviceStatusReceived.load()) {
        SteadyTime now = clockNow();
        if (statusWaitStart == SteadyTime{}) statusWaitStart = now;
        if (now - statusWaitStart < statusWait) return;
    }

    // The flag is taken before the value: a report that lands in between
    // sets it again and is picked up next frame.
    bool fresh = simLightingUpdated.exchange(false);
    bool again = std::exchange(refadePending, false) && lightingLevelKnown;
    if (fresh || again) {
        lightingLevelKnown = true;
        int32_t percent = lightingPercentage(detectedAircraft.load(), simLightingValue.load());
        fadeTarget = std::clamp(percent / 100.0, 0.0, 1.0);
        if (!fadeActive) {
            if (!lastSentLevelKnown) {
                lastSentLevel = deviceBrightness.load();
                lastSentLevelKnown = true;
            }
            fadeCurrent = std::clamp(lastSentLevel / 100.0, 0.0, 1.0);
        }
        fadeActive = true;
    }
    if (!fadeActive) return;

    double difference = fadeTarget - fadeCurrent;
    if (std::fabs(difference) <= FADE_SNAP) {
        fadeCurrent = fadeTarget;
        fadeActive = false;
    } else {
        fadeCurrent = std::clamp(fadeCurrent + (difference > 0 ? FADE_STEP : -FADE_STEP), 0.0, 1.0);
    }
    sendLevel(selected, int32_t(std::lround(fadeCurrent * 100.0)));
}
