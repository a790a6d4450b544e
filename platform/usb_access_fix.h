#pragma once
// What a user does about a USB device this program may not open: the system's
// own fix, named for the device's driver name (as "STM32 BOOTLOADER").
#include <string>

std::string usbAccessFix(const char* driverName);
