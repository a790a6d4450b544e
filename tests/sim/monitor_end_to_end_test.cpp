// The monitor thread against the stand-in simulator (TCP and the pipe's
// socket), the bridge against the virtual bus, all on the virtual clock: the
// test thread plays the UI thread, one frame per 100 ms monitor pass.
#include "tests/sim/monitor_fixture.h"

#include "simconnect/connection.h"
#include "simconnect/wire.h"

#include <atomic>
#include <thread>

using namespace std::chrono_literals;

namespace {

class MonitorOverTransport : public MonitorEndToEnd, public ::testing::WithParamInterface<Transport> {};


TEST_P(MonitorOverTransport, FollowsTheFenixLightingThenTheFbw) {
    startSimulator(GetParam());
    setSimVariable(server, "L:FNX_FLT_LOADED", 1);
    setSimVariable(server, "L:A32NX_IS_READY", 0);
    setSimVariable(server, "L:N_PED_LIGHTING_PEDESTAL", 1.2);
    int slot = plugSelectedTiller(UsbsimModel::cpt, 20);
    startMonitor();
    ASSERT_TRUE(passUntil([&] { return usbsimBacklight(slot) == 60 && !fadeActive; }));
    EXPECT_EQ(sentLevels(slot).front(), 21);
    EXPECT_EQ(sentLevels(slot).size(), 40u) << "one step a frame from 20 to 60";

    // The FBW gets ready first, so that no report shows neither aircraft.
    setSimVariable(server, "LIGHT POTENTIOMETER:85", 0.35);
    setSimVariable(server, "L:A32NX_IS_READY", 1);
    setSimVariable(server, "L:FNX_FLT_LOADED", 0);
    ASSERT_TRUE(passUntil([&] { return usbsimBacklight(slot) == 35 && !fadeActive; }));
    EXPECT_EQ(detectedAircraft.load(), aircraftFbwA32nx);
    std::string log = stopMonitor();

    SimClientRecord record = client(0);
    EXPECT_EQ(record.applicationName, "Pedestal Lighting Monitor");
    std::vector<std::tuple<uint32_t, std::string, std::string, uint32_t>> fields;
    for (const auto& [definition, field] : record.fields) fields.push_back({definition, field.variable, field.unit, field.dataType});
    EXPECT_EQ(fields, (std::vector<std::tuple<uint32_t, std::string, std::string, uint32_t>>{
                          {4, "L:FNX_FLT_LOADED", "Number", 4},
                          {4, "L:A32NX_IS_READY", "Bool", 4},
                          {2, "L:N_PED_LIGHTING_PEDESTAL", "Number", 4},
                          {3, "LIGHT POTENTIOMETER:85", "Number", 4}}));
    ASSERT_EQ(record.requests.size(), 3u);
    EXPECT_TRUE(sameRequest(record.requests[0], {4, 4, 0, 4, 1, 0, 10, 0})) << "aircraft check every 10 s, changes only";
    EXPECT_TRUE(sameRequest(record.requests[1], {2, 2, 0, 4, 1, 0, 0, 0}));
    EXPECT_TRUE(sameRequest(record.requests[2], {3, 3, 0, 4, 1, 0, 0, 0}));

    EXPECT_TRUE(appearInOrder(log, {"Successfully connected to SimConnect!\n",
                                    "Setting up periodic aircraft detection...\n",
                                    "Periodic aircraft check activated (every 10 seconds)\n",
                                    "\n--- Aircraft Check ---\nFenix FNX_FLT_LOADED: 1.0\nFBW A32NX_IS_READY: 0.0\n"
                                    "Detected: Fenix A320\n"
                                    "Setting up Fenix A320 lighting system...\n"
                                    "Fenix lighting system activated!\n",
                                    "Fenix Lighting: 1.20\n",
                                    "Detected: FBW A32NX\n"
                                    "Aircraft changed from Fenix A320 to FBW A32NX\n"
                                    "Stopping current lighting system...\n"
                                    "Setting up FBW A32NX lighting system...\n"
                                    "FBW lighting system activated!\n",
                                    "FBW Lighting: 0.35\n"}));
    std::string beforeChange = log.substr(0, log.find("Aircraft changed"));
    EXPECT_EQ(beforeChange.find("unchanged"), std::string::npos) << "the first report has no change line";
    EXPECT_EQ(log.find("Failed"), std::string::npos) << log;
}

TEST_P(MonitorOverTransport, ADroppedConnectionIsOpenedAgainAndSubscribesTheLightingAgain) {
    startSimulator(GetParam());
    setSimVariable(server, "L:FNX_FLT_LOADED", 1);
    setSimVariable(server, "L:A32NX_IS_READY", 0);
    setSimVariable(server, "L:N_PED_LIGHTING_PEDESTAL", 1.0);
    startMonitor();
    ASSERT_TRUE(passUntil([&] { return simLightingValue.load() == 1.0; }, false));

    dropSimClients(server);
    ASSERT_TRUE(passUntil([&] { return clientCount() == 2 && client(1).objectDataSent >= 1; }, false));
    // Only a lighting subscription on the new connection reports the new level.
    setSimVariable(server, "L:N_PED_LIGHTING_PEDESTAL", 1.8);
    ASSERT_TRUE(passUntil([&] { return simLightingValue.load() == 1.8; }, false));
    EXPECT_TRUE(simConnected.load());
    // The new lighting request reaches the simulator.
    EXPECT_TRUE(passUntil([&] { return client(1).requests.size() >= 2; }, false));
    std::string log = stopMonitor();

    EXPECT_TRUE(appearInOrder(log, {"Fenix lighting system activated!\n", "SimConnect dispatch failed. Error: 0x",
                                    "Successfully connected to SimConnect!\n",
                                    "Detected: Fenix A320\nSetting up Fenix A320 lighting system...\n",
                                    "Fenix lighting system activated!\n", "Fenix Lighting: 1.80\n"}));
    EXPECT_EQ(log.find("unchanged"), std::string::npos) << "the new connection starts its aircraft check afresh";
    EXPECT_EQ(detectedAircraft.load(), aircraftFenixA320);
    // The subscriptions ended with the old connection: the new one has the lighting's again.
    SimClientRecord second = client(1);
    ASSERT_EQ(second.fields.size(), 3u);
    EXPECT_EQ(second.fields[1].first, 4u);
    EXPECT_EQ(second.fields[2].first, 2u);
    ASSERT_EQ(second.requests.size(), 2u);
    EXPECT_EQ(second.requests[0].requestId, 4u);
    EXPECT_EQ(second.requests[1].requestId, 2u);
}

TEST_P(MonitorOverTransport, WithFsDataOffAReportWaitsUntilItIsTicked) {
    startSimulator(GetParam());
    setSimVariable(server, "L:FNX_FLT_LOADED", 1);
    setSimVariable(server, "L:A32NX_IS_READY", 0);
    setSimVariable(server, "L:N_PED_LIGHTING_PEDESTAL", 0.8);
    int slot = plugSelectedTiller(UsbsimModel::fo, 10);
    startMonitor();
    ASSERT_TRUE(passUntil([&] { return simLightingUpdated.load(); }, false));
    for (int i = 0; i < 5; ++i) applySimLightingToBacklight(selectedDevice(), false);
    EXPECT_TRUE(sentLevels(slot).empty());
    ASSERT_TRUE(passUntil([&] { return usbsimBacklight(slot) == 40 && !fadeActive; }, true));
    EXPECT_EQ(sentLevels(slot).size(), 30u);
    stopMonitor();
}

INSTANTIATE_TEST_SUITE_P(Transports, MonitorOverTransport, ::testing::Values(Transport::tcp, Transport::pipe),
                         [](const auto& info) { return info.param == Transport::tcp ? "Tcp" : "Pipe"; });

struct FaultCase {
    SimFault fault;
    bool breaksTheConnection;
};

class MonitorUnderFault : public MonitorEndToEnd, public ::testing::WithParamInterface<FaultCase> {};

// Whatever the simulator does to the stream, the monitor either reads it or
// drops the connection and opens a new one, and the next report gets through.
TEST_P(MonitorUnderFault, SurvivesTheSimulatorsMisbehaviour) {
    startSimulator(Transport::tcp);
    setSimVariable(server, "L:FNX_FLT_LOADED", 1);
    setSimVariable(server, "L:A32NX_IS_READY", 0);
    setSimVariable(server, "L:N_PED_LIGHTING_PEDESTAL", 0.1);
    startMonitor();
    ASSERT_TRUE(passUntil([&] { return simLightingValue.load() == 0.1; }));

    setSimFault(server, GetParam().fault);
    sendSimMessage(server, simObjectDataMessage(2, 2, {0.3}));
    sendSimMessage(server, simObjectDataMessage(2, 2, {0.4}));  // lets a held message go
    if (GetParam().breaksTheConnection) {
        // The new connection has the aircraft check and the lighting subscribed again.
        ASSERT_TRUE(passUntil([&] { return clientCount() == 2 && client(1).requests.size() == 2 && simConnected.load(); }));
        setSimVariable(server, "L:N_PED_LIGHTING_PEDESTAL", 0.7);
        ASSERT_TRUE(passUntil([&] { return simLightingValue.load() == 0.7; }));
        EXPECT_TRUE(logged("SimConnect dispatch failed. Error: 0x"));
    } else {
        ASSERT_TRUE(passUntil([&] { return simLightingValue.load() == 0.4; }));
        EXPECT_TRUE(appearInOrder(tappedText(tap), {"Fenix Lighting: 0.30\n", "Fenix Lighting: 0.40\n"}));
        EXPECT_EQ(clientCount(), 1u);
    }
    setSimFault(server, SimFault::None);
    stopMonitor();
}

// The simulator drops the connection after each byte of its first messages
// in turn (the open reply, the aircraft report, the first lighting report).
// Every time the monitor notices, connects again once the simulator behaves,
// and the lighting gets through.
TEST_F(MonitorEndToEnd, ADropAtEachByteOfTheFirstMessagesEndsInAReconnection) {
    const size_t firstBytes = simOpenReplyMessage(0).size() + simObjectDataMessage(4, 4, {1, 0}).size() +
                              simObjectDataMessage(2, 2, {0.1}).size();
    for (size_t offset = 0; offset <= firstBytes; ++offset) {
        SCOPED_TRACE("dropped after byte " + std::to_string(offset));
        if (offset > 0) {
            TearDown();
            SetUp();
        }
        startSimulator(Transport::tcp);
        setSimVariable(server, "L:FNX_FLT_LOADED", 1);
        setSimVariable(server, "L:A32NX_IS_READY", 0);
        setSimVariable(server, "L:N_PED_LIGHTING_PEDESTAL", 0.1);
        setSimFault(server, SimFault::CloseAfterBytes, uint32_t(offset));
        startMonitor();
        ASSERT_TRUE(passUntil([&] { return clientCount() >= 1 && client(0).closed; }));
        setSimFault(server, SimFault::None);
        ASSERT_TRUE(passUntil([&] { return clientCount() >= 2 && simConnected.load() && simLightingValue.load() == 0.1; }));
        EXPECT_FALSE(client(clientCount() - 1).closed);
        stopMonitor();
    }
}

INSTANTIATE_TEST_SUITE_P(Faults, MonitorUnderFault,
                         ::testing::Values(FaultCase{SimFault::CloseMidMessage, true},
                                           FaultCase{SimFault::OversizeSizeWord, true},
                                           FaultCase{SimFault::UndersizeSizeWord, true},
                                           FaultCase{SimFault::TwoMessagesInOneWrite, false},
                                           FaultCase{SimFault::SplitInThree, false},
                                           FaultCase{SimFault::OneByteAtATime, false}));

TEST_F(MonitorEndToEnd, ASimulatorThatStopsAnsweringDoesNotHoldUpTheExit) {
    startSimulator(Transport::tcp);
    setSimVariable(server, "L:FNX_FLT_LOADED", 1);
    startMonitor();
    ASSERT_TRUE(passUntil([&] { return detectedAircraft.load() == aircraftFenixA320; }));
    setSimFault(server, SimFault::StopAnswering);
    setSimVariable(server, "L:FNX_FLT_LOADED", 0);
    SteadyTime from = clockNow();
    ASSERT_TRUE(passUntil([&] { return clockNow() - from >= std::chrono::seconds(3); }));
    EXPECT_TRUE(simConnected.load());
    EXPECT_EQ(detectedAircraft.load(), aircraftFenixA320);
    stopMonitor();
    // As the shutdown does it: the connection is closed after the monitor stopped.
    withVirtualTimeMoving([] {
        closeConnection(simConnection);
        simConnection = nullptr;
    });
    setSimFault(server, SimFault::None);
}

TEST_F(MonitorEndToEnd, ExceptionsAreLoggedAndCode7Explained) {
    startSimulator(Transport::tcp);
    setSimVariable(server, "L:FNX_FLT_LOADED", 1);  // L:A32NX_IS_READY stays unknown: code 7
    startMonitor();
    ASSERT_TRUE(passUntil([&] { return client(0).exceptionsSent >= 1 && detectedAircraft.load() == aircraftFenixA320; }));
    sendSimMessage(server, simExceptionMessage(3, 77, 0));
    sendSimMessage(server, simObjectDataMessage(3, 3, {0.5}));  // a marker behind it, not the Fenix's value
    ASSERT_TRUE(passUntil([&] { return logged("FBW Lighting: 0.50\n"); }));
    std::string log = stopMonitor();

    uint32_t sendId = 0;  // of the add-field message for the unknown variable
    for (const auto& message : client(0).received)
        if (getU32(message.data(), 4 + 4) == TYPE_ADD_DEFINITION_FIELD &&
            std::string(reinterpret_cast<const char*>(message.data()) + ADD_FIELD_VARIABLE) == "L:A32NX_IS_READY")
            sendId = getU32(message.data(), 12);
    ASSERT_NE(sendId, 0u);
    EXPECT_TRUE(appearInOrder(log, {"SimConnect Exception: 7 (Request ID: " + std::to_string(sendId) + ")\n"
                                    "Some variables not recognized - this is normal for unsupported aircraft\n",
                                    "SimConnect Exception: 3 (Request ID: 77)\nFBW Lighting: 0.50\n"}));
}

const char* const retryLine = "SimConnect connection failed, retrying in 5 seconds...\n";

TEST_F(MonitorEndToEnd, WithoutTheSimulatorItRetriesEveryFiveSeconds) {
    startMonitor();
    ASSERT_TRUE(passUntil([&] { return logged(retryLine); }));
    // The wait began at most one pass before the line was seen.
    SteadyTime seenAt = clockNow();
    startSimulator(Transport::pipe);
    ASSERT_TRUE(runVirtualClockFor(4800ms, 100ms, 1));
    EXPECT_FALSE(simConnected.load()) << "tried again before 5 s";
    ASSERT_TRUE(passUntil([&] { return simConnected.load(); }));
    EXPECT_GE(clockNow() - seenAt, 4900ms);
    EXPECT_LE(clockNow() - seenAt, 5100ms);
    std::string log = stopMonitor();
    EXPECT_EQ(log.substr(0, log.find("Successfully")),
              "Failed to connect to SimConnect. Error: 0x80004005\n"
              "SimConnect connection failed, retrying in 5 seconds...\n");
}

TEST_F(MonitorEndToEnd, StoppingDoesNotWaitForTheRetry) {
    startMonitor();
    ASSERT_TRUE(passUntil([&] { return logged(retryLine); }));
    ASSERT_TRUE(waitForVirtualClockSleepers(1));
    SteadyTime stopAt = clockNow();
    requestPedestalLightingMonitorStop();
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        stopPedestalLightingMonitor();
        stopped.store(true);
    });
    // Each step waits for the monitor to be asleep again, so the time counted is
    // exact; the last step finds it gone, which the bound below checks.
    while (!stopped.load() && clockNow() - stopAt < 6s) (void)runVirtualClockFor(10ms, 10ms, 1);
    stopper.join();
    untapStdout(tap);
    EXPECT_LE(clockNow() - stopAt, 100ms) << "more than one slice of the wait";
}

