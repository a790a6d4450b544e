// The aircraft table read from the user's Aircraft.ini text.
#include "sim/aircraft_profiles.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace {

std::vector<AircraftProfile> parse(const std::string& text, std::vector<std::string>* problems) {
    return parseAircraftProfiles(text, "Aircraft.ini", problems);
}

std::vector<std::string> names(const std::vector<AircraftProfile>& table) {
    std::vector<std::string> result;
    for (const AircraftProfile& profile : table) result.push_back(profile.name);
    return result;
}

TEST(AircraftProfiles, TheBuiltInsAreTheFenixThenTheFbw) {
    const std::vector<AircraftProfile>& table = builtInAircraftProfiles();
    ASSERT_EQ(table.size(), 2u);
    const AircraftProfile& fenix = table[0];
    EXPECT_EQ(fenix.name, "Fenix A320");
    EXPECT_EQ(fenix.label, "Fenix A3XX");
    EXPECT_EQ(fenix.detectVariable, "L:FNX_FLT_LOADED");
    EXPECT_EQ(fenix.detectUnit, "Number");
    EXPECT_EQ(fenix.lightingVariable, "L:N_PED_LIGHTING_PEDESTAL");
    EXPECT_EQ(fenix.lightingUnit, "Number");
    EXPECT_EQ(fenix.fullScale, 2.0);
    const AircraftProfile& fbw = table[1];
    EXPECT_EQ(fbw.name, "FBW A32NX");
    EXPECT_EQ(fbw.label, "FBW A32NX");
    EXPECT_EQ(fbw.detectVariable, "L:A32NX_IS_READY");
    EXPECT_EQ(fbw.detectUnit, "Bool");
    EXPECT_EQ(fbw.lightingVariable, "LIGHT POTENTIOMETER:85");
    EXPECT_EQ(fbw.lightingUnit, "Number");
    EXPECT_EQ(fbw.fullScale, 1.0);
}

TEST(AircraftProfiles, AUserProfileInTheDocumentedFormat) {
    std::vector<std::string> problems;
    auto table = parse("[My Aircraft]                      ; the profile's name, used in log lines\r\n"
                       "Label=MYAC                         ; shown in the header\r\n"
                       "Detect=L:MY_AIRCRAFT_LOADED        ; optional\r\n"
                       "DetectUnit=Bool\r\n"
                       "Lighting=L:MY_AIRCRAFT_PED_LIGHT   ; the lighting variable\r\n"
                       "LightingUnit=Percent\r\n"
                       "FullScale=1.0                      ; full brightness\r\n",
                       &problems);
    EXPECT_EQ(problems, std::vector<std::string>{});
    ASSERT_EQ(table.size(), 3u);
    const AircraftProfile& mine = table[2];
    EXPECT_EQ(mine.name, "My Aircraft");
    EXPECT_EQ(mine.label, "MYAC");
    EXPECT_EQ(mine.detectVariable, "L:MY_AIRCRAFT_LOADED");
    EXPECT_EQ(mine.detectUnit, "Bool");
    EXPECT_EQ(mine.lightingVariable, "L:MY_AIRCRAFT_PED_LIGHT");
    EXPECT_EQ(mine.lightingUnit, "Percent");
    EXPECT_EQ(mine.fullScale, 1.0);
    EXPECT_EQ(mine.detectLogName, "My Aircraft L:MY_AIRCRAFT_LOADED");
}

TEST(AircraftProfiles, KeysIgnoreCaseAndUnitsDefaultToNumber) {
    std::vector<std::string> problems;
    auto table = parse("; my own\n[Cub]\nlabel=CUB\nDETECT=L:CUB\n  lighting = LIGHT PANEL:1 \nfullscale=100\n", &problems);
    EXPECT_TRUE(problems.empty()) << problems.front();
    ASSERT_EQ(table.size(), 3u);
    EXPECT_EQ(table[2].detectUnit, "Number");
    EXPECT_EQ(table[2].lightingUnit, "Number");
    EXPECT_EQ(table[2].lightingVariable, "LIGHT PANEL:1");
    EXPECT_EQ(table[2].fullScale, 100.0);
}

