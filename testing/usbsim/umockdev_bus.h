#pragma once
// The second way to serve the device models: a umockdev testbed that shows
// the devices on the bus to the system's own libusb and hidapi-hidraw. Every
// device gets its sysfs entries (with the raw descriptors), a usbfs node whose
// ioctls and URBs reach the bus, and while the kernel's HID driver holds the
// tiller's HID interface, a hid device with its report descriptor and a
// hidraw node. A mirror thread follows the bus: devices that come and go,
// reports for open hidraw nodes, the active configuration.
//
// The programs that use libusb or hidapi must run with umockdev's preload
// from the very start (umockdev-wrapper PROGRAM), in this process or in a
// child that inherits UMOCKDEV_DIR. Not for sanitizer builds: the preload
// cannot run under them.
#include <string>

// Creates the testbed (sets UMOCKDEV_DIR) and starts mirroring the bus.
bool umockBusStart(std::string* error);
// Stops mirroring and removes the testbed.
void umockBusStop();
// Returns once everything on the bus when it was called is shown in the
// testbed (devices added or removed, hidraw nodes).
void umockBusSync();
// True when this process runs under umockdev's preload.
bool umockBusPreloaded();
