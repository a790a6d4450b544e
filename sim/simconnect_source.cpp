#include "sim/simconnect_source.h"

#include "sim/lighting_subscriptions.h"
#include "sim/monitor_log.h"
#include "simconnect/connection.h"
#include "simconnect/messages.h"
#include "simconnect/wire.h"

#include <algorithm>

// The smallest messages a value is read from: the kind-1 send id ends at 20,
// and a kind-8 message names its request at 12.
constexpr uint32_t EXCEPTION_MIN_SIZE = EXCEPTION_SEND_ID + 4;
constexpr uint32_t OBJECT_DATA_MIN_SIZE = OBJECT_DATA_REQUEST_ID + 4;

// The first aircraft check of a connection waits for every detection request
// to report once, so that it does not decide on some of them; a request that
// never answers holds it up this long at most.
constexpr auto FIRST_CHECK_WAIT = std::chrono::seconds(2);

bool SimConnectSource::connect(const std::atomic<bool>& stop) {
    int32_t result = openConnection(&connection, "Pedestal Lighting Monitor", nullptr, 0, nullptr, 0, &stop);
    if (result < 0) {
        connection = nullptr;
        // A connect the closing program cut short is no failure to report.
        if (stop.load()) return false;
        monitorLog("Failed to connect to SimConnect. Error: 0x%08X\n", uint32_t(result));
        // The monitor waits that long before it calls connect again.
        monitorLog("SimConnect connection failed, retrying in 5 seconds...\n");
        return false;
    }
    monitorLog("Successfully connected to SimConnect!\n");
    return true;
}

void SimConnectSource::disconnect() {
    if (connection) closeConnection(connection);
    connection = nullptr;
}

// The built-ins' places keep the aircraft check as long as they hold the
// built-in's own detection variable; anything else is asked for on its own.
static bool inAircraftCheck(const std::vector<AircraftProfile>& table, size_t position) {
    const std::vector<AircraftProfile>& builtIns = builtInAircraftProfiles();
    if (position >= builtIns.size() || isFallbackProfile(table[position])) return false;
    return table[position].detectVariable == builtIns[position].detectVariable &&
           table[position].detectUnit == builtIns[position].detectUnit;
}

void SimConnectSource::detect(const std::vector<AircraftProfile>& profiles) {
    table = profiles;
    requests.assign(table.size(), ProfileRequests());
    checkFields.clear();
    checkAsked = checkReported = checkPending = firstCheckTaken = false;
    checkRequestSendId = 0;
    firstCheckDeadline = clockNow() + FIRST_CHECK_WAIT;
    monitorLog("Setting up periodic aircraft detection...\n");
    for (size_t i = 0; i < table.size(); ++i) {
        if (inAircraftCheck(table, i)) checkFields.push_back(i);
        else if (!isFallbackProfile(table[i])) requests[i].ownDetection = true;
    }
    if (!checkFields.empty()) askAircraftCheck();
    for (size_t i = 0; i < table.size(); ++i)
        if (requests[i].ownDetection) askOwnDetection(i);
}

void SimConnectSource::askAircraftCheck() {
    // Every field is added, even after one failed.
    bool fieldsAdded = true;
    for (size_t position : checkFields) {
        const AircraftProfile& profile = table[position];
        if (addLightingField(connection, AIRCRAFT_CHECK_ID, profile.detectVariable.c_str(), profile.detectUnit.c_str()) < 0)
            fieldsAdded = false;
        else
            requests[position].detectFieldSendId = lastSendId(connection);
    }
    if (!fieldsAdded) {
        monitorLog("Failed to setup aircraft check definitions\n");
        return;
    }
    if (requestLightingData(connection, AIRCRAFT_CHECK_ID, AIRCRAFT_CHECK_INTERVAL) < 0) {
        monitorLog("Failed to start periodic aircraft check\n");
        return;
    }
    checkAsked = true;
    checkRequestSendId = lastSendId(connection);
    monitorLog("Periodic aircraft check activated (every 10 seconds)\n");
}

