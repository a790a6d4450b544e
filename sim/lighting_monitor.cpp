#include "sim/lighting_monitor.h"

#include "platform/clock.h"
#include "platform/thread_name.h"
#include "sim/lighting_subscriptions.h"
#include "sim/monitor_log.h"
#include "simconnect/connection.h"
#include "simconnect/messages.h"
#include "simconnect/wire.h"

#include <algorithm>
#include <thread>

ClientClient* simConnection = nullptr;
std::atomic<bool> simConnected{false};
std::atomic<double> simLightingValue{0.0};
std::atomic<bool> simLightingUpdated{false};

// Set by the UI thread to stop the monitor, read by the monitor thread.
static std::atomic<bool> monitorStopRequested{false};
// UI thread only.
static std::thread monitorThread;

constexpr auto PASS_PERIOD = std::chrono::milliseconds(100);
constexpr auto RETRY_PERIOD = std::chrono::seconds(5);

// The smallest messages the callback reads a value from: the kind-1 send id
// and the kind-8 values end there.
constexpr uint32_t EXCEPTION_MIN_SIZE = EXCEPTION_SEND_ID + 4;
constexpr uint32_t LIGHTING_REPORT_MIN_SIZE = OBJECT_DATA_VALUES + 8;
constexpr uint32_t AIRCRAFT_REPORT_MIN_SIZE = OBJECT_DATA_VALUES + 16;

// Sleeps until `deadline` in slices of one pass, so that a stop request
// never waits for the rest of a long sleep.
static void sleepUnlessStopped(SteadyTime deadline) {
    while (!monitorStopRequested.load()) {
        SteadyTime now = clockNow();
        if (now >= deadline) return;
        clockSleepUntil(std::min(deadline, now + PASS_PERIOD));
    }
}

static void storeLighting(const char* format, double value) {
    monitorLog(format, value);
    simLightingValue.store(value);
    simLightingUpdated.store(true);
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
    if (request == FENIX_LIGHTING_ID || request == FBW_LIGHTING_ID) {
        if (size < LIGHTING_REPORT_MIN_SIZE) return;
        storeLighting(request == FENIX_LIGHTING_ID ? "Fenix Lighting: %.2f\n" : "FBW Lighting: %.2f\n",
                      getF64(message, OBJECT_DATA_VALUES));
    } else if (request == AIRCRAFT_CHECK_ID) {
        if (size < AIRCRAFT_REPORT_MIN_SIZE) return;
        checkAircraft(getF64(message, OBJECT_DATA_VALUES), getF64(message, OBJECT_DATA_VALUES + 8));
    }
}

// Opens the connection and asks for the aircraft reports; false (after the
// retry wait) when the simulator could not be reached.
static bool connectToSimulator() {
    int32_t result = openConnection(&simConnection, "Pedestal Lighting Monitor", nullptr, 0, nullptr, 0);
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
    monitorLog("Setting up periodic aircraft detection...\n");
    // Both fields are always added, even when the first fails.
    int32_t fenix = addLightingField(simConnection, AIRCRAFT_CHECK_ID, FENIX_LOADED_VARIABLE, "Number");
    int32_t fbw = addLightingField(simConnection, AIRCRAFT_CHECK_ID, FBW_READY_VARIABLE, "Bool");
    if (fenix >= 0 && fbw >= 0) {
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

void startPedestalLightingMonitor() {
    if (monitorThread.joinable()) return;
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
