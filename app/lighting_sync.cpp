#include "app/lighting_sync.h"

#include "sim/lighting_monitor.h"
#include "sim/simconnect_source.h"
#include "sim/xplane_source.h"

#include <memory>

LightingReading frameLighting;
BacklightFade backlightFade;

static LightingMonitor lightingMonitor;

void startLightingSync(const std::string& aircraftFile, const std::string& xplaneSettingFile) {
    // In this order: with both connected and neither aircraft detected, the header shows MSFS.
    lightingMonitor.addSource(std::make_unique<SimConnectSource>());
    XPlaneSourceOptions xplane;
    xplane.settingFile = xplaneSettingFile;
    lightingMonitor.addSource(std::make_unique<XPlaneSource>(xplane));
    lightingMonitor.start(aircraftFile);
}

void runLightingFrame(const DeviceId& selected, bool fsDataOn) {
    frameLighting = lightingMonitor.reading();
    applyLightingToBacklight(backlightFade, frameLighting, fsDataOn, selected);
}

void requestLightingSyncStop() { lightingMonitor.requestStop(); }

void stopLightingSync() { lightingMonitor.stop(); }
