#include "app/firmware_page.h"

// Placeholders until the update page lands: it draws nothing.
bool windowCollapseDisabled = false;

void drawFirmwarePage(libusb_context*) {}
void drawFirmwareResultPopups() {}
void forgetChosenFirmwareFile() {}
