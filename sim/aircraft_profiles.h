#pragma once
// The aircraft the lighting sync knows: the two built-in profiles, then the
// user's own from "Aircraft.ini" in the settings folder. A profile names the
// variable that shows the aircraft is loaded and the variable of its panel
// lighting, with the value that means full brightness.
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
};

bool operator==(const AircraftProfile& a, const AircraftProfile& b);
inline bool operator!=(const AircraftProfile& a, const AircraftProfile& b) { return !(a == b); }

constexpr size_t MAX_AIRCRAFT_LABEL_CHARS = 10;
// The simulator takes names of up to 255 characters.
constexpr size_t MAX_SIM_NAME_CHARS = 255;
// Each user profile has subscriptions of its own; this keeps their numbers
// apart (lighting_subscriptions.h).
constexpr size_t MAX_USER_AIRCRAFT_PROFILES = 64;
constexpr size_t MAX_AIRCRAFT_FILE_BYTES = 1 << 20;
constexpr const char* AIRCRAFT_FILE_NAME = "Aircraft.ini";

// The Fenix A320, then the FBW A32NX.
const std::vector<AircraftProfile>& builtInAircraftProfiles();

// Whether the window's font draws the character: the printable characters of
// Latin-1 (U+0020..U+007E, U+00A0..U+00FF), the glyph ranges the window gives
// Dear ImGui for its Roboto. A label may hold only these.
bool labelCharacterDrawable(char32_t c);

// The table from the text of a profile file: the built-ins, a user section
// with a built-in's name in its place, the other user profiles after them in
// file order. Each kind of problem adds one line (no line break) to
// *problems: "<fileName>:<line>: <reason>" for its first case, followed by
// "; <n> more like it" when there were others.
std::vector<AircraftProfile> parseAircraftProfiles(std::string_view text, const std::string& fileName,
                                                   std::vector<std::string>* problems);

// The same from the file at `path`, which may start with a byte-order mark
// and may be UTF-16. No file (or an empty path) gives the built-ins without a
// problem; a file that cannot be read, or is not text, gives them with one.
std::vector<AircraftProfile> readAircraftProfiles(const std::string& path, std::vector<std::string>* problems);

// Whether the profile is the one without a detection variable.
inline bool isFallbackProfile(const AircraftProfile& profile) { return profile.detectVariable.empty(); }
