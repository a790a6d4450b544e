#include "sim/lighting_monitor.h"

#include "platform/clock.h"
#include "platform/thread_name.h"
#include "sim/lighting_subscriptions.h"
#include "sim/monitor_log.h"
#include "simconnect/connection.h"
#include "simconnect/messages.h"
#include "simconnect/wire.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>
#include <thread>

ClientClient* simConnection = nullptr;
std::atomic<bool> simConnected{false};
std::atomic<double> simLightingValue{0.0};
std::atomic<bool> simLightingUpdated{false};

// Set by the UI thread to stop the monitor, read by the monitor thread.
static std::atomic<bool> monitorStopRequested{false};
// UI thread only.
static std::thread monitorThread;
// Written before the monitor thread starts, then read by it alone.
static std::string aircraftFilePath;

constexpr auto PASS_PERIOD = std::chrono::milliseconds(100);
constexpr auto RETRY_PERIOD = std::chrono::seconds(5);

// The smallest messages the callback reads a value from: the kind-1 send id
// and the kind-8 values end there.
constexpr uint32_t EXCEPTION_MIN_SIZE = EXCEPTION_SEND_ID + 4;
constexpr uint32_t LIGHTING_REPORT_MIN_SIZE = OBJECT_DATA_VALUES + 8;

// Sleeps until `deadline` in slices of one pass, so that a stop request
// never waits for the rest of a long sleep.
static void sleepUnlessStopped(SteadyTime deadline) {
    while (!monitorStopRequested.load()) {
        SteadyTime now = clockNow();
        if (now >= deadline) return;
        clockSleepUntil(std::min(deadline, now + PASS_PERIOD));
    }
}

// The lighting value counts only from the detected aircraft's subscription:
// an earlier aircraft's keeps reporting on a scale the new one would misread.
// With no aircraft detected (and no fallback) the built-ins' count, each
// value then read on the scale it suggests.
static bool takesLightingFrom(size_t position) {
    AircraftType detected = detectedAircraft.load();
    if (detected == aircraftUnknown) return position < builtInAircraftProfiles().size();
    return position + 1 == size_t(detected);
}

// The value is stored before its line is written: a line seen means the
// UI can take the value.
static void takeLightingReport(size_t position, double value) {
    bool taken = takesLightingFrom(position);
    if (taken) {
        simLightingValue.store(value);
        simLightingUpdated.store(true);
    }
    monitorLog("%s Lighting: %.2f\n", aircraftProfiles[position].shortName.c_str(), value);
    if (!taken) monitorLog("Not the detected aircraft's lighting - value ignored\n");
}

void onSimConnectMessage(const void* message, uint32_t size, void* /*context*/) {
    if (size < OBJECT_DATA_REQUEST_ID) return;
    uint32_t kind = getU32(message, 8);
    if (kind == KIND_EXCEPTION) {
        if (size < EXCEPTION_MIN_SIZE) return;
        int32_t code = int32_t(getU32(message, EXCEPTION_CODE));
        monitorLog("SimConnect Exception: %d (Request ID: %d)\n", code, int32_t(getU32(message, EXCEPTION_SEND_ID)));
        if (uint32_t(code) == EXCEPTION_NAME_UNRECOGNIZED)
            monitorLog("Some variables not recognized - this is normal for unsupported aircraft\n");
        return;
    }
    if (kind != KIND_OBJECT_DATA || size < OBJECT_DATA_REQUEST_ID + 4) return;
    uint32_t request = getU32(message, OBJECT_DATA_REQUEST_ID);
    if (request == AIRCRAFT_CHECK_ID) {
        size_t fields = detectionFieldCount();
        if (size < OBJECT_DATA_VALUES + 8 * fields) return;
        std::vector<double> values(fields);
        for (size_t i = 0; i < fields; ++i) values[i] = getF64(message, uint32_t(OBJECT_DATA_VALUES + 8 * i));
        checkAircraft(values);
        return;
    }
    for (size_t position = 0; position < aircraftProfiles.size(); ++position) {
        if (lightingIdOfProfile(position) != request) continue;
        if (size < LIGHTING_REPORT_MIN_SIZE) return;
        takeLightingReport(position, getF64(message, OBJECT_DATA_VALUES));
        return;
    }
}

