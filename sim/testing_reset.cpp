#include "sim/testing_reset.h"

#include "sim/lighting_monitor.h"
#include "simconnect/connection.h"

void resetLightingForTests() {
    stopPedestalLightingMonitor();
    if (simConnection) closeConnection(simConnection);
    simConnection = nullptr;
    simConnected.store(false);
    simLightingValue.store(0.0);
    simLightingUpdated.store(false);
    useAircraftProfiles(builtInAircraftProfiles());
    detectedAircraft.store(aircraftUnknown);
    aircraftCheckDone = false;
    lightingSystemActive = false;
    fadeActive = false;
    fadeTarget = 0.0;
    fadeCurrent = 0.0;
    lastSentLevel = 0;
    lastSentLevelKnown = false;
    statusWaitStart = {};
    bridgeApplying = false;
    lightingLevelKnown = false;
}
