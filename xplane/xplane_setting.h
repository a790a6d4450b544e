#pragma once
// Where to reach X-Plane when its beacon cannot reach this computer: the
// file "X-Plane.ini" in the settings folder, beside "Aircraft.ini":
//
//   [X-Plane]
//   Host=192.168.1.20   ; the computer that runs X-Plane: an IPv4 address or its name
//   Port=49000          ; X-Plane's UDP port; 49000 when left out
//
// Without the file, or without Host, X-Plane is found by its beacon. A name
// other than localhost is looked up when the client connects (name_lookup.h).
#include "xplane/xplane_address.h"

#include <string>
#include <string_view>
#include <vector>

constexpr const char* XPLANE_SETTING_FILE_NAME = "X-Plane.ini";
constexpr const char* XPLANE_SETTING_SECTION = "X-Plane";
constexpr size_t MAX_XPLANE_SETTING_FILE_BYTES = 64 * 1024;

struct XPlaneSetting {
    bool useBeacon = true;
    XPlaneAddress address;  // when useBeacon is false; its ipv4 comes from the lookup when hostName is set
    std::string hostName;   // a name to look up: "sim-pc.local"; "" for an address
};

// Letters, digits and hyphens in dot-separated labels of 1 to 63
// characters, at most 253 in all, and not only digits and dots.
bool isHostName(std::string_view text);

// The setting in `text`. Each entry that cannot be used adds one line to
// *problems ("<fileName>:<line>: <reason>"); a Host that cannot be used
// leaves the beacon in force.
XPlaneSetting parseXPlaneSetting(std::string_view text, const std::string& fileName,
                                 std::vector<std::string>* problems);

// The same from the file at `path`; no file (or an empty path) is the beacon
// without a problem.
XPlaneSetting readXPlaneSetting(const std::string& path, std::vector<std::string>* problems);
