#pragma once
// One-shot commands to a tiller. Each opens its own handle beside the
// poller's, never throws and waits at most its 1 s time-out. The device is
// the one the DeviceId names (the one the poller holds).
#include "device/device_id.h"

#include <cstdint>

// "SetB:%03d"; callers pass 0..100. Failures go to the error stream.
void sendBrightness(const DeviceId& tiller, int32_t level);
// "SetLedToFlash": store the current level as default.
void sendDefaultBrightness(const DeviceId& tiller);
// "GoToRecalibration".
void sendRecalibration(const DeviceId& tiller);
