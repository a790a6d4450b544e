#pragma once
// Command line of voka-soak; every time is in seconds.
#include <string>

struct SoakEvent {
    double first = 0;  // first time after the start
    double every = 0;  // then this often
};

struct SoakOptions {
    double duration = 2 * 3600.0;
    double baseline = 10 * 60.0;  // the sample compared with the last one
    double sampleEvery = 60;
    SoakEvent lighting{20, 20};         // the pedestal lighting moves to its next level
    SoakEvent axisCheck{60, 120};       // the window still shows the axis moving
    SoakEvent simulatorDrop{120, 180};  // alternately: connections dropped, simulator stopped and started
    SoakEvent replug{180, 240};         // the tiller unplugged and plugged in again
    SoakEvent update{300, 900};         // a firmware update through the page
    bool keepFolder = false;            // keep the run folder even when the run passes
};

// Fills *options from argv; false with a message in *error (or "help").
bool parseSoakOptions(int argc, char** argv, SoakOptions* options, std::string* error);
extern const char* const soakUsage;
// "1:02:03" or "2:03".
std::string clockText(double seconds);