void SimConnectSource::askOwnDetection(size_t position) {
    const AircraftProfile& profile = table[position];
    ProfileRequests& asked = requests[position];
    uint32_t id = detectionIdOfProfile(position);
    if (addLightingField(connection, id, profile.detectVariable.c_str(), profile.detectUnit.c_str()) < 0) {
        monitorLog("Failed to set up the aircraft check of %s\n", profile.name.c_str());
        return;
    }
    asked.detectFieldSendId = lastSendId(connection);
    if (requestLightingData(connection, id, AIRCRAFT_CHECK_INTERVAL) < 0) {
        monitorLog("Failed to set up the aircraft check of %s\n", profile.name.c_str());
        return;
    }
    asked.detectRequestSendId = lastSendId(connection);
    asked.detectionAsked = true;
}

// The old aircraft's requests stay in force: the monitor no longer counts
// their reports. Coming back, an aircraft's definition is asked for again,
// not made again, and its first report carries the current value.
bool SimConnectSource::subscribe(AircraftType aircraft) {
    if (aircraft == aircraftUnknown) return true;
    size_t position = size_t(aircraft) - 1;
    if (position >= table.size()) return false;
    const AircraftProfile& profile = table[position];
    ProfileRequests& asked = requests[position];
    uint32_t id = lightingIdOfProfile(position);
    if (!asked.lightingDefined) {
        if (addLightingField(connection, id, profile.lightingVariable.c_str(), profile.lightingUnit.c_str()) < 0)
            return false;
        asked.lightingDefined = true;
        asked.lightingFieldSendId = lastSendId(connection);
    }
    if (requestLightingData(connection, id, 0) < 0) return false;
    asked.lightingRequestSendId = lastSendId(connection);
    return true;
}

static void dispatchOne(const void* message, uint32_t size, void* context) {
    auto* pass = static_cast<std::pair<SimConnectSource*, LightingEvents*>*>(context);
    pass->first->takeMessage(message, size, *pass->second);
}

bool SimConnectSource::reportValues(LightingEvents& events) {
    if (!connection) return false;
    std::pair<SimConnectSource*, LightingEvents*> pass{this, &events};
    int32_t result = dispatchMessages(connection, dispatchOne, &pass);
    if (result < 0) {
        monitorLog("SimConnect dispatch failed. Error: 0x%08X\n", uint32_t(result));
        return false;
    }
    finishPass(events);
    return true;
}

// An exception that names one of this connection's messages: that variable
// or request is refused, which costs only the profile it belongs to. A
// report may still carry a refused field (as 0.0 until the variable exists,
// say) or leave it out: the reports are read either way.
void SimConnectSource::noteRefusal(uint32_t sendId) {
    if (sendId == 0) return;
    for (size_t i = 0; i < requests.size(); ++i) {
        ProfileRequests& asked = requests[i];
        const AircraftProfile& profile = table[i];
        bool checkRequest = sendId == checkRequestSendId &&
                            std::find(checkFields.begin(), checkFields.end(), i) != checkFields.end();
        if (sendId == asked.detectFieldSendId) {
            asked.detectRefused = true;
            monitorLog("The simulator refused %s, the detection of \"%s\"\n", profile.detectVariable.c_str(),
                       profile.name.c_str());
        } else if (sendId == asked.detectRequestSendId || checkRequest) {
            asked.detectRefused = true;
            monitorLog("The simulator refused the aircraft check of \"%s\"\n", profile.name.c_str());
        } else if (sendId == asked.lightingFieldSendId) {
            asked.lightingRefused = true;
            monitorLog("The simulator refused %s, the lighting of \"%s\"\n", profile.lightingVariable.c_str(),
                       profile.name.c_str());
        } else if (sendId == asked.lightingRequestSendId) {
            asked.lightingRefused = true;
            monitorLog("The simulator refused the lighting request of \"%s\"\n", profile.name.c_str());
        }
    }
}

