#pragma once
// The short-lived thread the first scan starts: it holds the newly selected
// device open until the frame loop replaces it by the full poller.
#include "device/device_id.h"

// Stops any poller and starts the holder in the poller thread object.
void startProvisionalHolder(const DeviceId& device);
void runProvisionalHolder(DeviceId device);
