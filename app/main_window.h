#pragma once
#include <libusb-1.0/libusb.h>

// Builds the one immediate-mode window that covers the native window.
void drawMainWindow(bool* open, libusb_context* context);
