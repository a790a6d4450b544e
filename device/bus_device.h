#pragma once
// One device on the bus as a DeviceId names it: its IDs, and its bus
// position, or where the system reports none its bus identity. Every opener
// of a tiller goes through here, so the poller, the commands and the
// boot-loader switch all reach the device the selection means.
#include "device/device_id.h"

#include <libusb-1.0/libusb.h>

#include <vector>

// The IDs match, and the position (or without one the identity) when given.
bool isDevice(libusb_device* device, const DeviceId& wanted);
// The IDs, position and identity of a device on the bus.
DeviceId deviceIdOf(libusb_device* device, const libusb_device_descriptor& descriptor);
// Opens the first device that `wanted` names, in libusb's order; *result
// gets libusb_open's result, or LIBUSB_ERROR_NOT_FOUND. libusb must be running.
libusb_device_handle* openDevice(const DeviceId& wanted, int* result);
// Every device on the bus with one of these kinds, in libusb's order; empty
// while libusb is not running. Descriptors that cannot be read are skipped.
std::vector<DeviceId> devicesOnBus();