// The simulator found with no configuration at all, through the port it
// leaves in the registry of a Wine or Proton prefix.
class MonitorThroughRegistry : public MonitorEndToEnd, public ::testing::WithParamInterface<const char*> {};

TEST_P(MonitorThroughRegistry, FindsTheSimulatorByItsRegistryPort) {
    startSimulator(Transport::tcp);
    std::remove((world.current + "/SimConnect.cfg").c_str());
    writeTextFile(world.home + "/" + GetParam(),
                  "WINE REGISTRY Version 2\n;; All keys relative to \\\\User\\\\S-1-5-21-0-0-0-1000\n\n"
                  "[Software\\\\Microsoft\\\\Microsoft Games\\\\KittyHawk] 1700000000\n"
                  "\"SimConnect_Port_IPv4\"=\"" + std::to_string(simServerPortIPv4(server)) + "\"\n");
    setSimVariable(server, "L:FNX_FLT_LOADED", 0);
    setSimVariable(server, "L:A32NX_IS_READY", 1);
    setSimVariable(server, "LIGHT POTENTIOMETER:85", 0.6);
    int slot = plugSelectedTiller(UsbsimModel::cpt, 55);
    startMonitor();
    ASSERT_TRUE(passUntil([&] { return usbsimBacklight(slot) == 60 && !fadeActive; }));
    std::string log = stopMonitor();
    EXPECT_EQ(client(0).applicationName, "Pedestal Lighting Monitor");
    EXPECT_TRUE(appearInOrder(log, {"Detected: FBW A32NX\n", "FBW lighting system activated!\n", "FBW Lighting: 0.60\n"}));
}

INSTANTIATE_TEST_SUITE_P(Prefixes, MonitorThroughRegistry,
                         ::testing::Values(".wine/user.reg", ".local/share/Steam/steamapps/compatdata/1250410/pfx/user.reg"),
                         [](const auto& info) { return info.index == 0 ? "Wine" : "Proton"; });

}  // namespace
