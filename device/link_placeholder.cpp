#include "device/device_link.h"

// Placeholders until the device link lands.
std::vector<DeviceEntry> connectedDevices;
std::atomic<int32_t> selectedDeviceIndex{-1};
uint16_t selectedVendorId = 0;
uint16_t selectedProductId = 0;
bool isCptModel = false;
bool isFoModel = false;
bool isDfuMode = false;
SteadyTime lastScanTime;

void scanDevices(libusb_context*) {}
void applyDeviceSelection() {}
void resetDeviceLinkForTests() {}
void startPoller(uint16_t, uint16_t) {}
void stopPoller() {}
bool pollerThreadExists() { return false; }
void runDevicePoller(libusb_context*, uint16_t, uint16_t) {}
void sendBrightness(libusb_context*, uint16_t, uint16_t, int32_t) {}
void sendDefaultBrightness() {}
void sendRecalibration() {}
bool sendDfuSwitchCommand(libusb_context*, bool) { return false; }
bool waitForBootLoader(libusb_context*, int32_t) { return false; }
bool enterBootLoader() { return false; }
