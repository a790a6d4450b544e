#pragma once
// The process's libusb default context. Without a USB file system (as in
// containers) it cannot be started; the program then runs on and every scan
// finds nothing.
#include <atomic>

// libusb is running. Written by startUsb and stopUsb (UI thread); read by every opener.
extern std::atomic<bool> usbReady;

// Starts libusb once; false (after one line on the error stream) when it cannot.
bool startUsb();
void stopUsb();
