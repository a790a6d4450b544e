#pragma once
// The aircraft the lighting sync knows, for each simulator: its built-in
// profiles, then the user's own from "Aircraft.ini" in the settings folder
// (a section belongs to X-Plane with Simulator=X-Plane, else to MSFS). A
// profile names the variable (X-Plane: the dataref, or the ICAO code) that
// shows the aircraft is loaded and the variable of its panel lighting, with
// the value that means full brightness.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

struct AircraftProfile {
    std::string name;              // in log lines: "Fenix A320"
    std::string shortName;         // starts the lighting lines: "Fenix"
    std::string label;             // in the header: at most MAX_AIRCRAFT_LABEL_CHARS characters, UTF-8
    std::string detectVariable;    // "" for the fallback, used when no other is loaded
    std::string detectUnit;
    std::string detectLogName;     // the aircraft check's line: "Fenix FNX_FLT_LOADED"
    std::string lightingVariable;
    std::string lightingUnit;
    double fullScale = 1.0;        // the lighting value of full brightness
    std::string icao;              // X-Plane: the ICAO type code that picks it; "" for none
};

// The simulators whose lighting the backlight can follow.
enum class Simulator { msfs, xplane };

bool operator==(const AircraftProfile& a, const AircraftProfile& b);
inline bool operator!=(const AircraftProfile& a, const AircraftProfile& b) { return !(a == b); }

constexpr size_t MAX_AIRCRAFT_LABEL_CHARS = 10;
// The simulator takes names of up to 255 characters.
constexpr size_t MAX_SIM_NAME_CHARS = 255;
// Each user profile has subscriptions of its own; this keeps their numbers
// apart (lighting_subscriptions.h).
constexpr size_t MAX_USER_AIRCRAFT_PROFILES = 64;
constexpr size_t MAX_AIRCRAFT_FILE_BYTES = 1 << 20;
// A dataref's path fits the 400 bytes X-Plane's request has for it, its NUL included.
constexpr size_t MAX_DATAREF_CHARS = 399;
constexpr size_t MAX_ICAO_CHARS = 4;
constexpr const char* AIRCRAFT_FILE_NAME = "Aircraft.ini";

// The Fenix A320, then the FBW A32NX.
const std::vector<AircraftProfile>& builtInAircraftProfiles();
// A simulator's built-ins: for X-Plane the ToLiss A319, A320, A321, A339,
// A346 and the default A330-300 (xplane/xplane_profiles.h).
const std::vector<AircraftProfile>& builtInAircraftProfiles(Simulator simulator);

// Whether the window's font draws the character: the printable characters of
// Latin-1 (U+0020..U+007E, U+00A0..U+00FF), the glyph ranges the window gives
// Dear ImGui for its Roboto. A label may hold only these.
bool labelCharacterDrawable(char32_t c);

// The simulator's table from the text of a profile file: its built-ins, a
// user section of that simulator with a built-in's name in its place, its
// other user profiles after them in file order. Each kind of problem in the
// whole file, whichever simulator its section is for, adds one line (no line
// break) to *problems: "<fileName>:<line>: <reason>" for its first case,
// followed by "; <n> more like it" when there were others.
std::vector<AircraftProfile> parseAircraftProfiles(std::string_view text, const std::string& fileName,
                                                   std::vector<std::string>* problems,
                                                   Simulator simulator = Simulator::msfs);

// The same from the file at `path`, which may start with a byte-order mark
// and may be UTF-16. No file (or an empty path) gives the built-ins without a
// problem; a file that cannot be read, or is not text, gives them with one.
std::vector<AircraftProfile> readAircraftProfiles(const std::string& path, std::vector<std::string>* problems,
                                                  Simulator simulator = Simulator::msfs);

// Whether the profile is the one without a detection variable (nor an ICAO code).
inline bool isFallbackProfile(const AircraftProfile& profile) {
    return profile.detectVariable.empty() && profile.icao.empty();
}