// Reads the aircraft table again, so that an edit of the file applies from
// this connection on. Bad entries are reported and skipped.
static void loadAircraftProfiles() {
    std::vector<std::string> problems;
    std::vector<AircraftProfile> table = readAircraftProfiles(aircraftFilePath, &problems);
    for (const std::string& problem : problems) std::fprintf(stderr, "%s\n", problem.c_str());
    std::fflush(stderr);
    if (table != builtInAircraftProfiles())
        monitorLog("Aircraft profiles: %u, from %s\n", unsigned(table.size()), aircraftFilePath.c_str());
    useAircraftProfiles(table);
}

// Opens the connection and asks for the aircraft reports; false (after the
// retry wait) when the simulator could not be reached.
static bool connectToSimulator() {
    int32_t result =
        openConnection(&simConnection, "Pedestal Lighting Monitor", nullptr, 0, nullptr, 0, &monitorStopRequested);
    if (result < 0) {
        monitorLog("Failed to connect to SimConnect. Error: 0x%08X\n", uint32_t(result));
        monitorLog("SimConnect connection failed, retrying in 5 seconds...\n");
        sleepUnlessStopped(clockNow() + RETRY_PERIOD);
        return false;
    }
    monitorLog("Successfully connected to SimConnect!\n");
    // A new connection has no lighting subscription yet, whatever aircraft was seen before.
    aircraftCheckDone = false;
    lightingSystemActive = false;
    loadAircraftProfiles();
    monitorLog("Setting up periodic aircraft detection...\n");
    // Every field is added, even after one failed.
    bool fieldsAdded = true;
    for (const AircraftProfile& profile : aircraftProfiles) {
        if (isFallbackProfile(profile)) continue;
        if (addLightingField(simConnection, AIRCRAFT_CHECK_ID, profile.detectVariable.c_str(),
                             profile.detectUnit.c_str()) < 0)
            fieldsAdded = false;
    }
    if (fieldsAdded) {
        if (requestLightingData(simConnection, AIRCRAFT_CHECK_ID, AIRCRAFT_CHECK_INTERVAL) >= 0)
            monitorLog("Periodic aircraft check activated (every 10 seconds)\n");
        else
            monitorLog("Failed to start periodic aircraft check\n");
    } else {
        monitorLog("Failed to setup aircraft check definitions\n");
    }
    // Connected even without aircraft reports: dispatching notices a drop.
    simConnected.exchange(true);
    return true;
}

void runPedestalLightingMonitor() {
    while (!monitorStopRequested.load()) {
        if (!simConnected.load() && !connectToSimulator()) continue;
        if (simConnected.load() && simConnection) {
            int32_t result = dispatchMessages(simConnection, onSimConnectMessage, nullptr);
            if (result < 0) {
                monitorLog("SimConnect dispatch failed. Error: 0x%08X\n", uint32_t(result));
                closeConnection(simConnection);
                simConnection = nullptr;
                simConnected.exchange(false);
            }
        }
        sleepUnlessStopped(clockNow() + PASS_PERIOD);
    }
}

void startPedestalLightingMonitor(const std::string& aircraftFile) {
    if (monitorThread.joinable()) return;
    aircraftFilePath = aircraftFile;
    monitorStopRequested.store(false);
    monitorThread = std::thread(runPedestalLightingMonitor);
    // Linux keeps 15 characters of a thread name.
    nameThread(monitorThread, "Lighting Mon");
}

void requestPedestalLightingMonitorStop() { monitorStopRequested.store(true); }

void stopPedestalLightingMonitor() {
    if (!monitorThread.joinable()) return;
    requestPedestalLightingMonitorStop();
    monitorThread.join();
}
