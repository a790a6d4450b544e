#pragma once
// The hidraw node of a tiller, matched to the device libusb lists first with
// its IDs. With two tillers of one model, hidapi and libusb list them in
// different orders (hidapi by sysfs path, libusb newest first); matching by
// the place on the bus makes the poller and the senders talk to the device
// that the selection and the boot-loader switch mean.
#include <cstdint>
#include <string>

// Where sysfs is mounted; tests of the virtual bus point it at the bus's own.
extern std::string sysfsRoot;

// "B-P.P.P" of a hidraw node (/dev/hidraw3) from its place in sysfs; empty when unknown.
std::string hidrawBusPosition(const std::string& hidrawPath);

// The hidraw path of the first device in libusb's list with these IDs;
// empty when libusb is not running or no node matches its place.
std::string hidrawPathFor(uint16_t vendorId, uint16_t productId);
