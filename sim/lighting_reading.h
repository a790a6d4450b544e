#pragma once
// The lighting as the UI takes it once per frame: a copy, made by the
// lighting monitor (lighting_monitor.h), that belongs to whoever holds it.
#include <cstdint>
#include <string>

struct LightingReading {
    bool connected = false;       // a simulator is connected
    std::string simulator;        // which one the lighting follows: "MSFS"; "" while none
    std::string aircraftLabel;    // the detected aircraft's header label; "" for none
    // The detected aircraft's lighting has reported since it was detected on
    // this connection: value and fullScale hold it.
    bool hasValue = false;
    double value = 0.0;
    double fullScale = 0.0;       // the value of full brightness in the aircraft's profile
    uint64_t sequence = 0;        // changes with every new value; 0 before the first
};

