#pragma once
// Bus scanning and selection of the device to hold open.
#include "platform/clock.h"

#include <libusb-1.0/libusb.h>

// When the bus was last scanned; start-up sets it one second back so that the first scan runs.
extern SteadyTime lastScanTime;

void scanDevices(libusb_context* context);
void applyDeviceSelection();
void stopPoller();
