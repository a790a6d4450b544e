// Arbitrary bytes as the user's Aircraft.ini. Whatever the file holds, each
// simulator's table starts with its built-ins, every profile in it can be
// subscribed to, at most one is the fallback, both readings say the same
// problems, and each problem is one line.
#include "sim/aircraft_profiles.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

static void check(bool condition) {
    if (!condition) std::abort();
}

// A label holds characters of Latin-1: at most two bytes each in UTF-8.
static void checkTable(const std::vector<AircraftProfile>& table, Simulator simulator) {
    const std::vector<AircraftProfile>& builtIns = builtInAircraftProfiles(simulator);
    bool xplane = simulator == Simulator::xplane;
    check(table.size() >= builtIns.size() && table.size() <= builtIns.size() + MAX_USER_AIRCRAFT_PROFILES);
    size_t fallbacks = 0, detecting = 0;
    size_t nameLimit = xplane ? MAX_DATAREF_CHARS : MAX_SIM_NAME_CHARS;
    for (const AircraftProfile& profile : table) {
        check(!profile.name.empty() && !profile.label.empty() && profile.label.size() <= 2 * MAX_AIRCRAFT_LABEL_CHARS);
        check(!profile.lightingVariable.empty() && profile.lightingVariable.size() <= nameLimit);
        check(xplane ? profile.lightingUnit.empty() : !profile.lightingUnit.empty() && profile.lightingUnit.size() <= nameLimit);
        check(std::isfinite(profile.fullScale) && profile.fullScale > 0.0);
        check(profile.icao.size() <= MAX_ICAO_CHARS && (xplane || profile.icao.empty()));
        check(profile.icao.empty() || profile.detectVariable.empty());
        if (xplane) check(profile.lightingVariable.find(' ') == std::string::npos);
        if (isFallbackProfile(profile)) {
            ++fallbacks;
        } else {
            ++detecting;
            check(profile.detectVariable.size() <= nameLimit && (xplane || !profile.detectUnit.empty()));
        }
    }
    check(fallbacks <= 1 && detecting >= 1);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> problems, xplaneProblems;
    checkTable(parseAircraftProfiles(text, "Aircraft.ini", &problems), Simulator::msfs);
    checkTable(parseAircraftProfiles(text, "Aircraft.ini", &xplaneProblems, Simulator::xplane), Simulator::xplane);
    check(problems == xplaneProblems);
    for (const std::string& problem : problems) {
        check(problem.rfind("Aircraft.ini:", 0) == 0);
        for (char c : problem) check(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F);
    }
    return 0;
}