TEST(AircraftProfiles, ABuiltInIsReplacedInItsPlaceAndOthersFollowInFileOrder) {
    std::vector<std::string> problems;
    auto table = parse("[Zeta]\nLabel=Z\nDetect=L:Z\nLighting=L:ZL\nFullScale=1\n"
                       "[fbw a32nx]\nLabel=MY FBW\nDetect=L:A32NX_IS_READY\nLighting=L:MY_FBW_LIGHT\nFullScale=5\n"
                       "[Alpha]\nLabel=A\nLighting=L:AL\nFullScale=2\n",
                       &problems);
    EXPECT_TRUE(problems.empty());
    EXPECT_EQ(names(table), (std::vector<std::string>{"Fenix A320", "fbw a32nx", "Zeta", "Alpha"}));
    EXPECT_EQ(table[0], builtInAircraftProfiles()[0]);
    EXPECT_EQ(table[1].lightingVariable, "L:MY_FBW_LIGHT");
    EXPECT_EQ(table[1].fullScale, 5.0);
    EXPECT_EQ(table[1].label, "MY FBW");
    EXPECT_TRUE(isFallbackProfile(table[3]));
}

TEST(AircraftProfiles, EachBadEntryIsSkippedWithOneLineAndTheOthersStay) {
    const std::string good = "[Good]\nLabel=GOOD\nDetect=L:G\nLighting=L:GL\nFullScale=1\n";
    struct Case {
        std::string text;      // placed after the good profile, starting on line 6
        std::string expected;  // the problem line
    } cases[] = {
        {"[Bad]\nLabel=B\nDetect=L:B\nFullScale=1\n", "Aircraft.ini:6: no Lighting; profile \"Bad\" skipped"},
        {"[Bad]\nLabel=B\nLighting=L:B\n", "Aircraft.ini:6: no FullScale; profile \"Bad\" skipped"},
        {"[Bad]\nLighting=L:B\nFullScale=1\n", "Aircraft.ini:6: no Label; profile \"Bad\" skipped"},
        {"[Bad]\nLabel=ELEVENCHARS\nLighting=L:B\nFullScale=1\n",
         "Aircraft.ini:7: Label is longer than 10 characters; profile \"Bad\" skipped"},
        {"[Bad]\nLabel=B\nLighting=L:B\nFullScale=bright\n",
         "Aircraft.ini:9: FullScale \"bright\" is not a number above 0; profile \"Bad\" skipped"},
        {"[Bad]\nLabel=B\nLighting=L:B\nFullScale=0\n",
         "Aircraft.ini:9: FullScale \"0\" is not a number above 0; profile \"Bad\" skipped"},
        {"[Bad]\nLabel=B\nLighting=L:B\nFullScale=inf\n",
         "Aircraft.ini:9: FullScale \"inf\" is not a number above 0; profile \"Bad\" skipped"},
        {"[Bad]\nLabel=B\nLighting=L:B\nFullScale=1.5x\n",
         "Aircraft.ini:9: FullScale \"1.5x\" is not a number above 0; profile \"Bad\" skipped"},
        {"[Bad]\nLabel=B\nLightning=L:B\nFullScale=1\n",
         "Aircraft.ini:8: unknown key \"Lightning\"; profile \"Bad\" skipped"},
        {"[Bad]\nLabel=B\nLighting=L:B\nlighting=L:C\nFullScale=1\n",
         "Aircraft.ini:9: Lighting given twice; profile \"Bad\" skipped"},
        {"[Bad]\nLabel=B\nDetect=\nLighting=L:B\nFullScale=1\n", "Aircraft.ini:8: Detect is empty; profile \"Bad\" skipped"},
        {"[Bad]\nLabel=B\nLighting L:B\nFullScale=1\n",
         "Aircraft.ini:8: \"Lighting L:B\" is not a Key=Value line; profile \"Bad\" skipped"},
        {"[Bad]\nLabel=B\nDetectUnit=Bool\nLighting=L:B\nFullScale=1\n",
         "Aircraft.ini:6: DetectUnit without Detect; profile \"Bad\" skipped"},
        {"[Bad\nLabel=B\nLighting=L:B\nFullScale=1\n", "Aircraft.ini:6: the section line has no ']'; profile \"Bad\" skipped"},
        {"[ ]\nLabel=B\nLighting=L:B\nFullScale=1\n", "Aircraft.ini:6: the section has no name; profile \"\" skipped"},
        {"[good]\nLabel=B\nDetect=L:B\nLighting=L:B\nFullScale=1\n",
         "Aircraft.ini:6: a second section of that name; profile \"good\" skipped"},
        {"[Bad]\nLabel=B\nLighting=L:" + std::string(255, 'x') + "\nFullScale=1\n",
         "Aircraft.ini:8: Lighting is longer than 255 characters; profile \"Bad\" skipped"},
        {"[Bad\x01]\nLabel=B\nLighting=L:B\n", "Aircraft.ini:6: no FullScale; profile \"Bad?\" skipped"},
        // The limit counts characters, and each must be one the header's font draws.
        {"[Bad]\nLabel=\xC3\x91" "and\xC3\xBA A3200\nLighting=L:B\nFullScale=1\n",
         "Aircraft.ini:7: Label is longer than 10 characters; profile \"Bad\" skipped"},
        {"[Bad]\nLabel=A320 \xE2\x82\xAC\nLighting=L:B\nFullScale=1\n",
         "Aircraft.ini:7: Label has \"\xE2\x82\xAC\" (U+20AC), which the window's font cannot draw; profile \"Bad\" skipped"},
        {"[Bad]\nLabel=A\tB\nLighting=L:B\nFullScale=1\n",
         "Aircraft.ini:7: Label has U+0009, which the window's font cannot draw; profile \"Bad\" skipped"},
        {"[Bad]\nLabel=\xD1\x61ndu\nLighting=L:B\nFullScale=1\n",
         "Aircraft.ini:7: Label is not UTF-8 text (save the file as UTF-8); profile \"Bad\" skipped"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> problems;
        auto table = parse(good + c.text + "[Last]\nLabel=LAST\nDetect=L:L\nLighting=L:LL\nFullScale=1\n", &problems);
        EXPECT_EQ(problems, std::vector<std::string>{c.expected}) << c.text;
        EXPECT_EQ(names(table), (std::vector<std::string>{"Fenix A320", "FBW A32NX", "Good", "Last"})) << c.text;
    }
}

TEST(AircraftProfiles, TheLabelLimitCountsCharactersNotBytes) {
    std::vector<std::string> problems;
    // Ten characters in fourteen bytes.
    auto table = parse("[Mine]\nLabel=\xC3\x91\x61nd\xC3\xBA A320\nLighting=L:M\nFullScale=1\n", &problems);
    EXPECT_TRUE(problems.empty()) << problems.front();
    ASSERT_EQ(table.size(), 3u);
    EXPECT_EQ(table[2].label, "\xC3\x91\x61nd\xC3\xBA A320");
}

TEST(AircraftProfiles, QuotesAreTakenBeforeComments) {
    struct {
        const char* line;
        const char* label;
    } cases[] = {
        {"Label=\"A;B\"", "A;B"},
        {"Label=\"A;B\" ; the comment", "A;B"},
        {"Label = 'A;B'", "A;B"},
        {"Label=A;B", "A"},
        {"Label=A ; \"B;C\"", "A"},
        {"Label=\"A;B", "\"A"},  // no closing quote: the ';' starts a comment
    };
    for (const auto& c : cases) {
        std::vector<std::string> problems;
        auto table = parse(std::string("[Mine]\n") + c.line + "\nLighting=L:M\nFullScale=1\n", &problems);
        EXPECT_TRUE(problems.empty()) << c.line << ": " << problems.front();
        ASSERT_EQ(table.size(), 3u) << c.line;
        EXPECT_EQ(table[2].label, c.label) << c.line;
    }
}

// Each kind of problem is one line, however often it comes, with the count.
TEST(AircraftProfiles, OneLinePerKindOfProblemWithTheCount) {
    std::string text;
    for (int i = 0; i < 100000; ++i) text += "stray\n";
    text += "[A]\nLabel=A\nLightning=L:A\nFullScale=1\n";  // line 100001
    text += "[B]\nLabel=B\nColour=red\nFullScale=1\n";
    text += "[C]\nLabel=C\nLighting=L:C\n";
    std::vector<std::string> problems;
    auto table = parse(text, &problems);
    EXPECT_EQ(problems, (std::vector<std::string>{
                            "Aircraft.ini:1: \"stray\" stands before any [profile] section; line skipped; 99999 more like it",
                            "Aircraft.ini:100003: unknown key \"Lightning\"; profile \"A\" skipped; 1 more like it",
                            "Aircraft.ini:100009: no FullScale; profile \"C\" skipped",
                        }));
    EXPECT_EQ(table, builtInAircraftProfiles());
}

TEST(AircraftProfiles, OnlyOneFallback) {
    std::vector<std::string> problems;
    auto table = parse("[One]\nLabel=1\nLighting=L:A\nFullScale=1\n[Two]\nLabel=2\nLighting=L:B\nFullScale=1\n", &problems);
    EXPECT_EQ(problems, std::vector<std::string>{
                            "Aircraft.ini:5: a second profile without Detect (\"One\" is the fallback); profile \"Two\" skipped"});
    EXPECT_EQ(names(table), (std::vector<std::string>{"Fenix A320", "FBW A32NX", "One"}));
}

TEST(AircraftProfiles, LinesBeforeAnySectionAreSkipped) {
    std::vector<std::string> problems;
    auto table = parse("Label=X\n\n[A]\nLabel=A\nLighting=L:A\nFullScale=1\n", &problems);
    EXPECT_EQ(problems,
              std::vector<std::string>{"Aircraft.ini:1: \"Label\" stands before any [profile] section; line skipped"});
    EXPECT_EQ(table.size(), 3u);
}

TEST(AircraftProfiles, ThereIsALimitToTheUserProfiles) {
    std::string text;
    for (size_t i = 0; i <= MAX_USER_AIRCRAFT_PROFILES; ++i)
        text += "[P" + std::to_string(i) + "]\nLabel=P\nDetect=L:P\nLighting=L:Q\nFullScale=1\n";
    std::vector<std::string> problems;
    auto table = parse(text, &problems);
    EXPECT_EQ(table.size(), 2 + MAX_USER_AIRCRAFT_PROFILES);
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_NE(problems[0].find("more than 64 profiles; profile \"P64\" skipped"), std::string::npos) << problems[0];
}

std::vector<AircraftProfile> parseXPlane(const std::string& text, std::vector<std::string>* problems) {
    return parseAircraftProfiles(text, "Aircraft.ini", problems, Simulator::xplane);
}

TEST(XPlaneProfiles, TheBuiltInsAreTheToLissFamilyThenTheDefaultA330) {
    const std::vector<AircraftProfile>& table = builtInAircraftProfiles(Simulator::xplane);
    EXPECT_EQ(names(table), (std::vector<std::string>{"ToLiss A319", "ToLiss A320", "ToLiss A321", "ToLiss A339",
                                                      "ToLiss A346", "A330-300"}));
    const char* icao[] = {"A319", "A320", "A321", "A339", "A346", "A333"};
    for (size_t i = 0; i < table.size(); ++i) {
        EXPECT_EQ(table[i].icao, icao[i]);
        EXPECT_EQ(table[i].detectVariable, "");
        EXPECT_FALSE(isFallbackProfile(table[i]));
        EXPECT_LE(table[i].label.size(), MAX_AIRCRAFT_LABEL_CHARS);
        EXPECT_EQ(table[i].fullScale, 1.0);
        EXPECT_EQ(table[i].lightingVariable, i < 5 ? "AirbusFBW/PanelBrightnessLevel"
                                                   : "laminar/a333/rheostats/integ_light_brightness");
    }
}

// One file for both simulators: each table takes its own sections, in file
// order after its built-ins; a section without Simulator stays MSFS's.
TEST(XPlaneProfiles, EachSimulatorTakesItsOwnSections) {
    const std::string text = "[My 737]\n"
                             "Simulator=X-Plane\n"
                             "Label=ZIBO\n"
                             "ICAO=B738\n"
                             "Lighting=laminar/B738/electric/panel_brightness[1]\n"
                             "FullScale=1\n"
                             "[Cub]\nLabel=CUB\nDetect=L:CUB\nLighting=L:CUBL\nFullScale=1\n"
                             "[My Glider]\n"
                             "simulator = x-plane\n"
                             "Label=GLIDER\n"
                             "Detect=my/glider/loaded\n"
                             "Lighting=my/glider/panel\n"
                             "FullScale=100\n"
                             "[Explicit]\nSimulator=MSFS\nLabel=E\nDetect=L:E\nLighting=L:EL\nFullScale=1\n";
    std::vector<std::string> problems;
    auto xplane = parseXPlane(text, &problems);
    EXPECT_EQ(problems, std::vector<std::string>{});
    ASSERT_EQ(xplane.size(), 8u);
    const AircraftProfile& zibo = xplane[6];
    EXPECT_EQ(zibo.name, "My 737");
    EXPECT_EQ(zibo.label, "ZIBO");
    EXPECT_EQ(zibo.icao, "B738");
    EXPECT_EQ(zibo.detectVariable, "");
    EXPECT_EQ(zibo.lightingVariable, "laminar/B738/electric/panel_brightness[1]");
    EXPECT_EQ(zibo.lightingUnit, "") << "datarefs carry no unit";
    const AircraftProfile& glider = xplane[7];
    EXPECT_EQ(glider.icao, "");
    EXPECT_EQ(glider.detectVariable, "my/glider/loaded");
    EXPECT_EQ(glider.fullScale, 100.0);
    EXPECT_FALSE(isFallbackProfile(zibo));
    EXPECT_FALSE(isFallbackProfile(glider));

    problems.clear();
    EXPECT_EQ(names(parse(text, &problems)), (std::vector<std::string>{"Fenix A320", "FBW A32NX", "Cub", "Explicit"}));
    EXPECT_EQ(problems, std::vector<std::string>{});
}

TEST(XPlaneProfiles, ASectionNamedLikeAnXPlaneBuiltInReplacesItInItsPlace) {
    std::vector<std::string> problems;
    auto xplane = parseXPlane("[toliss a320]\nSimulator=X-Plane\nLabel=MY A320\nICAO=A320\n"
                              "Lighting=AirbusFBW/OHPLightsATA31[3]\nFullScale=2\n"
                              // A name only MSFS's table has is a new X-Plane profile.
                              "[Fenix A320]\nSimulator=X-Plane\nLabel=FENIX\nICAO=A20N\nLighting=fenix/x\nFullScale=1\n",
                              &problems);
    EXPECT_EQ(problems, std::vector<std::string>{});
    ASSERT_EQ(xplane.size(), 7u);
    EXPECT_EQ(xplane[1].name, "toliss a320");
    EXPECT_EQ(xplane[1].lightingVariable, "AirbusFBW/OHPLightsATA31[3]");
    EXPECT_EQ(xplane[1].fullScale, 2.0);
    EXPECT_EQ(xplane[0], builtInAircraftProfiles(Simulator::xplane)[0]);
    EXPECT_EQ(xplane[6].name, "Fenix A320");
    EXPECT_EQ(parse("[toliss a320]\nSimulator=X-Plane\nLabel=MY A320\nICAO=A320\nLighting=a/b\nFullScale=2\n", &problems),
              builtInAircraftProfiles());
}

TEST(XPlaneProfiles, ProfileNamesAndFallbacksArePerSimulator) {
    std::vector<std::string> problems;
    const std::string text = "[Any]\nLabel=ANY\nLighting=L:ANY\nFullScale=1\n"
                             "[Any]\nSimulator=X-Plane\nLabel=ANY XP\nLighting=sim/cockpit2/panel[0]\nFullScale=1\n"
                             "[Second]\nSimulator=X-Plane\nLabel=2\nLighting=a/b\nFullScale=1\n";
    auto xplane = parseXPlane(text, &problems);
    EXPECT_EQ(problems, std::vector<std::string>{"Aircraft.ini:10: a second profile without ICAO or Detect (\"Any\" "
                                                 "is the fallback); profile \"Second\" skipped"});
    ASSERT_EQ(xplane.size(), 7u);
    EXPECT_TRUE(isFallbackProfile(xplane[6]));
    EXPECT_EQ(xplane[6].label, "ANY XP");
    EXPECT_EQ(names(parse(text, &problems)), (std::vector<std::string>{"Fenix A320", "FBW A32NX", "Any"}));
}

// The problems of every section are said, whichever table is asked for.
TEST(XPlaneProfiles, EachBadXPlaneEntryIsSkippedWithOneLine) {
    const std::string good = "[Good]\nSimulator=X-Plane\nLabel=GOOD\nICAO=A20N\nLighting=g/l\nFullScale=1\n";
    struct Case {
        std::string text;      // after the good profile, from line 7 on
        std::string expected;  // the problem line
    } cases[] = {
        {"[Bad]\nSimulator=P3D\nLabel=B\nLighting=L:B\nFullScale=1\n",
         "Aircraft.ini:8: Simulator \"P3D\" is neither MSFS nor X-Plane; profile \"Bad\" skipped"},
        {"[Bad]\nLabel=B\nICAO=A320\nLighting=L:B\nFullScale=1\n",
         "Aircraft.ini:9: ICAO is for X-Plane profiles (Simulator=X-Plane); profile \"Bad\" skipped"},
        {"[Bad]\nLightingUnit=Number\nSimulator=X-Plane\nLabel=B\nLighting=b/l\nFullScale=1\n",
         "Aircraft.ini:8: LightingUnit has no meaning for X-Plane (datarefs carry no unit); profile \"Bad\" skipped"},
        {"[Bad]\nSimulator=X-Plane\nLabel=B\nDetect=b/d\nDetectUnit=Bool\nLighting=b/l\nFullScale=1\n",
         "Aircraft.ini:11: DetectUnit has no meaning for X-Plane (datarefs carry no unit); profile \"Bad\" skipped"},
        {"[Bad]\nSimulator=X-Plane\nLabel=B\nICAO=A320\nDetect=b/d\nLighting=b/l\nFullScale=1\n",
         "Aircraft.ini:11: ICAO and Detect both given (a profile is recognised by one of them); profile \"Bad\" "
         "skipped"},
        {"[Bad]\nSimulator=X-Plane\nLabel=B\nICAO=A3200\nLighting=b/l\nFullScale=1\n",
         "Aircraft.ini:10: ICAO \"A3200\" is not an ICAO type code (1 to 4 letters and digits); profile \"Bad\" skipped"},
        {"[Bad]\nSimulator=X-Plane\nLabel=B\nICAO=A-32\nLighting=b/l\nFullScale=1\n",
         "Aircraft.ini:10: ICAO \"A-32\" is not an ICAO type code (1 to 4 letters and digits); profile \"Bad\" skipped"},
        {"[Bad]\nSimulator=X-Plane\nLabel=B\nLighting=LIGHT POTENTIOMETER:85\nFullScale=1\n",
         "Aircraft.ini:10: Lighting \"LIGHT POTENTIOMETER:85\" is not a dataref (a path without blanks, \"[n]\" for "
         "an element); profile \"Bad\" skipped"},
        {"[Bad]\nSimulator=X-Plane\nLabel=B\nLighting=b/l[x]\nFullScale=1\n",
         "Aircraft.ini:10: Lighting \"b/l[x]\" is not a dataref (a path without blanks, \"[n]\" for an element); "
         "profile \"Bad\" skipped"},
        {"[Bad]\nSimulator=X-Plane\nLabel=B\nLighting=b/l[1]x\nFullScale=1\n",
         "Aircraft.ini:10: Lighting \"b/l[1]x\" is not a dataref (a path without blanks, \"[n]\" for an element); "
         "profile \"Bad\" skipped"},
        {"[Bad]\nSimulator=X-Plane\nLabel=B\nDetect=[2]\nLighting=b/l\nFullScale=1\n",
         "Aircraft.ini:10: Detect \"[2]\" is not a dataref (a path without blanks, \"[n]\" for an element); profile "
         "\"Bad\" skipped"},
        {"[Bad]\nSimulator=X-Plane\nLabel=B\nLighting=b/" + std::string(MAX_DATAREF_CHARS - 1, 'x') + "\nFullScale=1\n",
         "Aircraft.ini:10: Lighting is longer than 399 characters; profile \"Bad\" skipped"},
        {"[Bad]\nSimulator=X-Plane\nLabel=B\nFullScale=1\n", "Aircraft.ini:7: no Lighting; profile \"Bad\" skipped"},
        {"[Good]\nSimulator=X-Plane\nLabel=B\nICAO=B\nLighting=b/l\nFullScale=1\n",
         "Aircraft.ini:7: a second section of that name; profile \"Good\" skipped"},
        // The first problem by line, wherever Simulator stands.
        {"[Bad]\nLabel=B\nICAO=A320\nColour=red\nSimulator=X-Plane\n",
         "Aircraft.ini:9: ICAO is for X-Plane profiles (Simulator=X-Plane); profile \"Bad\" skipped"},
    };
    const std::string last = "[Last]\nSimulator=X-Plane\nLabel=LAST\nDetect=l/d\nLighting=l/l\nFullScale=1\n";
    for (const Case& c : cases) {
        for (Simulator simulator : {Simulator::msfs, Simulator::xplane}) {
            std::vector<std::string> problems;
            auto table = parseAircraftProfiles(good + c.text + last, "Aircraft.ini", &problems, simulator);
            EXPECT_EQ(problems, std::vector<std::string>{c.expected}) << c.text;
            if (simulator == Simulator::xplane) {
                ASSERT_EQ(table.size(), 8u) << c.text;
                EXPECT_EQ(table[6].name, "Good");
                EXPECT_EQ(table[7].name, "Last");
            }
        }
    }
}

TEST(XPlaneProfiles, DatarefsTheirElementsAndLongestPaths) {
    for (const std::string& lighting : {std::string("a/b[0]"), std::string("a/b[123456]"), std::string("a/b"),
                                        "a/" + std::string(MAX_DATAREF_CHARS - 2, 'x')}) {
        std::vector<std::string> problems;
        auto table = parseXPlane("[P]\nSimulator=X-Plane\nLabel=P\nICAO=P\nLighting=" + lighting + "\nFullScale=1\n",
                                 &problems);
        EXPECT_TRUE(problems.empty()) << lighting << ": " << problems.front();
        ASSERT_EQ(table.size(), 7u);
        EXPECT_EQ(table[6].lightingVariable, lighting);
    }
    for (const char* lighting : {"a/b[]", "a/b[1234567]", "a/b[1][2]", "a/b]", "a b"}) {
        std::vector<std::string> problems;
        parseXPlane(std::string("[P]\nSimulator=X-Plane\nLabel=P\nICAO=P\nLighting=") + lighting + "\nFullScale=1\n",
                    &problems);
        EXPECT_EQ(problems.size(), 1u) << lighting;
    }
}

TEST(XPlaneProfiles, ThereIsALimitToTheUserProfilesOfEachSimulator) {
    std::string text;
    for (size_t i = 0; i <= MAX_USER_AIRCRAFT_PROFILES; ++i)
        text += "[P" + std::to_string(i) + "]\nSimulator=X-Plane\nLabel=P\nICAO=P" + std::to_string(i % 100) +
                "\nLighting=p/l\nFullScale=1\n";
    text += "[M]\nLabel=M\nDetect=L:M\nLighting=L:M\nFullScale=1\n";
    std::vector<std::string> problems;
    auto table = parseXPlane(text, &problems);
    EXPECT_EQ(table.size(), 6 + MAX_USER_AIRCRAFT_PROFILES);
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_NE(problems[0].find("more than 64 profiles; profile \"P64\" skipped"), std::string::npos) << problems[0];
    EXPECT_EQ(parse(text, &problems).size(), 3u) << "MSFS's own count";
}

class AircraftFile : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/voka-aircraft-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder = pattern;
    }
    void TearDown() override {
        std::remove((folder + "/Aircraft.ini").c_str());
        rmdir((folder + "/Aircraft.ini").c_str());
        rmdir(folder.c_str());
    }
    std::string folder;
};

