#pragma once
// One-shot commands to the tiller. Each opens its own handle beside the
// poller's, never throws and waits at most its 1 s time-out.
#include <libusb-1.0/libusb.h>

#include <cstdint>

// "SetB:%03d"; callers pass 0..100. Failures go to the error stream.
void sendBrightness(libusb_context* context, uint16_t vendorId, uint16_t productId, int32_t level);
// "SetLedToFlash" to the selected device: store the current level as default.
void sendDefaultBrightness();
// "GoToRecalibration" to the selected device.
void sendRecalibration();
