#include "sim/aircraft_check.h"

#include "sim/lighting_monitor.h"
#include "sim/lighting_subscriptions.h"
#include "sim/monitor_log.h"

std::atomic<AircraftType> detectedAircraft{aircraftUnknown};
bool aircraftCheckDone = false;
bool lightingSystemActive = false;

const char* aircraftName(AircraftType type) {
    switch (type) {
    case aircraftFenixA320: return "Fenix A320";
    case aircraftFbwA32nx: return "FBW A32NX";
    default: return "Unknown";
    }
}

// A failed call ends the set-up without a line; the flag stays clear.
static void setUpLighting(ClientClient* connection, uint32_t id, const char* variable, const char* activated) {
    if (addLightingField(connection, id, variable, "Number") < 0) return;
    if (requestLightingData(connection, id, 0) < 0) return;
    lightingSystemActive = true;
    monitorLog("%s", activated);
}

void checkAircraft(double fenixLoaded, double fbwReady) {
    monitorLog("\n--- Aircraft Check ---\n");
    monitorLog("Fenix FNX_FLT_LOADED: %.1f\n", fenixLoaded);
    monitorLog("FBW A32NX_IS_READY: %.1f\n", fbwReady);

    AircraftType type = aircraftUnknown;
    if (fenixLoaded > 0.0) {
        type = aircraftFenixA320;
        monitorLog("Detected: Fenix A320\n");
    } else if (fbwReady > 0.0) {
        type = aircraftFbwA32nx;
        monitorLog("Detected: FBW A32NX\n");
    } else {
        monitorLog("Detected: No supported aircraft\n");
    }

    AircraftType previous = detectedAircraft.load();
    if (aircraftCheckDone) {
        if (type == previous) {
            monitorLog("Aircraft type unchanged: %s\n", aircraftName(type));
            return;
        }
        monitorLog("Aircraft changed from %s to %s\n", aircraftName(previous), aircraftName(type));
    }

    // The old subscription is left running on the simulator; its reports
    // still update the lighting value.
    if (lightingSystemActive) {
        monitorLog("Stopping current lighting system...\n");
        lightingSystemActive = false;
    }
    detectedAircraft.store(type);

    switch (type) {
    case aircraftFenixA320:
        monitorLog("Setting up Fenix A320 lighting system...\n");
        setUpLighting(simConnection, FENIX_LIGHTING_ID, FENIX_LIGHTING_VARIABLE, "Fenix lighting system activated!\n");
        break;
    case aircraftFbwA32nx:
        monitorLog("Setting up FBW A32NX lighting system...\n");
        setUpLighting(simConnection, FBW_LIGHTING_ID, FBW_LIGHTING_VARIABLE, "FBW lighting system activated!\n");
        break;
    default:
        monitorLog("No supported aircraft detected - lighting disabled\n");
        break;
    }
    aircraftCheckDone = true;
}
