#pragma once
// One simulator the lighting can come from, behind the verbs the lighting
// monitor drives it with: connect, detect the aircraft, subscribe to its
// lighting, report values, disconnect. A source is used by the monitor
// thread alone; what is protocol stays inside it, what is common (which
// profile wins, which value counts) is the monitor's (aircraft_check.h).
#include "sim/aircraft_profiles.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

// The detected aircraft: 0 for none, otherwise the position in the source's
// aircraft table plus one, so that the built-ins are 1 and 2.
enum AircraftType : int32_t {
    aircraftUnknown = 0,
    aircraftFenixA320 = 1,
    aircraftFbwA32nx = 2,
};

// Between two calls of connect that found no simulator, unless the source says otherwise.
constexpr std::chrono::milliseconds CONNECT_RETRY_WAIT{5000};

// What a source hands on while it reports, in the order the simulator sent it.
class LightingEvents {
public:
    virtual ~LightingEvents() = default;
    // An aircraft check: loaded[i] says whether the profile at position i of
    // the table is loaded (always false for the fallback).
    virtual void aircraftChecked(const std::vector<bool>& loaded) = 0;
    // A value from the lighting subscription of the profile at `position`.
    virtual void lightingValue(size_t position, double value) = 0;
};

class LightingSource {
public:
    virtual ~LightingSource() = default;
    // What the header shows while the lighting follows this simulator.
    virtual const char* simulatorName() const = 0;
    // The aircraft this simulator's lighting can follow: its built-ins, then
    // the user's profiles for it from aircraftFile ("" for none). Read at
    // each connection, so that an edit applies from then on.
    virtual std::vector<AircraftProfile> aircraftTable(const std::string& aircraftFile) = 0;
    // Opens the connection; false when the simulator cannot be reached now
    // (the monitor tries again later). Ends soon after `stop` is set.
    virtual bool connect(const std::atomic<bool>& stop) = 0;
    // After connect returned false: how long the monitor waits before it
    // calls connect again. A source whose connect only looks whether its
    // simulator has answered yet (X-Plane's) asks for the next pass.
    virtual std::chrono::milliseconds connectRetryWait() const { return CONNECT_RETRY_WAIT; }
    // Asks the simulator, on the open connection, which of the table's
    // aircraft is loaded; the answers come as aircraftChecked events.
    virtual void detect(const std::vector<AircraftProfile>& table) = 0;
    // Follows the lighting of `aircraft` from now on (aircraftUnknown: of
    // none). True when its subscription is set up.
    virtual bool subscribe(AircraftType aircraft) = 0;
    // Takes what the simulator sent since the last call and hands it on to
    // `events`; false once the connection is broken.
    virtual bool reportValues(LightingEvents& events) = 0;
    // Closes the connection, and whatever connect holds open while it waits
    // for an answer; nothing of it is used afterwards.
    virtual void disconnect() = 0;
};
