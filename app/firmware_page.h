#pragma once
// The "Firmware Update" page of the main window.
#include <libusb-1.0/libusb.h>

// Set while the update's progress is shown: the main window then has no
// collapse arrow. UI thread.
extern bool windowCollapseDisabled;

void drawFirmwarePage(libusb_context* context);
// The result popups, drawn whatever page is shown.
void drawFirmwareResultPopups();
// The device went away: the chosen file is forgotten.
void forgetChosenFirmwareFile();
