#pragma once
// The X-Plane aircraft whose panel lighting the backlight follows. A profile
// is recognised by the ICAO code the aircraft declares, or by a dataref of
// its own that is above 0 while it is loaded, and names the dataref of its
// panel lighting (an array element as "path[n]") with the value of full
// brightness.
#include <string>
#include <vector>

struct XPlaneProfile {
    std::string name;             // in log lines: "ToLiss A320"
    std::string label;            // in the header, at most 10 characters
    std::string icao;             // "" when recognised by detectDataref only
    std::string detectDataref;    // "" when recognised by icao only
    std::string lightingDataref;
    double fullScale = 1.0;
};

bool operator==(const XPlaneProfile& a, const XPlaneProfile& b);
inline bool operator!=(const XPlaneProfile& a, const XPlaneProfile& b) { return !(a == b); }

// The ToLiss A319, A320, A321, A339 and A346, then the default A330-300.
// Their datarefs come from the community's documentation, not from the
// aircraft makers.
const std::vector<XPlaneProfile>& builtInXPlaneProfiles();
