#pragma once
// The hidraw node of a tiller, matched to the device libusb finds for its
// DeviceId. With two tillers of one model, hidapi and libusb list them in
// different orders (hidapi by sysfs path, libusb newest first); matching by
// the place on the bus makes the poller and the senders talk to the device
// that the selection and the boot-loader switch mean.
#include "device/device_id.h"

#include <cstdint>
#include <string>

// Where sysfs is mounted; tests of the virtual bus point it at the bus's own.
extern std::string sysfsRoot;

// "B-P.P.P" of a hidraw node (/dev/hidraw3) from its place in sysfs; empty when unknown.
std::string hidrawBusPosition(const std::string& hidrawPath);

// The hidraw path of the device `tiller` names (the first in libusb's list
// that it names); where nodes cannot be placed, the only node, or without
// sysfs or libusb hidapi's first. Empty when the device is not on the bus,
// or several nodes are placed and none where the device is.
std::string hidrawPathFor(const DeviceId& tiller);
