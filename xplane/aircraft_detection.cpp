#include "xplane/aircraft_detection.h"

#include "platform/ascii_case.h"

std::string icaoCharacterDataref(size_t n) { return std::string(XPLANE_ICAO_DATAREF) + "[" + std::to_string(n) + "]"; }

std::string icaoFromCharacters(const std::vector<float>& characters) {
    std::string text;
    for (float value : characters) {
        if (value == 0.0f) break;
        bool printable = value >= 0x20 && value <= 0x7E && value == float(int(value));
        text.push_back(printable ? char(int(value)) : '?');
    }
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

int matchXPlaneProfile(const std::vector<XPlaneProfile>& profiles, const std::string& icao,
                       const std::vector<float>& detectValues) {
    for (size_t i = 0; i < profiles.size(); ++i) {
        const XPlaneProfile& profile = profiles[i];
        if (!profile.icao.empty() && equalsIgnoringAsciiCase(profile.icao, icao)) return int(i);
        if (!profile.detectDataref.empty() && i < detectValues.size() && detectValues[i] > 0.0f) return int(i);
    }
    return -1;
}
