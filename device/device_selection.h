#pragma once
// Bus scanning, the list the device selector shows, and bringing the poller in
// line with the selection. Each value says which thread writes it.
#include "device/device_catalogue.h"
#include "device/device_id.h"
#include "platform/clock.h"

#include <atomic>
#include <cstdint>
#include <vector>

// What the last scan found, in catalogue order: one row per tiller (two of
// one model by position, each named with where it is), one row for every
// boot loader. Written by the scan (UI thread).
extern std::vector<DeviceEntry> connectedDevices;

// Index into connectedDevices, -1 for none. Written by the scan and the device
// selector (UI thread) with exchange(); read by the poller's helpers.
extern std::atomic<int32_t> selectedDeviceIndex;

// IDs and model of the selection the poller was last set up for: the
// window's state, which it hands down as a value (selectedDevice(), which
// adds where the device is). Written by the selection step (UI thread);
// nothing below app/ but that step reads them.
extern uint16_t selectedVendorId;
extern uint16_t selectedProductId;
extern bool isCptModel;
extern bool isFoModel;
// The selection is the boot loader. Written by the selection step and the
// firmware page's result popups (UI thread).
extern bool isDfuMode;

// The applied selection as a value, for the window to hand down: the one
// device it names. UI thread.
DeviceId selectedDevice();
// The device a row of connectedDevices names.
DeviceId deviceOfRow(const DeviceEntry& row);

// When the bus was last scanned; start-up sets it one second back so that the
// first scan runs. UI thread.
extern SteadyTime lastScanTime;

// Whether a device with these IDs is on the bus; false while libusb is not running.
bool deviceOnBus(uint16_t vendorId, uint16_t productId);

// Rescans the bus at most once a second.
void scanDevices();
// Once per frame, after the UI: restarts the poller when the selection changed
// or a firmware update released it (releasePoller).
void applyDeviceSelection();
