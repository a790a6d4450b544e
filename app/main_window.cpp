#include "app/main_window.h"

// Placeholder until the main window lands: the frame shows no items.
void drawMainWindow(bool*, libusb_context*) {}
