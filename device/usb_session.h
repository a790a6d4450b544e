#pragma once
// The process's libusb default context. Without a USB file system (as in
// containers) it cannot be started; the program then runs on and every scan
// finds nothing.
#include <libusb-1.0/libusb.h>

#include <atomic>
#include <functional>

// libusb is running. Written by startUsb and stopUsb (UI thread); read by every opener.
extern std::atomic<bool> usbReady;

// Starts libusb once; false (after one line on the error stream) when it cannot.
bool startUsb();
void stopUsb();

// Each device on the bus whose descriptor reads, in libusb's order, with that
// descriptor; the device stays valid during the call. Nothing while libusb
// is not running.
void forEachUsbDevice(const std::function<void(libusb_device*, const libusb_device_descriptor&)>& visit);
