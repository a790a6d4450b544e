#include "device/device_commands.h"

#include "device/command_report.h"
#include "device/diagnostic_line.h"
#include "device/tiller_link.h"

#include <cstdio>
#include <string>

void sendBrightness(const DeviceId& tiller, int32_t level) {
    TillerLink link;
    if (!openTillerLink(&link, tiller)) {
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
static void sendCommand(const DeviceId& tiller, const char* text) {
    TillerLink link;
    if (!openTillerLink(&link, tiller)) return;
    writeTillerReport(&link, buildCommandReport(text), 1000);
    closeTillerLink(&link, false);
}

void sendDefaultBrightness(const DeviceId& tiller) { sendCommand(tiller, "SetLedToFlash"); }

void sendRecalibration(const DeviceId& tiller) { sendCommand(tiller, "GoToRecalibration"); }
