#pragma once
// X-Plane 11 and 12 as a source of lighting, through the X-Plane client of
// xplane/. X-Plane counts as connected once it answers: until then connect()
// keeps the client's sockets open from pass to pass (listening for the
// beacon, or asking at the address of "X-Plane.ini") and only looks whether
// an answer came. The client reads the aircraft against the source's table
// itself; each change of aircraft it reports is handed on as an aircraft
// check. Monitor thread only.
#include "sim/aircraft_check.h"
#include "sim/lighting_source.h"
#include "xplane/xplane_client.h"

#include <memory>
#include <string>
#include <vector>

struct XPlaneSourceOptions {
    std::string settingFile;  // "X-Plane.ini", read at each connection; "" for none: the beacon
    XPlaneTimings timings;
    uint16_t beaconPort = XPLANE_BEACON_PORT;
};

class XPlaneSource final : public LightingSource {
public:
    explicit XPlaneSource(XPlaneSourceOptions options = {});
    ~XPlaneSource() override { disconnect(); }

    const char* simulatorName() const override { return "X-Plane"; }
    std::vector<AircraftProfile> aircraftTable(const std::string& aircraftFile) override {
        return loadAircraftTable(aircraftFile, Simulator::xplane);
    }
    bool connect(const std::atomic<bool>& stop) override;
    std::chrono::milliseconds connectRetryWait() const override { return retryWait; }
    void detect(const std::vector<AircraftProfile>& table) override;
    bool subscribe(AircraftType aircraft) override;
    bool reportValues(LightingEvents& events) override;
    void disconnect() override;

private:
    bool openClient(const std::atomic<bool>& stop);
    void takeValue(const XPlaneEvent& event, LightingEvents& events);

    XPlaneSourceOptions options;
    std::unique_ptr<XPlaneClient> client;
    std::vector<AircraftProfile> table;   // this connection's, as the monitor has it
    std::vector<XPlaneProfile> profiles;  // the same as the client reads them; the built-ins before the first
    std::vector<XPlaneEvent> pending;     // taken from the client, not handed on yet
    std::chrono::milliseconds retryWait{0};
    // The lighting subscription has read something other than 0 (X-Plane
    // answers 0 for a dataref it does not have), and the 0 held was said.
    bool lightingReadNonZero = false;
    bool zeroHeldSaid = false;
    // Said once until they change: a problem of the setting file, of opening.
    std::vector<std::string> settingProblems;
    std::string openProblem;
};

// The X-Plane client's view of an aircraft table: ICAO code, detect and
// lighting datarefs, full scale.
std::vector<XPlaneProfile> xplaneProfilesOf(const std::vector<AircraftProfile>& table);
