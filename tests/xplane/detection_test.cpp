// The aircraft's ICAO code from its characters, and the profile it matches.
#include "xplane/aircraft_detection.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

std::vector<float> characters(const std::string& text, size_t length = 8) {
    std::vector<float> values(length, 0.0f);
    for (size_t i = 0; i < text.size() && i < length; ++i) values[i] = float(static_cast<unsigned char>(text[i]));
    return values;
}

TEST(IcaoCode, FromTheCharacterValues) {
    const struct {
        const char* name;
        std::vector<float> values;
        std::string icao;
    } cases[] = {
        {"four letters", characters("A320"), "A320"},
        {"ends at the first 0", {'B', '7', '3', '8', 0, 'X', 'Y', 'Z'}, "B738"},
        {"none", characters(""), ""},
        {"trailing blanks", characters("C172  "), "C172"},
        {"fills every element", characters("ABCDEFGH"), "ABCDEFGH"},
        {"not a whole number", {'A', 51.5f, '2', '0', 0, 0, 0, 0}, "A?20"},
        {"outside printable ASCII", {'A', 200, 7, '0', 0, 0, 0, 0}, "A??0"},
        {"negative and NaN", {'A', -65, std::nanf(""), '0', 0, 0, 0, 0}, "A??0"},
    };
    for (const auto& c : cases) EXPECT_EQ(icaoFromCharacters(c.values), c.icao) << c.name;
    EXPECT_EQ(icaoCharacterDataref(0), "sim/aircraft/view/acf_ICAO[0]");
    EXPECT_EQ(icaoCharacterDataref(7), "sim/aircraft/view/acf_ICAO[7]");
}

TEST(BuiltInXPlaneProfiles, TheToLissFamilyThenTheDefaultA330) {
    const std::vector<XPlaneProfile>& table = builtInXPlaneProfiles();
    const struct {
        const char* icao;
        const char* name;
        const char* lighting;
    } expected[] = {
        {"A319", "ToLiss A319", "AirbusFBW/PanelBrightnessLevel"},
        {"A320", "ToLiss A320", "AirbusFBW/PanelBrightnessLevel"},
        {"A321", "ToLiss A321", "AirbusFBW/PanelBrightnessLevel"},
        {"A339", "ToLiss A339", "AirbusFBW/PanelBrightnessLevel"},
        {"A346", "ToLiss A346", "AirbusFBW/PanelBrightnessLevel"},
        {"A333", "A330-300", "laminar/a333/rheostats/integ_light_brightness"},
    };
    ASSERT_EQ(table.size(), std::size(expected));
    for (size_t i = 0; i < table.size(); ++i) {
        EXPECT_EQ(table[i].icao, expected[i].icao);
        EXPECT_EQ(table[i].name, expected[i].name);
        EXPECT_EQ(table[i].lightingDataref, expected[i].lighting);
        EXPECT_EQ(table[i].fullScale, 1.0);
        EXPECT_TRUE(table[i].detectDataref.empty());
        EXPECT_LE(table[i].label.size(), 10u) << table[i].label;
    }
}

TEST(XPlaneProfileMatch, ByIcaoCodeOrDetectDatarefFirstInTableOrder) {
    const std::vector<XPlaneProfile> table = {
        {"Mine", "MINE", "", "my/aircraft/loaded", "my/panel[2]", 1.0},
        {"ToLiss A320", "ToLiss 320", "A320", "", "AirbusFBW/PanelBrightnessLevel", 1.0},
        {"Other", "OTHER", "", "other/loaded", "other/panel", 1.0},
        {"Either", "EITHER", "B738", "either/loaded", "either/panel", 1.0},
    };
    const struct {
        const char* name;
        std::string icao;
        std::vector<float> detect;
        int profile;
    } cases[] = {
        {"by ICAO", "A320", {0, 0, 0, 0}, 1},
        {"ICAO ignores case", "a320", {0, 0, 0, 0}, 1},
        {"another ICAO", "A321", {0, 0, 0, 0}, -1},
        {"a longer text is not the code", "A3200", {0, 0, 0, 0}, -1},
        {"by detect dataref", "C172", {0, 0, 1, 0}, 2},
        {"detect must be above 0", "C172", {0, 0, -1, 0}, -1},
        {"earlier profile wins", "A320", {0.5f, 0, 1, 0}, 0},
        {"either ICAO", "B738", {0, 0, 0, 0}, 3},
        {"or detect", "", {0, 0, 0, 2}, 3},
        {"fewer detect values than profiles", "C172", {}, -1},
        {"an empty code matches no ICAO profile", "", {0, 0, 0, 0}, -1},
    };
    for (const auto& c : cases) EXPECT_EQ(matchXPlaneProfile(table, c.icao, c.detect), c.profile) << c.name;
}

}  // namespace