void SimConnectSource::takeMessage(const void* message, uint32_t size, LightingEvents& events) {
    if (size < OBJECT_DATA_REQUEST_ID) return;
    uint32_t kind = getU32(message, MESSAGE_TYPE_WORD);
    if (kind == KIND_EXCEPTION) {
        if (size < EXCEPTION_MIN_SIZE) return;
        uint32_t code = getU32(message, EXCEPTION_CODE);
        uint32_t sendId = getU32(message, EXCEPTION_SEND_ID);
        monitorLog("SimConnect Exception: %d (Request ID: %d)\n", int32_t(code), int32_t(sendId));
        if (code == EXCEPTION_NAME_UNRECOGNIZED)
            monitorLog("Some variables not recognized - this is normal for unsupported aircraft\n");
        noteRefusal(sendId);
        return;
    }
    if (kind != KIND_OBJECT_DATA || size < OBJECT_DATA_MIN_SIZE) return;
    uint32_t request = getU32(message, OBJECT_DATA_REQUEST_ID);
    // Whole 64-bit values only: a broken tail is not a value.
    size_t values = size >= OBJECT_DATA_VALUES ? (size - OBJECT_DATA_VALUES) / 8 : 0;
    if (request == AIRCRAFT_CHECK_ID) {
        if (!checkFields.empty()) takeCheckReport(message, values);
        return;
    }
    for (size_t i = 0; i < table.size(); ++i) {
        if (requests[i].ownDetection && request == detectionIdOfProfile(i)) {
            takeOwnDetectionReport(i, message, values);
            return;
        }
        if (request != lightingIdOfProfile(i)) continue;
        if (values < 1) {
            // A refused variable left out of the report was said already.
            if (!requests[i].lightingRefused)
                monitorLog("%s Lighting: a report without its value - ignored\n", table[i].shortName.c_str());
            return;
        }
        // A check that came before it is taken first: a value behind the
        // check that unloaded its aircraft must not count.
        finishPass(events);
        events.lightingValue(i, getF64(message, OBJECT_DATA_VALUES));
        return;
    }
}

// The report carries one value per field, or, where the simulator leaves
// refused fields out, one per field that was not refused.
void SimConnectSource::takeCheckReport(const void* message, size_t values) {
    size_t fields = checkFields.size();
    size_t refused = 0;
    for (size_t position : checkFields) refused += requests[position].detectRefused;
    bool everyField = values >= fields;
    if (!everyField && values != fields - refused) {
        monitorLog("Aircraft check report with %u of its %u values - ignored\n", unsigned(values), unsigned(fields));
        return;
    }
    size_t at = 0;
    for (size_t position : checkFields) {
        ProfileRequests& asked = requests[position];
        if (asked.detectRefused && !everyField) continue;
        asked.detectValue = getF64(message, uint32_t(OBJECT_DATA_VALUES + 8 * at++));
        asked.detectValueKnown = true;
    }
    checkReported = true;
    checkPending = true;
}

void SimConnectSource::takeOwnDetectionReport(size_t position, const void* message, size_t values) {
    ProfileRequests& asked = requests[position];
    if (values < 1 && !asked.detectRefused) {
        monitorLog("Aircraft check report of %s without its value - ignored\n", table[position].name.c_str());
        return;
    }
    if (values >= 1) {
        asked.detectValue = getF64(message, OBJECT_DATA_VALUES);
        asked.detectValueKnown = true;
    }
    asked.detectReported = true;
    checkPending = true;
}

bool SimConnectSource::allDetectionReported() const {
    bool checkRefused = std::all_of(checkFields.begin(), checkFields.end(),
                                    [&](size_t position) { return requests[position].detectRefused; });
    if (checkAsked && !checkReported && !checkRefused) return false;
    for (const ProfileRequests& asked : requests)
        if (asked.detectionAsked && !asked.detectReported && !asked.detectRefused) return false;
    return true;
}

// One aircraft check for the detection reports of a pass: the built-ins'
// report and a user profile's, sent together, give one answer and not two.
void SimConnectSource::finishPass(LightingEvents& events) {
    if (!checkPending) return;
    if (!firstCheckTaken && !allDetectionReported() && clockNow() < firstCheckDeadline) return;
    checkPending = false;
    firstCheckTaken = true;
    monitorLog("\n--- Aircraft Check ---\n");
    std::vector<bool> loaded(table.size(), false);
    for (size_t i = 0; i < table.size(); ++i) {
        if (isFallbackProfile(table[i])) continue;
        const ProfileRequests& asked = requests[i];
        if (asked.detectRefused && !asked.detectValueKnown) {
            monitorLog("%s: refused\n", table[i].detectLogName.c_str());
            continue;
        }
        monitorLog("%s: %.1f\n", table[i].detectLogName.c_str(), asked.detectValue);
        loaded[i] = asked.detectValue > 0.0;
    }
    events.aircraftChecked(loaded);
}
