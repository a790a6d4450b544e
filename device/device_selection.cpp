#include "device/device_selection.h"

// Placeholders until the device link lands.
SteadyTime lastScanTime;

void scanDevices(libusb_context*) {}
void applyDeviceSelection() {}
void stopPoller() {}
