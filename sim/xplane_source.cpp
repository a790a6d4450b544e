#include "sim/xplane_source.h"

#include "sim/monitor_log.h"
#include "xplane/xplane_setting.h"

#include <cstdio>

// After the sockets could not be had or the computer's name has no address.
constexpr std::chrono::milliseconds REOPEN_WAIT = CONNECT_RETRY_WAIT;
// While the sockets are open and X-Plane has not answered: the next pass.
constexpr std::chrono::milliseconds LOOK_AGAIN_WAIT{0};

std::vector<XPlaneProfile> xplaneProfilesOf(const std::vector<AircraftProfile>& table) {
    std::vector<XPlaneProfile> profiles;
    for (const AircraftProfile& profile : table)
        profiles.push_back({profile.name, profile.label, profile.icao, profile.detectVariable,
                            profile.lightingVariable, profile.fullScale});
    return profiles;
}

XPlaneSource::XPlaneSource(XPlaneSourceOptions options)
    : options(std::move(options)), profiles(xplaneProfilesOf(builtInAircraftProfiles(Simulator::xplane))) {}

static void logEvent(const XPlaneEvent& event) {
    switch (event.kind) {
    case XPlaneEventKind::BeaconHeard:
        monitorLog("X-Plane found by its beacon at %s: %s\n", describeXPlaneAddress(event.address).c_str(),
                   event.text.c_str());
        break;
    case XPlaneEventKind::BeaconIgnored:
        monitorLog("A beacon from %s ignored: %s\n", describeIPv4(event.address.ipv4).c_str(), event.text.c_str());
        break;
    case XPlaneEventKind::Answering:
        monitorLog("Connected to X-Plane at %s\n", describeXPlaneAddress(event.address).c_str());
        break;
    case XPlaneEventKind::Gone:
        monitorLog("X-Plane at %s stopped answering\n", describeXPlaneAddress(event.address).c_str());
        break;
    case XPlaneEventKind::AircraftChanged:
        monitorLog("X-Plane aircraft: ICAO \"%s\"\n", event.icao.c_str());
        break;
    case XPlaneEventKind::Value: break;
    case XPlaneEventKind::Problem: monitorLog("X-Plane: %s\n", event.text.c_str()); break;
    }
}

bool XPlaneSource::openClient(const std::atomic<bool>& stop) {
    std::vector<std::string> problems;
    XPlaneClientOptions clientOptions;
    clientOptions.where = readXPlaneSetting(options.settingFile, &problems);
    if (problems != settingProblems) {
        for (const std::string& problem : problems) std::fprintf(stderr, "%s\n", problem.c_str());
        std::fflush(stderr);
        settingProblems = problems;
    }
    clientOptions.profiles = profiles;
    clientOptions.timings = options.timings;
    clientOptions.beaconPort = options.beaconPort;
    clientOptions.stopRequested = &stop;
    auto opened = std::make_unique<XPlaneClient>(clientOptions);
    std::string error;
    if (!opened->connect(&error)) {
        // A lookup the closing program cut short is no failure to report.
        if (!stop.load() && error != openProblem)
            monitorLog("X-Plane: %s; trying again every 5 seconds\n", error.c_str());
        openProblem = error;
        return false;
    }
    openProblem.clear();
    client = std::move(opened);
    if (clientOptions.where.useBeacon)
        monitorLog("Listening for X-Plane's beacon...\n");
    else
        monitorLog("Asking X-Plane at %s...\n", describeXPlaneAddress(client->state().address()).c_str());
    return true;
}

bool XPlaneSource::connect(const std::atomic<bool>& stop) {
    retryWait = LOOK_AGAIN_WAIT;
    if (!client && !openClient(stop)) {
        retryWait = REOPEN_WAIT;
        return false;
    }
    std::vector<XPlaneEvent> events;
    client->poll(std::chrono::milliseconds(0), &events);
    bool answering = false;
    for (const XPlaneEvent& event : events) {
        // What came with the answer is handed on once the monitor has detected.
        if (answering) {
            pending.push_back(event);
            continue;
        }
        logEvent(event);
        answering = event.kind == XPlaneEventKind::Answering;
    }
    return answering;
}

void XPlaneSource::detect(const std::vector<AircraftProfile>& newTable) {
    table = newTable;
    profiles = xplaneProfilesOf(table);
    if (!client) return;
    std::vector<XPlaneEvent> fresh;
    if (client->setProfiles(profiles, &fresh)) {
        // The aircraft is read again against the new table: what was read
        // against the old one no longer means anything.
        std::vector<XPlaneEvent> kept;
        for (const XPlaneEvent& event : pending)
            if (event.kind != XPlaneEventKind::AircraftChanged && event.kind != XPlaneEventKind::Value)
                kept.push_back(event);
        pending = kept;
    }
    pending.insert(pending.end(), fresh.begin(), fresh.end());
}

// The old aircraft's lighting went with the change of aircraft: the client
// drops every subscription when the aircraft changes.
bool XPlaneSource::subscribe(AircraftType aircraft) {
    lightingReadNonZero = false;
    zeroHeldSaid = false;
    if (aircraft == aircraftUnknown) return true;
    return client && client->subscribeLighting(int(aircraft) - 1, &pending);
}

void XPlaneSource::takeValue(const XPlaneEvent& event, LightingEvents& events) {
    if (event.profile < 0 || size_t(event.profile) >= table.size()) return;
    // A profile matched by its ICAO code may name a dataref that this
    // aircraft lacks (another maker's A320), which X-Plane reads as 0: the
    // backlight follows only from the first value other than 0.
    if (!lightingReadNonZero && event.value == 0.0f) {
        if (!zeroHeldSaid)
            monitorLog("%s Lighting: 0.00 - not followed until it reads other than 0 (X-Plane reads 0 for a "
                       "dataref the aircraft does not have)\n",
                       table[size_t(event.profile)].shortName.c_str());
        zeroHeldSaid = true;
        return;
    }
    lightingReadNonZero = true;
    events.lightingValue(size_t(event.profile), double(event.value));
}

bool XPlaneSource::reportValues(LightingEvents& events) {
    if (!client) return false;
    client->poll(std::chrono::milliseconds(0), &pending);
    // Handing an event on may subscribe, which adds to `pending`.
    for (size_t i = 0; i < pending.size(); ++i) {
        XPlaneEvent event = pending[i];
        if (event.kind == XPlaneEventKind::Value) {
            takeValue(event, events);
            continue;
        }
        logEvent(event);
        if (event.kind == XPlaneEventKind::Gone) {
            pending.clear();
            return false;
        }
        if (event.kind == XPlaneEventKind::AircraftChanged) {
            std::vector<bool> loaded(table.size(), false);
            if (event.profile >= 0 && size_t(event.profile) < loaded.size()) loaded[size_t(event.profile)] = true;
            events.aircraftChecked(loaded);
        }
    }
    pending.clear();
    return true;
}

void XPlaneSource::disconnect() {
    if (!client) return;
    std::vector<XPlaneEvent> events;
    client->disconnect(&events);
    for (const XPlaneEvent& event : events) logEvent(event);
    client.reset();
    pending.clear();
    monitorLog("X-Plane subscriptions cancelled\n");
}