TEST_F(AircraftFile, NoFileIsTheBuiltInsWithoutAWord) {
    std::vector<std::string> problems;
    EXPECT_EQ(readAircraftProfiles(folder + "/Aircraft.ini", &problems), builtInAircraftProfiles());
    EXPECT_EQ(readAircraftProfiles("", &problems), builtInAircraftProfiles());
    EXPECT_EQ(readAircraftProfiles(folder + "/Aircraft.ini", &problems, Simulator::xplane),
              builtInAircraftProfiles(Simulator::xplane));
    EXPECT_TRUE(problems.empty());
}

TEST_F(AircraftFile, TheFileIsReadWithItsPathInTheProblemLines) {
    std::string path = folder + "/Aircraft.ini";
    std::ofstream(path) << "[Mine]\nLabel=M\nLighting=L:M\nFullScale=2\n[Bad]\nLabel=B\n";
    std::vector<std::string> problems;
    auto table = readAircraftProfiles(path, &problems);
    EXPECT_EQ(names(table), (std::vector<std::string>{"Fenix A320", "FBW A32NX", "Mine"}));
    EXPECT_EQ(problems, std::vector<std::string>{path + ":5: no Lighting; profile \"Bad\" skipped"});
}

// UTF-16 of text whose characters are all below U+10000.
std::string utf16(const std::u16string& text, bool bigEndian) {
    std::string bytes = bigEndian ? "\xFE\xFF" : "\xFF\xFE";
    for (char16_t c : text) {
        char high = char(c >> 8), low = char(c & 0xFF);
        bytes += bigEndian ? high : low;
        bytes += bigEndian ? low : high;
    }
    return bytes;
}

