#pragma once
// Sending the selected tiller into its boot loader and waiting for it.
#include <libusb-1.0/libusb.h>

#include <cstdint>

// Sends the switch code to selectedVendorId/selectedProductId; true when delivered.
bool sendDfuSwitchCommand(libusb_context* context, bool withReportId);
// True as soon as a boot loader (0483:df11) is on the bus; false after timeoutMs.
bool waitForBootLoader(libusb_context* context, int32_t timeoutMs);
// Stops the poller, then two attempts: with report ID and 12 s, without and
// 15 s. Returns whether the boot loader appeared. Blocks the caller.
bool enterBootLoader();
