#pragma once
// Following one source's aircraft: which profile is loaded, subscribing to
// its lighting when that changes, and which lighting values count. The same
// for every source; monitor thread only.
#include "sim/aircraft_profiles.h"
#include "sim/lighting_source.h"

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

struct FollowedAircraft {
    std::vector<AircraftProfile> table;       // the source's aircraft, built-ins first
    AircraftType detected = aircraftUnknown;  // by this connection's checks
    // An aircraft check has been taken on this connection / the detected
    // aircraft's lighting subscription is set up on it.
    bool checkDone = false;
    bool lightingActive = false;
    // The latest value of the detected aircraft's current subscription.
    bool hasValue = false;
    double value = 0.0;
    uint64_t sequence = 0;
};

// The simulator's aircraft table from the user's file (aircraft_profiles.h),
// for a new connection: entries that cannot be used are reported on the
// error stream, and a table other than the built-ins is logged with its size.
std::vector<AircraftProfile> loadAircraftTable(const std::string& aircraftFile, Simulator simulator = Simulator::msfs);

// A new connection: no aircraft is known on it until its first check,
// nothing is subscribed on it yet, and no value of the last one counts.
void startConnection(FollowedAircraft& followed, const std::vector<AircraftProfile>& table);
// The connection ended: its values no longer count.
void endConnection(FollowedAircraft& followed);

// The profile's name for log lines, or "Unknown".
const char* aircraftName(const FollowedAircraft& followed, AircraftType type);

// Given which profiles an aircraft check found loaded: the first in table
// order wins, else the fallback, else none. When that is a change (or the
// first check of the connection) the source subscribes to the new one.
void takeAircraftCheck(FollowedAircraft& followed, LightingSource& source, const std::vector<bool>& loaded);

// A lighting value of the profile at `position`: stored as the latest value,
// numbered `sequence`, when it comes from the detected aircraft's
// subscription set up on this connection. True when it was.
bool takeLightingValue(FollowedAircraft& followed, size_t position, double value, uint64_t sequence);
// Its log line, and why it did not count.
void logLightingValue(const FollowedAircraft& followed, size_t position, double value, bool counted);

// Hands a source's reports to `followed`, numbering counted values on from
// *sequence. `changed` (may be empty) runs after each check and each value
// that counted, before the value's line is written: a line seen means the
// value can be read.
class FollowEvents final : public LightingEvents {
public:
    FollowEvents(FollowedAircraft& followed, LightingSource& source, uint64_t* sequence,
                 std::function<void()> changed = {})
        : followed(followed), source(source), sequence(sequence), changed(std::move(changed)) {}
    void aircraftChecked(const std::vector<bool>& loaded) override {
        takeAircraftCheck(followed, source, loaded);
        if (changed) changed();
    }
    void lightingValue(size_t position, double value) override {
        bool counted = takeLightingValue(followed, position, value, *sequence + 1);
        if (counted) {
            ++*sequence;
            if (changed) changed();
        }
        logLightingValue(followed, position, value, counted);
    }

private:
    FollowedAircraft& followed;
    LightingSource& source;
    uint64_t* sequence;
    std::function<void()> changed;
};
