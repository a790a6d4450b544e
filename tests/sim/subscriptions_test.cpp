// What the monitor asks the simulator for, and which values it lets through:
// the bytes of the built-in aircraft check, a refused variable that costs
// only its own profile, an unloaded aircraft, definitions that do not grow.
#include "tests/sim/monitor_fixture.h"

#include "simconnect/wire.h"

#include <cstring>
#include <fstream>
#include <map>

namespace {

using Bytes = std::vector<uint8_t>;

class Subscriptions : public MonitorEndToEnd {
protected:
    // Fields the client added to each definition, in order.
    std::map<uint32_t, std::vector<std::string>> definitions(size_t clientIndex) {
        std::map<uint32_t, std::vector<std::string>> result;
        for (const auto& [definition, field] : client(clientIndex).fields) result[definition].push_back(field.variable);
        return result;
    }
    // Sets the values that say which aircraft is loaded: only `loaded`, or none.
    void load(const std::string& loaded) {
        // The new one first, so that no report shows neither.
        for (const char* variable : {"L:FNX_FLT_LOADED", "L:A32NX_IS_READY", "L:MY_AIRCRAFT_LOADED"})
            if (variable == loaded) setSimVariable(server, variable, 1);
        for (const char* variable : {"L:FNX_FLT_LOADED", "L:A32NX_IS_READY", "L:MY_AIRCRAFT_LOADED"})
            if (variable != loaded) setSimVariable(server, variable, 0);
    }
};

// ---- the bytes of the built-in aircraft check ----

Bytes header(uint32_t size, uint32_t type, uint32_t sendId) {
    Bytes message(size, 0);
    putU32(message.data(), 0, size);
    putU32(message.data(), 4, 5);
    putU32(message.data(), 8, type);
    putU32(message.data(), 12, sendId);
    return message;
}

Bytes addField(uint32_t sendId, uint32_t definition, const std::string& variable, const std::string& unit) {
    Bytes message = header(544, 0xF000000Cu, sendId);
    putU32(message.data(), 16, definition);
    std::memcpy(message.data() + 20, variable.data(), variable.size());
    std::memcpy(message.data() + 276, unit.data(), unit.size());
    putU32(message.data(), 532, 4);            // 64-bit float
    putU32(message.data(), 536, 0);            // epsilon 0.0f
    putU32(message.data(), 540, 0xFFFFFFFFu);  // no field id
    return message;
}

Bytes request(uint32_t sendId, uint32_t id, uint32_t interval) {
    Bytes message = header(48, 0xF000000Eu, sendId);
    // request, definition, object (the user's aircraft), period (second), flags (changes only), origin, interval, limit
    const uint32_t words[] = {id, id, 0, 4, 1, 0, interval, 0};
    for (uint32_t i = 0; i < 8; ++i) putU32(message.data(), 16 + 4 * i, words[i]);
    return message;
}

Bytes open(const std::string& name) {
    Bytes message = header(296, 0xF0000001u, 1);
    std::memcpy(message.data() + 16, name.data(), name.size());
    const uint8_t trailer[24] = {0, 0, 0, 0, 0x00, 0x48, 0x4B, 0x00, 11, 0, 0, 0, 0, 0, 0, 0, 0xBB, 0xF4, 0, 0, 3, 0, 0, 0};
    std::memcpy(message.data() + 272, trailer, sizeof trailer);
    return message;
}

// Without Aircraft.ini the client sends, byte for byte, what it always sent
// for the two built-in aircraft: one aircraft check of two fields, then each
// aircraft's lighting as it is detected.
TEST_F(Subscriptions, WithoutAircraftFileTheWireCarriesTheBuiltInsBytes) {
    startSimulator(Transport::tcp);
    load("L:FNX_FLT_LOADED");
    setSimVariable(server, "L:N_PED_LIGHTING_PEDESTAL", 1.2);
    setSimVariable(server, "LIGHT POTENTIOMETER:85", 0.35);
    int slot = plugSelectedTiller(UsbsimModel::cpt, 20);
    startMonitor(aircraftFile);  // named, but not there
    ASSERT_TRUE(passUntil([&] { return fadedTo(slot, 60); }));
    load("L:A32NX_IS_READY");
    ASSERT_TRUE(passUntil([&] { return fadedTo(slot, 35); }));
    stopMonitor();

    const std::vector<Bytes> expected = {
        open("Pedestal Lighting Monitor"),
        addField(2, 4, "L:FNX_FLT_LOADED", "Number"),
        addField(3, 4, "L:A32NX_IS_READY", "Bool"),
        request(4, 4, 10),
        addField(5, 2, "L:N_PED_LIGHTING_PEDESTAL", "Number"),
        request(6, 2, 0),
        addField(7, 3, "LIGHT POTENTIOMETER:85", "Number"),
        request(8, 3, 0),
    };
    const std::vector<Bytes> received = client(0).received;
    ASSERT_EQ(received.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(received[i], expected[i]) << "message " << i;
}

// ---- a refused variable costs only its own profile ----

const char* const myAircraft =
    "[My Aircraft]\nLabel=MYAC\nDetect=L:MY_AIRCRAFT_LOADED\nLighting=L:MY_AIRCRAFT_PED_LIGHT\nFullScale=4.0\n";

struct RefusalCase {
    const char* name;
    const char* profiles;  // Aircraft.ini, "" for none
    const char* refused;   // the variable the simulator leaves out of its reports
    const char* line;      // what the program says about it
};

class RefusedVariable : public Subscriptions, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(RefusedVariable, CostsOnlyItsOwnProfile) {
    const RefusalCase& c = GetParam();
    if (*c.profiles) writeProfiles(c.profiles);
    startSimulator(Transport::tcp);
    refuseSimVariable(server, c.refused);
    load("L:FNX_FLT_LOADED");
    setSimVariable(server, "L:N_PED_LIGHTING_PEDESTAL", 1.2);
    int slot = plugSelectedTiller(UsbsimModel::cpt, 20);
    startMonitor(aircraftFile);
    ASSERT_TRUE(passUntil([&] { return fadedTo(slot, 60); })) << tappedText(tap);
    EXPECT_EQ(reading().aircraftLabel, "Fenix A3XX");
    EXPECT_TRUE(logged(c.line)) << tappedText(tap);
    stopMonitor();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedVariable,
    ::testing::Values(RefusalCase{"UserDetect", myAircraft, "L:MY_AIRCRAFT_LOADED",
                                  "The simulator refused L:MY_AIRCRAFT_LOADED, the detection of \"My Aircraft\"\n"},
                      RefusalCase{"BuiltInDetect", "", "L:A32NX_IS_READY",
                                  "The simulator refused L:A32NX_IS_READY, the detection of \"FBW A32NX\"\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// The user aircraft with the refused lighting is detected, and its
// lighting said to be refused; the Fenix loaded later still follows.
TEST_F(Subscriptions, ARefusedLightingVariableIsNamedWithItsProfile) {
    writeProfiles(myAircraft);
    startSimulator(Transport::tcp);
    refuseSimVariable(server, "L:MY_AIRCRAFT_PED_LIGHT");
    load("L:MY_AIRCRAFT_LOADED");
    setSimVariable(server, "L:N_PED_LIGHTING_PEDESTAL", 1.2);
    int slot = plugSelectedTiller(UsbsimModel::cpt, 20);
    startMonitor(aircraftFile);
    ASSERT_TRUE(passUntil([&] {
        return logged("The simulator refused L:MY_AIRCRAFT_PED_LIGHT, the lighting of \"My Aircraft\"\n");
    })) << tappedText(tap);
    load("L:FNX_FLT_LOADED");
    ASSERT_TRUE(passUntil([&] { return fadedTo(slot, 60); })) << tappedText(tap);
    EXPECT_EQ(sentLevels(slot).front(), 21) << "nothing was sent for the user aircraft";
    stopMonitor();
}

// A simulator that refuses a variable but still reports it (as 0.0 until
// it exists): its values count once they come.
TEST_F(Subscriptions, AVariableRefusedButStillReportedIsFollowed) {
    startSimulator(Transport::tcp);
    load("L:FNX_FLT_LOADED");  // L:N_PED_LIGHTING_PEDESTAL not known yet
    int slot = plugSelectedTiller(UsbsimModel::cpt, 20);
    startMonitor();
    ASSERT_TRUE(passUntil([&] { return logged("The simulator refused L:N_PED_LIGHTING_PEDESTAL, the lighting of \"Fenix A320\"\n"); }));
    setSimVariable(server, "L:N_PED_LIGHTING_PEDESTAL", 0.5);
    ASSERT_TRUE(passUntil([&] { return fadedTo(slot, 25); })) << tappedText(tap);
    stopMonitor();
}

// ---- only the loaded aircraft's lighting counts ----

// Seen: the Fenix unloaded, its knob moved, and the backlight followed it.
TEST_F(Subscriptions, AnUnloadedAircraftNoLongerMovesTheBacklight) {
    startSimulator(Transport::tcp);
    load("L:FNX_FLT_LOADED");
    setSimVariable(server, "L:N_PED_LIGHTING_PEDESTAL", 1.0);
    int slot = plugSelectedTiller(UsbsimModel::cpt, 40);
    startMonitor();
    ASSERT_TRUE(passUntil([&] { return fadedTo(slot, 50); }));
    load("");
    ASSERT_TRUE(passUntil([&] { return logged("No supported aircraft detected - lighting disabled\n"); }));
    setSimVariable(server, "L:N_PED_LIGHTING_PEDESTAL", 0.8);
    ASSERT_TRUE(passUntil([&] { return logged("Fenix Lighting: 0.80\n"); }));
    // The frames after the report would have started a fade.
    ASSERT_TRUE(passUntil([&] { return logged("Fenix Lighting: 0.80\n") && !fade.active; }));
    for (int i = 0; i < 5; ++i) frame();
    EXPECT_EQ(usbsimBacklight(slot), 50);
    EXPECT_EQ(sentLevels(slot).back(), 50) << ::testing::PrintToString(sentLevels(slot));

    // Loaded again, it is followed again.
    load("L:FNX_FLT_LOADED");
    ASSERT_TRUE(passUntil([&] { return fadedTo(slot, 40); }));
    stopMonitor();
}

// After a change of aircraft and before the new one's lighting has come, a
// tiller found again must not be faded to the old aircraft's value on the
// new one's scale.
TEST_F(Subscriptions, AReplugBeforeTheNewAircraftsValueSendsNothing) {
    startSimulator(Transport::tcp);
    refuseSimVariable(server, "LIGHT POTENTIOMETER:85");  // the FBW's lighting never comes
    load("L:FNX_FLT_LOADED");
    setSimVariable(server, "L:N_PED_LIGHTING_PEDESTAL", 1.0);  // 50 % of the Fenix's 2.0; 100 % of the FBW's 1.0
    int slot = plugSelectedTiller(UsbsimModel::cpt, 40);
    startMonitor();
    ASSERT_TRUE(passUntil([&] { return fadedTo(slot, 50); }));
    load("L:A32NX_IS_READY");
    ASSERT_TRUE(passUntil([&] { return logged("Setting up FBW A32NX lighting system...\n"); }));

    deviceConnected.store(false);  // unplugged and found again at its own level
    frame();
    usbsimClearCommands(slot);
    deviceBrightness.store(30);
    deviceConnected.store(true);
    for (int i = 0; i < 5; ++i) frame();

    // The Fenix again: the first level sent after the replug starts from 30.
    load("L:FNX_FLT_LOADED");
    ASSERT_TRUE(passUntil([&] {
        std::vector<int> levels = sentLevels(slot);
        return !levels.empty() && levels.back() == 50 && !fade.active;
    }));
    std::vector<int> expected;
    for (int level = 31; level <= 50; ++level) expected.push_back(level);
    EXPECT_EQ(sentLevels(slot), expected);
    stopMonitor();
}

// A new connection knows no aircraft until its own check: the header does
// not name the last connection's, which may have been unloaded meanwhile.
TEST_F(Subscriptions, ANewConnectionNamesNoAircraftBeforeItsCheck) {
    startSimulator(Transport::tcp);
    load("L:FNX_FLT_LOADED");
    startMonitor();
    ASSERT_TRUE(passUntil([&] { return detected("Fenix A3XX"); }));
    // Silent, it still takes the new connection into its listener's backlog,
    // but sends no aircraft report on it.
    setSimFault(server, SimFault::StopAnswering);
    dropSimClients(server);
    auto connections = [&] {
        std::string log = tappedText(tap);
        size_t count = 0;
        for (size_t at = log.find("Successfully connected"); at != std::string::npos; at = log.find("Successfully connected", at + 1))
            ++count;
        return count;
    };
    ASSERT_TRUE(passUntil([&] { return connections() == 2 && reading().connected; })) << tappedText(tap);
    EXPECT_EQ(reading().aircraftLabel, "");
    // Answering again, the simulator's report names the aircraft.
    setSimFault(server, SimFault::None);
    ASSERT_TRUE(passUntil([&] { return detected("Fenix A3XX"); })) << tappedText(tap);
    stopMonitor();
}

// ---- definitions made once per connection ----

// Seen: after Fenix, FBW, Fenix, FBW, Fenix, definition 2 held three fields.
TEST_F(Subscriptions, GoingBackToAnAircraftReusesItsDefinition) {
    writeProfiles(myAircraft);
    startSimulator(Transport::tcp);
    setSimVariable(server, "L:N_PED_LIGHTING_PEDESTAL", 1.0);     // 50 %
    setSimVariable(server, "LIGHT POTENTIOMETER:85", 0.3);        // 30 %
    setSimVariable(server, "L:MY_AIRCRAFT_PED_LIGHT", 2.8);       // 70 %
    int slot = plugSelectedTiller(UsbsimModel::cpt, 20);
    startMonitor(aircraftFile);
    const std::pair<const char*, int> visits[] = {
        {"L:FNX_FLT_LOADED", 50}, {"L:A32NX_IS_READY", 30}, {"L:MY_AIRCRAFT_LOADED", 70}, {"L:FNX_FLT_LOADED", 50},
        {"L:A32NX_IS_READY", 30}, {"L:MY_AIRCRAFT_LOADED", 70}, {"L:FNX_FLT_LOADED", 50}};
    for (const auto& visit : visits) {
        // A lambda may not take a structured binding with the clang the fuzz build uses.
        const char* loaded = visit.first;
        int level = visit.second;
        SCOPED_TRACE(loaded);
        load(loaded);
        ASSERT_TRUE(passUntil([&] { return fadedTo(slot, level); })) << tappedText(tap);
    }
    stopMonitor();
    std::map<uint32_t, std::vector<std::string>> made = definitions(0);
    EXPECT_EQ(made[2], std::vector<std::string>{"L:N_PED_LIGHTING_PEDESTAL"});
    EXPECT_EQ(made[3], std::vector<std::string>{"LIGHT POTENTIOMETER:85"});
    EXPECT_EQ(made[5], std::vector<std::string>{"L:MY_AIRCRAFT_PED_LIGHT"});
    size_t lightingRequests = 0;
    for (const SimRequest& r : client(0).requests) lightingRequests += r.requestId == 2 || r.requestId == 3 || r.requestId == 5;
    EXPECT_EQ(lightingRequests, std::size(visits)) << "one request for each visit";
}

}  // namespace