// The file as Windows editors save it: its first section must not be lost.
TEST_F(AircraftFile, ReadsTheEncodingsEditorsSaveAndRefusesWhatIsNotText) {
    const std::u16string text = u"[Mine]\r\nLabel=\u00D1and\u00FA A320\r\nLighting=L:M\r\nFullScale=2\r\n";
    const std::string utf8 = "[Mine]\r\nLabel=\xC3\x91\x61nd\xC3\xBA A320\r\nLighting=L:M\r\nFullScale=2\r\n";
    std::string path = folder + "/Aircraft.ini";
    struct {
        const char* name;
        std::string bytes;
        bool read;
    } cases[] = {
        {"UTF-8", utf8, true},
        {"UTF-8 with a byte-order mark", "\xEF\xBB\xBF" + utf8, true},
        {"UTF-16 little-endian", utf16(text, false), true},
        {"UTF-16 big-endian", utf16(text, true), true},
        {"UTF-16 without a byte-order mark", utf16(text, false).substr(2), false},
        {"UTF-16 cut in the middle of a character", utf16(text, false).substr(0, 11), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(path, std::ios::binary) << c.bytes;
        std::vector<std::string> problems;
        auto table = readAircraftProfiles(path, &problems);
        if (c.read) {
            EXPECT_TRUE(problems.empty()) << problems.front();
            ASSERT_EQ(names(table), (std::vector<std::string>{"Fenix A320", "FBW A32NX", "Mine"}));
            EXPECT_EQ(table[2].label, "\xC3\x91\x61nd\xC3\xBA A320");
        } else {
            EXPECT_EQ(table, builtInAircraftProfiles());
            ASSERT_EQ(problems.size(), 1u);
            EXPECT_EQ(problems[0].rfind(path + ":0: is not a text file (", 0), 0u) << problems[0];
        }
    }
}

TEST_F(AircraftFile, AFolderInItsPlaceGivesTheBuiltInsAndOneLine) {
    std::string path = folder + "/Aircraft.ini";
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    std::vector<std::string> problems;
    EXPECT_EQ(readAircraftProfiles(path, &problems, Simulator::xplane), builtInAircraftProfiles(Simulator::xplane));
    problems.clear();
    EXPECT_EQ(readAircraftProfiles(path, &problems), builtInAircraftProfiles());
    EXPECT_EQ(problems, std::vector<std::string>{path + ":0: cannot be read (not a regular file); only the built-in profiles apply"});
}

}  // namespace
