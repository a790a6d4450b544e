#include "device/device_commands.h"

#include "device/command_report.h"
#include "device/device_selection.h"
#include "device/diagnostic_line.h"
#include "device/tiller_link.h"

#include <cstdio>
#include <string>

void sendBrightness(libusb_context* context, uint16_t vendorId, uint16_t productId, int32_t level) {
    TillerLink link;
    if (!openTillerLink(&link, context, vendorId, productId)) {
        errorLine("Error: Failed to open device to send brightness.");
        return;
    }
    if (claimTillerLink(&link) < 0) {
        errorLine("Error: Failed to capture interface.");
        closeTillerLink(&link, false);
        return;
    }
    int result = writeTillerReport(&link, buildBrightnessReport(level), 1000);
    if (result != 0) errorLine("Sent brightness error: " + tillerLinkErrorText(&link, result));
    closeTillerLink(&link, true);
}

// Sent without claiming the interface; the outcome is not reported.
static void sendSelectedDeviceCommand(const char* text) {
    TillerLink link;
    if (!openTillerLink(&link, nullptr, selectedVendorId, selectedProductId)) return;
    writeTillerReport(&link, buildCommandReport(text), 1000);
    closeTillerLink(&link, false);
}

void sendDefaultBrightness() { sendSelectedDeviceCommand("SetLedToFlash"); }

void sendRecalibration() { sendSelectedDeviceCommand("GoToRecalibration"); }
