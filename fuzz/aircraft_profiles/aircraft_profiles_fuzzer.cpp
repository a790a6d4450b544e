// Arbitrary bytes as the user's Aircraft.ini. Whatever the file holds, the
// table starts in the built-ins' two places, every profile in it can be
// subscribed to, at most one is the fallback, and each problem is one line.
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

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> problems;
    std::vector<AircraftProfile> table = parseAircraftProfiles(text, "Aircraft.ini", &problems);
    const std::vector<AircraftProfile>& builtIns = builtInAircraftProfiles();
    check(table.size() >= builtIns.size() && table.size() <= builtIns.size() + MAX_USER_AIRCRAFT_PROFILES);
    size_t fallbacks = 0, detecting = 0;
    for (const AircraftProfile& profile : table) {
        check(!profile.name.empty() && !profile.label.empty() && profile.label.size() <= MAX_AIRCRAFT_LABEL_CHARS);
        check(!profile.lightingVariable.empty() && profile.lightingVariable.size() <= MAX_SIM_NAME_CHARS);
        check(!profile.lightingUnit.empty() && profile.lightingUnit.size() <= MAX_SIM_NAME_CHARS);
        check(std::isfinite(profile.fullScale) && profile.fullScale > 0.0);
        if (isFallbackProfile(profile)) {
            ++fallbacks;
        } else {
            ++detecting;
            check(profile.detectVariable.size() <= MAX_SIM_NAME_CHARS && !profile.detectUnit.empty());
        }
    }
    check(fallbacks <= 1 && detecting >= 1);
    for (const std::string& problem : problems) {
        check(problem.rfind("Aircraft.ini:", 0) == 0);
        for (char c : problem) check(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F);
    }
    return 0;
}
