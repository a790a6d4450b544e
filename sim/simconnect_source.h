#pragma once
// Microsoft Flight Simulator as a source of lighting, through the simulator
// client of simconnect/. The built-in aircraft share the aircraft check
// (definition 4, one field each), as they always have; every other profile
// with a detection variable has a definition and request of its own, so that
// a variable the simulator refuses costs that profile alone. A lighting
// definition is made once per connection and asked again when its aircraft
// comes back. Monitor thread only.
#include "platform/clock.h"
#include "sim/aircraft_check.h"
#include "sim/lighting_source.h"

#include <cstdint>
#include <vector>

class ClientClient;

class SimConnectSource final : public LightingSource {
public:
    ~SimConnectSource() override { disconnect(); }

    const char* simulatorName() const override { return "MSFS"; }
    std::vector<AircraftProfile> aircraftTable(const std::string& aircraftFile) override {
        return loadAircraftTable(aircraftFile);
    }
    bool connect(const std::atomic<bool>& stop) override;
    void detect(const std::vector<AircraftProfile>& table) override;
    bool subscribe(AircraftType aircraft) override;
    bool reportValues(LightingEvents& events) override;
    void disconnect() override;

    // What reportValues does with the messages of one pass, for the tests and
    // the fuzzer: each message as dispatchMessages hands it over, then the end
    // of the pass, where an aircraft check that came is handed on (sooner
    // when a lighting value comes behind it).
    void takeMessage(const void* message, uint32_t size, LightingEvents& events);
    void finishPass(LightingEvents& events);

private:
    // What this connection asked for one profile of the table.
    struct ProfileRequests {
        bool ownDetection = false;  // detected by a definition of its own, not by the aircraft check
        bool detectionAsked = false;
        bool detectRefused = false;
        bool detectReported = false;
        bool detectValueKnown = false;  // a report carried it, refused or not
        double detectValue = 0.0;
        uint32_t detectFieldSendId = 0, detectRequestSendId = 0;
        bool lightingDefined = false;
        bool lightingRefused = false;
        uint32_t lightingFieldSendId = 0, lightingRequestSendId = 0;
    };

    void askAircraftCheck();
    void askOwnDetection(size_t position);
    void noteRefusal(uint32_t sendId);
    void takeCheckReport(const void* message, size_t values);
    void takeOwnDetectionReport(size_t position, const void* message, size_t values);
    bool allDetectionReported() const;

    ClientClient* connection = nullptr;
    std::vector<AircraftProfile> table;
    std::vector<ProfileRequests> requests;  // one per profile of the table
    std::vector<size_t> checkFields;        // the aircraft check's fields: positions in the table
    bool checkAsked = false;
    bool checkReported = false;
    uint32_t checkRequestSendId = 0;
    bool checkPending = false;      // a detection report came since the last check
    bool firstCheckTaken = false;   // on this connection
    SteadyTime firstCheckDeadline{};
};
