#include "sim/aircraft_check.h"

#include "sim/lighting_monitor.h"
#include "sim/lighting_subscriptions.h"
#include "sim/monitor_log.h"

#include <mutex>

std::atomic<AircraftType> detectedAircraft{aircraftUnknown};
bool aircraftCheckDone = false;
bool lightingSystemActive = false;
std::vector<AircraftProfile> aircraftProfiles = builtInAircraftProfiles();

// The UI's copy of the table: written by the monitor thread under the mutex.
static std::mutex publishedProfilesMutex;
static std::vector<AircraftProfile> publishedProfiles = builtInAircraftProfiles();

void useAircraftProfiles(const std::vector<AircraftProfile>& table) {
    if (table == aircraftProfiles) return;
    aircraftProfiles = table;
    {
        std::lock_guard<std::mutex> lock(publishedProfilesMutex);
        publishedProfiles = table;
    }
    detectedAircraft.store(aircraftUnknown);
}

static const AircraftProfile* profileOf(const std::vector<AircraftProfile>& table, AircraftType type) {
    if (type <= aircraftUnknown || size_t(type) > table.size()) return nullptr;
    return &table[size_t(type) - 1];
}

const char* aircraftName(AircraftType type) {
    const AircraftProfile* profile = profileOf(aircraftProfiles, type);
    return profile ? profile->name.c_str() : "Unknown";
}

double aircraftFullScale(AircraftType type) {
    std::lock_guard<std::mutex> lock(publishedProfilesMutex);
    const AircraftProfile* profile = profileOf(publishedProfiles, type);
    return profile ? profile->fullScale : 0.0;
}

std::string aircraftLabel(AircraftType type) {
    std::lock_guard<std::mutex> lock(publishedProfilesMutex);
    const AircraftProfile* profile = profileOf(publishedProfiles, type);
    return profile ? profile->label : std::string();
}

size_t detectionFieldCount() {
    size_t count = 0;
    for (const AircraftProfile& profile : aircraftProfiles) count += !isFallbackProfile(profile);
    return count;
}

// A failed call ends the set-up without a line; the flag stays clear.
static void setUpLighting(ClientClient* connection, size_t position) {
    const AircraftProfile& profile = aircraftProfiles[position];
    uint32_t id = lightingIdOfProfile(position);
    if (addLightingField(connection, id, profile.lightingVariable.c_str(), profile.lightingUnit.c_str()) < 0) return;
    if (requestLightingData(connection, id, 0) < 0) return;
    lightingSystemActive = true;
    monitorLog("%s lighting system activated!\n", profile.shortName.c_str());
}

void checkAircraft(const std::vector<double>& detectValues) {
    monitorLog("\n--- Aircraft Check ---\n");
    AircraftType type = aircraftUnknown;
    size_t field = 0;
    for (size_t i = 0; i < aircraftProfiles.size(); ++i) {
        const AircraftProfile& profile = aircraftProfiles[i];
        if (isFallbackProfile(profile)) continue;
        double value = field < detectValues.size() ? detectValues[field] : 0.0;
        ++field;
        monitorLog("%s: %.1f\n", profile.detectLogName.c_str(), value);
        // The first loaded profile in table order wins.
        if (type == aircraftUnknown && value > 0.0) type = AircraftType(i + 1);
    }
    if (type != aircraftUnknown) {
        monitorLog("Detected: %s\n", aircraftName(type));
    } else {
        monitorLog("Detected: No supported aircraft\n");
        for (size_t i = 0; i < aircraftProfiles.size(); ++i) {
            if (!isFallbackProfile(aircraftProfiles[i])) continue;
            type = AircraftType(i + 1);
            monitorLog("Using the fallback profile: %s\n", aircraftName(type));
        }
    }

    AircraftType previous = detectedAircraft.load();
    if (aircraftCheckDone) {
        if (type == previous) {
            monitorLog("Aircraft type unchanged: %s\n", aircraftName(type));
            return;
        }
        monitorLog("Aircraft changed from %s to %s\n", aircraftName(previous), aircraftName(type));
    }

    // The old subscription is left running on the simulator; the callback
    // no longer takes its reports.
    if (lightingSystemActive) {
        monitorLog("Stopping current lighting system...\n");
        lightingSystemActive = false;
    }
    detectedAircraft.store(type);

    if (type == aircraftUnknown) {
        monitorLog("No supported aircraft detected - lighting disabled\n");
    } else {
        monitorLog("Setting up %s lighting system...\n", aircraftName(type));
        setUpLighting(simConnection, size_t(type) - 1);
    }
    aircraftCheckDone = true;
}
