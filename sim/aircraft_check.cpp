#include "sim/aircraft_check.h"

#include "sim/monitor_log.h"

#include <cstdio>

std::vector<AircraftProfile> loadAircraftTable(const std::string& aircraftFile, Simulator simulator) {
    std::vector<std::string> problems;
    std::vector<AircraftProfile> table = readAircraftProfiles(aircraftFile, &problems, simulator);
    for (const std::string& problem : problems) std::fprintf(stderr, "%s\n", problem.c_str());
    std::fflush(stderr);
    if (table != builtInAircraftProfiles(simulator))
        monitorLog("Aircraft profiles%s: %u, from %s\n", simulator == Simulator::xplane ? " for X-Plane" : "",
                   unsigned(table.size()), aircraftFile.c_str());
    return table;
}

void startConnection(FollowedAircraft& followed, const std::vector<AircraftProfile>& table) {
    followed.table = table;
    followed.detected = aircraftUnknown;
    followed.checkDone = false;
    followed.lightingActive = false;
    followed.hasValue = false;
}

void endConnection(FollowedAircraft& followed) {
    followed.lightingActive = false;
    followed.hasValue = false;
}

static const AircraftProfile* profileOf(const FollowedAircraft& followed, AircraftType type) {
    if (type <= aircraftUnknown || size_t(type) > followed.table.size()) return nullptr;
    return &followed.table[size_t(type) - 1];
}

const char* aircraftName(const FollowedAircraft& followed, AircraftType type) {
    const AircraftProfile* profile = profileOf(followed, type);
    return profile ? profile->name.c_str() : "Unknown";
}

static AircraftType loadedAircraft(const FollowedAircraft& followed, const std::vector<bool>& loaded) {
    const std::vector<AircraftProfile>& table = followed.table;
    for (size_t i = 0; i < table.size() && i < loaded.size(); ++i)
        if (loaded[i] && !isFallbackProfile(table[i])) {
            monitorLog("Detected: %s\n", table[i].name.c_str());
            return AircraftType(i + 1);
        }
    monitorLog("Detected: No supported aircraft\n");
    for (size_t i = 0; i < table.size(); ++i)
        if (isFallbackProfile(table[i])) {
            monitorLog("Using the fallback profile: %s\n", table[i].name.c_str());
            return AircraftType(i + 1);
        }
    return aircraftUnknown;
}

void takeAircraftCheck(FollowedAircraft& followed, LightingSource& source, const std::vector<bool>& loaded) {
    AircraftType type = loadedAircraft(followed, loaded);
    if (followed.checkDone) {
        if (type == followed.detected) {
            monitorLog("Aircraft type unchanged: %s\n", aircraftName(followed, type));
            return;
        }
        monitorLog("Aircraft changed from %s to %s\n", aircraftName(followed, followed.detected),
                   aircraftName(followed, type));
    }
    if (followed.lightingActive) {
        monitorLog("Stopping current lighting system...\n");
        followed.lightingActive = false;
    }
    // The old aircraft's value is not the new one's, nor on its scale.
    followed.hasValue = false;
    followed.detected = type;
    if (type == aircraftUnknown) {
        monitorLog("No supported aircraft detected - lighting disabled\n");
        source.subscribe(aircraftUnknown);
    } else {
        const AircraftProfile& profile = followed.table[size_t(type) - 1];
        monitorLog("Setting up %s lighting system...\n", profile.name.c_str());
        // A failed set-up says nothing more, and an unchanged check does not retry it.
        if (source.subscribe(type)) {
            followed.lightingActive = true;
            monitorLog("%s lighting system activated!\n", profile.shortName.c_str());
        }
    }
    followed.checkDone = true;
}

bool takeLightingValue(FollowedAircraft& followed, size_t position, double value, uint64_t sequence) {
    if (!followed.lightingActive || position + 1 != size_t(followed.detected)) return false;
    followed.value = value;
    followed.hasValue = true;
    followed.sequence = sequence;
    return true;
}

void logLightingValue(const FollowedAircraft& followed, size_t position, double value, bool counted) {
    if (position >= followed.table.size()) return;
    monitorLog("%s Lighting: %.2f\n", followed.table[position].shortName.c_str(), value);
    if (!counted) monitorLog("Not the detected aircraft's lighting - value ignored\n");
}
