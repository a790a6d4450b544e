// User aircraft profiles from Aircraft.ini against the stand-in simulator:
// detection, the fade to the profile's scale, the fallback, a replaced
// built-in, a change between a built-in and a user profile, a bad file.
#include "tests/sim/monitor_fixture.h"

#include <fstream>

namespace {

const char* const myAircraft =
    "[My Aircraft]   ; a study-level aircraft of the user's\n"
    "Label=MYAC\n"
    "detect=L:MY_AIRCRAFT_LOADED\n"
    "DetectUnit=Bool\n"
    "Lighting=L:MY_AIRCRAFT_PED_LIGHT\n"
    "FullScale=4.0\n";

class UserProfiles : public MonitorEndToEnd {
protected:
    // (definition, variable, unit) of every field the client added, in order.
    std::vector<std::tuple<uint32_t, std::string, std::string>> fields(size_t clientIndex) {
        std::vector<std::tuple<uint32_t, std::string, std::string>> result;
        for (const auto& [definition, field] : client(clientIndex).fields)
            result.push_back({definition, field.variable, field.unit});
        return result;
    }
    std::vector<uint32_t> requestIds(size_t clientIndex) {
        std::vector<uint32_t> ids;
        for (const SimRequest& request : client(clientIndex).requests) ids.push_back(request.requestId);
        return ids;
    }
};

using Fields = std::vector<std::tuple<uint32_t, std::string, std::string>>;

TEST_F(UserProfiles, AUserAircraftIsDetectedAndTheBacklightFadesOnItsScale) {
    writeProfiles(myAircraft);
    startSimulator(Transport::tcp);
    setSimVariable(server, "L:FNX_FLT_LOADED", 0);
    setSimVariable(server, "L:A32NX_IS_READY", 0);
    setSimVariable(server, "L:MY_AIRCRAFT_LOADED", 1);
    setSimVariable(server, "L:MY_AIRCRAFT_PED_LIGHT", 1.0);  // a quarter of 4.0
    int slot = plugSelectedTiller(UsbsimModel::cpt, 20);
    startMonitor(aircraftFile);
    ASSERT_TRUE(passUntil([&] { return fadedTo(slot, 25); }));
    EXPECT_EQ(sentLevels(slot), (std::vector<int>{21, 22, 23, 24, 25}));
    EXPECT_EQ(reading().aircraftLabel, "MYAC");
    EXPECT_EQ(reading().fullScale, 4.0);
    std::string log = stopMonitor();

    // The user aircraft's detection has a definition and request of its own.
    EXPECT_EQ(fields(0), (Fields{{4, "L:FNX_FLT_LOADED", "Number"},
                                 {4, "L:A32NX_IS_READY", "Bool"},
                                 {102, "L:MY_AIRCRAFT_LOADED", "Bool"},
                                 {5, "L:MY_AIRCRAFT_PED_LIGHT", "Number"}}));
    ASSERT_EQ(client(0).requests.size(), 3u);
    EXPECT_TRUE(sameRequest(client(0).requests[0], {4, 4, 0, 4, 1, 0, 10, 0}));
    EXPECT_TRUE(sameRequest(client(0).requests[1], {102, 102, 0, 4, 1, 0, 10, 0}));
    EXPECT_TRUE(sameRequest(client(0).requests[2], {5, 5, 0, 4, 1, 0, 0, 0}));
    // On a slow machine the first check may come before the user aircraft's
    // own request has answered, and a later one then finds it: either way its
    // check names all three, and its lighting is set up after it.
    EXPECT_TRUE(appearInOrder(log, {"Aircraft profiles: 3, from " + aircraftFile + "\n",
                                    "\n--- Aircraft Check ---\nFenix FNX_FLT_LOADED: 0.0\nFBW A32NX_IS_READY: 0.0\n"
                                    "My Aircraft L:MY_AIRCRAFT_LOADED: 1.0\nDetected: My Aircraft\n",
                                    "Setting up My Aircraft lighting system...\n"
                                    "My Aircraft lighting system activated!\n",
                                    "My Aircraft Lighting: 1.00\n"}));
}

TEST_F(UserProfiles, TheFallbackFollowsWhenNoOtherAircraftIsLoaded) {
    writeProfiles("[Any Aircraft]\nLabel=ANY\nLighting=LIGHT PANEL POWER SETTING:1\nLightingUnit=Percent\nFullScale=100\n");
    startSimulator(Transport::tcp);
    setSimVariable(server, "L:FNX_FLT_LOADED", 0);
    setSimVariable(server, "L:A32NX_IS_READY", 0);
    setSimVariable(server, "LIGHT PANEL POWER SETTING:1", 70);
    int slot = plugSelectedTiller(UsbsimModel::fo, 60);
    startMonitor(aircraftFile);
    ASSERT_TRUE(passUntil([&] { return fadedTo(slot, 70); }));
    EXPECT_EQ(reading().aircraftLabel, "ANY");

    // A built-in aircraft loaded takes over from the fallback.
    setSimVariable(server, "L:N_PED_LIGHTING_PEDESTAL", 0.2);
    setSimVariable(server, "L:FNX_FLT_LOADED", 1);
    ASSERT_TRUE(passUntil([&] { return fadedTo(slot, 10); }));
    std::string log = stopMonitor();

    // The fallback has no detection field.
    EXPECT_EQ(fields(0), (Fields{{4, "L:FNX_FLT_LOADED", "Number"},
                                 {4, "L:A32NX_IS_READY", "Bool"},
                                 {5, "LIGHT PANEL POWER SETTING:1", "Percent"},
                                 {2, "L:N_PED_LIGHTING_PEDESTAL", "Number"}}));
    EXPECT_TRUE(appearInOrder(log, {"Detected: No supported aircraft\nUsing the fallback profile: Any Aircraft\n"
                                    "Setting up Any Aircraft lighting system...\n",
                                    "Any Aircraft Lighting: 70.00\n",
                                    "Detected: Fenix A320\nAircraft changed from Any Aircraft to Fenix A320\n"}));
    EXPECT_EQ(log.find("lighting disabled"), std::string::npos);
}

// A profile with a built-in's name replaces it in its place. With the
// built-in's detection variable it stays in the aircraft check; with another
// its place is asked for on its own, and the check keeps the other built-in.
struct ReplacedBuiltIn {
    const char* name;
    const char* profile;
    Transport transport;
    Fields fields;
    std::vector<uint32_t> requestIds;
    const char* checkLines;
};

class ReplacedBuiltIns : public UserProfiles, public ::testing::WithParamInterface<ReplacedBuiltIn> {};

TEST_P(ReplacedBuiltIns, TakeTheBuiltInsPlace) {
    const ReplacedBuiltIn& c = GetParam();
    writeProfiles(c.profile);
    startSimulator(c.transport);
    setSimVariable(server, "L:FNX_FLT_LOADED", 1);
    setSimVariable(server, "L:MY_FENIX_LOADED", 1);
    setSimVariable(server, "L:A32NX_IS_READY", 0);
    setSimVariable(server, "L:MY_FENIX_FLOOD", 4);
    int slot = plugSelectedTiller(UsbsimModel::cpt, 45);
    startMonitor(aircraftFile);
    ASSERT_TRUE(passUntil([&] { return fadedTo(slot, 40); }));
    EXPECT_EQ(reading().aircraftLabel, "MY FENIX");
    std::string log = stopMonitor();
    EXPECT_EQ(fields(0), c.fields);
    EXPECT_EQ(requestIds(0), c.requestIds);
    EXPECT_TRUE(appearInOrder(log, {c.checkLines}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReplacedBuiltIns,
    ::testing::Values(
        ReplacedBuiltIn{"SameDetection",
                        "[Fenix A320]\nLabel=MY FENIX\nDetect=L:FNX_FLT_LOADED\nLighting=L:MY_FENIX_FLOOD\nFullScale=10\n",
                        Transport::pipe,
                        {{4, "L:FNX_FLT_LOADED", "Number"}, {4, "L:A32NX_IS_READY", "Bool"}, {2, "L:MY_FENIX_FLOOD", "Number"}},
                        {4, 2},
                        "Fenix A320 L:FNX_FLT_LOADED: 1.0\nFBW A32NX_IS_READY: 0.0\nDetected: Fenix A320\n"},
        ReplacedBuiltIn{"OtherDetection",
                        "[Fenix A320]\nLabel=MY FENIX\nDetect=L:MY_FENIX_LOADED\nLighting=L:MY_FENIX_FLOOD\nFullScale=10\n",
                        Transport::tcp,
                        {{4, "L:A32NX_IS_READY", "Bool"}, {100, "L:MY_FENIX_LOADED", "Number"}, {2, "L:MY_FENIX_FLOOD", "Number"}},
                        {4, 100, 2},
                        "Fenix A320 L:MY_FENIX_LOADED: 1.0\nFBW A32NX_IS_READY: 0.0\nDetected: Fenix A320\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UserProfiles, AChangeBetweenABuiltInAndAUserAircraftFollowsOnlyTheLoadedOne) {
    writeProfiles(myAircraft);
    startSimulator(Transport::tcp);
    setSimVariable(server, "L:FNX_FLT_LOADED", 1);
    setSimVariable(server, "L:A32NX_IS_READY", 0);
    setSimVariable(server, "L:MY_AIRCRAFT_LOADED", 0);
    setSimVariable(server, "L:N_PED_LIGHTING_PEDESTAL", 1.0);  // 50 %
    setSimVariable(server, "L:MY_AIRCRAFT_PED_LIGHT", 3.0);    // 75 %
    int slot = plugSelectedTiller(UsbsimModel::cpt, 40);
    startMonitor(aircraftFile);
    ASSERT_TRUE(passUntil([&] { return fadedTo(slot, 50); }));

    // Each aircraft's detection reports on its own: the user aircraft's is
    // taken (the Fenix still wins) before the Fenix goes, so that the change
    // is one step.
    setSimVariable(server, "L:MY_AIRCRAFT_LOADED", 1);
    ASSERT_TRUE(passUntil([&] { return logged("My Aircraft L:MY_AIRCRAFT_LOADED: 1.0\nDetected: Fenix A320\n"); }));
    setSimVariable(server, "L:FNX_FLT_LOADED", 0);
    ASSERT_TRUE(passUntil([&] { return fadedTo(slot, 75); }));
    EXPECT_EQ(reading().aircraftLabel, "MYAC");

    // The Fenix's subscription still reports; on the user aircraft's scale
    // 2.0 would be 50 %. A later report of the user aircraft shows that the
    // Fenix's had its turn.
    setSimVariable(server, "L:N_PED_LIGHTING_PEDESTAL", 2.0);
    ASSERT_TRUE(passUntil([&] { return logged("Fenix Lighting: 2.00\nNot the detected aircraft's lighting - value ignored\n"); }));
    setSimVariable(server, "L:MY_AIRCRAFT_PED_LIGHT", 3.2);  // 80 %
    ASSERT_TRUE(passUntil([&] { return fadedTo(slot, 80); }));
    std::vector<int> levels = sentLevels(slot);
    EXPECT_EQ(std::count(levels.begin(), levels.end(), 50), 1) << ::testing::PrintToString(levels);
    EXPECT_EQ(levels.back(), 80);

    // And back to the built-in.
    setSimVariable(server, "L:FNX_FLT_LOADED", 1);
    setSimVariable(server, "L:MY_AIRCRAFT_LOADED", 0);
    ASSERT_TRUE(passUntil([&] { return fadedTo(slot, 100); }));
    std::string log = stopMonitor();
    EXPECT_TRUE(appearInOrder(log, {"Aircraft changed from Fenix A320 to My Aircraft\nStopping current lighting system...\n",
                                    "Aircraft changed from My Aircraft to Fenix A320\nStopping current lighting system...\n"
                                    "Setting up Fenix A320 lighting system...\n"}));
}

TEST_F(UserProfiles, ABadFileIsReportedAndTheGoodProfilesWorkAndAnEditAppliesAtTheNextConnection) {
    writeProfiles(std::string("[Broken]\nLabel=MUCH TOO LONG\nLighting=L:X\nFullScale=1\n") + myAircraft);
    startSimulator(Transport::tcp);
    setSimVariable(server, "L:FNX_FLT_LOADED", 0);
    setSimVariable(server, "L:A32NX_IS_READY", 0);
    setSimVariable(server, "L:MY_AIRCRAFT_LOADED", 1);
    setSimVariable(server, "L:MY_AIRCRAFT_PED_LIGHT", 2.0);
    setSimVariable(server, "L:OTHER_LIGHT", 0.3);
    int slot = plugSelectedTiller(UsbsimModel::cpt, 45);
    StdoutTap errors = tapStderr();
    ASSERT_GE(errors.savedFd, 0);
    startMonitor(aircraftFile);
    ASSERT_TRUE(passUntil([&] { return fadedTo(slot, 50); }));
    EXPECT_TRUE(reading().connected);

    // The edit is read when the monitor connects again.
    writeProfiles("[My Aircraft]\nLabel=MYAC\nDetect=L:MY_AIRCRAFT_LOADED\nLighting=L:OTHER_LIGHT\nFullScale=1\n");
    dropSimClients(server);
    ASSERT_TRUE(passUntil([&] { return fadedTo(slot, 30); }));
    std::string log = stopMonitor();
    std::string errorText = untapStdout(errors);
    EXPECT_EQ(errorText, aircraftFile + ":2: Label is longer than 10 characters; profile \"Broken\" skipped\n");
    EXPECT_EQ(fields(1).back(), std::make_tuple(5u, std::string("L:OTHER_LIGHT"), std::string("Number")));
}

}  // namespace
