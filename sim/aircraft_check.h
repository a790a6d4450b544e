#pragma once
// Which profile's aircraft is loaded, and subscribing to its lighting. Runs
// on the monitor thread only, from the message callback.
#include "sim/aircraft_profiles.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

// The detected aircraft: 0 for none, otherwise the position in the aircraft
// table plus one, so that the built-ins are 1 and 2 whatever replaces them.
enum AircraftType : int32_t {
    aircraftUnknown = 0,
    aircraftFenixA320 = 1,
    aircraftFbwA32nx = 2,
};

// Written by the aircraft check (monitor thread), read by the UI. Kept
// across reconnections unless the table changed.
extern std::atomic<AircraftType> detectedAircraft;
// Monitor thread only: a report has been looked at / a lighting
// subscription is set up for detectedAircraft. Both start again with each
// connection: the subscriptions of the last one ended with it.
extern bool aircraftCheckDone;
extern bool lightingSystemActive;

// The aircraft table the monitor thread works with (monitor thread only;
// the UI asks through aircraftFullScale and aircraftLabel).
extern std::vector<AircraftProfile> aircraftProfiles;

// Makes `table` the one in use, for the monitor and the UI. A table that
// differs from the last one forgets the detected aircraft, whose place may
// now hold another. Monitor thread, or a test before it starts.
void useAircraftProfiles(const std::vector<AircraftProfile>& table);

// The profile's name, or "Unknown". Monitor thread.
const char* aircraftName(AircraftType type);
// Any thread: the value of full brightness of the aircraft's profile, 0 when
// there is none; its header label, "" when there is none.
double aircraftFullScale(AircraftType type);
std::string aircraftLabel(AircraftType type);

// The profiles with a detection variable, in table order: the fields of the
// aircraft report.
size_t detectionFieldCount();

// Given the detection values of an aircraft report (one per detecting
// profile, in table order): logs them, decides the aircraft and, when it
// changed, subscribes to its lighting on simConnection.
void checkAircraft(const std::vector<double>& detectValues);
