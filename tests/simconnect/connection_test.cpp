// Real connections to the stand-in simulator over TCP and the pipe:
// where the client looks, what it sends, and how it survives a misbehaving
// simulator.
#include "tests/simconnect/client_helpers.h"
#include "tests/simconnect/connection_fixture.h"
#include "tests/simconnect/test_env.h"

#include "platform/clock.h"
#include "platform/notify_event.h"
#include "platform/testing_reset.h"
#include "simconnect/config.h"
#include "simconnect/io_pool.h"
#include "simconnect/wire.h"
#include "testing/clock/test_clock.h"
#include "testing/simserver/simserver.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

// ---- where the client looks ----

TEST_F(Connection, OpensTheDefaultPipeWithoutAnyConfiguration) {
    // Only the default pipe is served and no configuration is written, so a successful open shows
    // the client tries that pipe when nothing else is set up.
    SimServer* server = servePipe();
    ASSERT_EQ(open(), 0);
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(waitForSimServer(server, opened));
    // The fixture's open() with no arguments sends this application name, and the server records
    // it from the open message.
    EXPECT_EQ(simServerState(server).clients[0].applicationName, "Pedestal Lighting Monitor");

    Collected collected;
    // The first message the simulator sends back is its reply to the open message, so one
    // collected message is enough to stop.
    EXPECT_EQ(dispatchUntil(client, collected, [&] { return !collected.messages.empty(); }), 0);
    ASSERT_EQ(collected.messages.size(), 1u);
    EXPECT_EQ(collected.messages[0].size(), OPEN_REPLY_SIZE);
    // Offset 8 of every message holds its kind, and offset 0 its size.
    EXPECT_EQ(getU32(collected.messages[0].data(), 8), KIND_OPEN_REPLY);
}

TEST_F(Connection, PipeWithDotAddressAndPortOpensThatPipe) {
    // Both servers listen at once, so an open that reached the default pipe would show up as a
    // client on this server.
    SimServer* other = servePipe();  // the default pipe must not be the one used
    SimServer* named = servePipe("\\\\.\\pipe\\Stand In P");
    // Address "." and Port "Stand In P" together name the pipe \\.\pipe\Stand In P, which is the
    // one the second server listens on.
    configureCurrent("[SimConnect]\nProtocol=Pipe\nAddress=.\nPort=Stand In P\n");
    ASSERT_EQ(open(), 0);
    EXPECT_TRUE(waitForSimServer(named, opened));
    EXPECT_TRUE(simServerState(other).clients.empty());
}

// The registry gets only an IPv4 port (the IPv6 argument is empty), and it is the live server's
// port.
TEST_F(Connection, IPv4WithoutPortTakesTheRegistryPort) {
    SimServer* server = serveTcp();
    writeRegistryPorts(world, std::to_string(simServerPortIPv4(server)), "");
    // The configuration gives no Port, so a successful open can only have taken the port from the
    // registry.
    configureCurrent("[SimConnect]\nProtocol=IPv4\nAddress=127.0.0.1\n");
    ASSERT_EQ(open(), 0);
    EXPECT_TRUE(waitForSimServer(server, opened));
}

TEST_F(Connection, IPv6TcpWithConfiguredPort) {
    // Passing true makes the server listen on IPv6, which is why its port comes from
    // simServerPortIPv6.
    SimServer* server = serveTcp(true);
    configureCurrent("[SimConnect]\nProtocol=IPv6\nAddress=::1\nPort=" + std::to_string(simServerPortIPv6(server)) +
                     "\nDisableNagle=1\n");
    ASSERT_EQ(open(), 0);
    EXPECT_TRUE(waitForSimServer(server, opened));
    // DisableNagle=1 must turn on TCP_NODELAY on the client's own socket, read back here through
    // its native handle.
    EXPECT_EQ(tcpNoDelay(std::intptr_t(client->stream.socket.native_handle())), 1);
}

// The fallback order without a configuration file: pipe, "::1" on the
// registry's IPv6 port, "127.0.0.1" on the registry's IPv4 port, pipe again.
struct FallbackCase {
    const char* name;
    bool v6Port, v4Port;        // registry values present (pointing at closed ports)
    const char* listening;      // "", "v6", "v4"
    int32_t status;
    // Each failed attempt costs one destroy wait, so this count tells how far down the fallback
    // order the client went.
    int attemptsFailed;         // destroy waits of failed attempts
};

class Fallback : public Connection, public ::testing::WithParamInterface<FallbackCase> {};

TEST_P(Fallback, TriesInOrder) {
    const FallbackCase& c = GetParam();
    SimServer* server = nullptr;
    // A closed port makes its registry entry present but unreachable, so the attempt on it fails
    // instead of being skipped.
    std::string v4 = c.v4Port ? std::to_string(closedPort(false)) : "";
    std::string v6 = c.v6Port ? std::to_string(closedPort(true)) : "";
    // A listening server replaces the closed port of its own family, so that step of the order
    // succeeds.
    if (std::string(c.listening) == "v6") {
        server = serveTcp(true);
        v6 = std::to_string(simServerPortIPv6(server));
    } else if (std::string(c.listening) == "v4") {
        server = serveTcp(false);
        v4 = std::to_string(simServerPortIPv4(server));
    }
    writeRegistryPorts(world, v4, v6);
    // No configuration file is written, so open() has to walk the whole fallback order.
    EXPECT_EQ(open(), c.status);
    EXPECT_EQ(destroyWaits(), c.attemptsFailed);
    if (server) {
        EXPECT_TRUE(waitForSimServer(server, opened));
    }
    if (c.status != 0) {
        // A failed open must leave the handle null, not holding a half-built connection.
        EXPECT_EQ(client, nullptr);
    }
}

INSTANTIATE_TEST_SUITE_P(Connection, Fallback,
                         ::testing::Values(FallbackCase{"nothing_at_all", false, false, "", SC_FAIL, 2},
                                           FallbackCase{"all_four_fail", true, true, "", SC_FAIL, 4},
                                           FallbackCase{"ipv6_answers", true, true, "v6", 0, 1},
                                           FallbackCase{"ipv4_answers", true, true, "v4", 0, 2},
                                           FallbackCase{"ipv4_without_ipv6_port", false, true, "v4", 0, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Connection, RemotePipeMachineGivesUpWithoutTcp) {
    SimServer* server = serveTcp();
    writeRegistryPorts(world, std::to_string(simServerPortIPv4(server)), "");
    // A pipe on another machine is tried once and then given up on, even though the registry
    // points at a live TCP server.
    configureCurrent("[SimConnect]\nProtocol=Pipe\nAddress=othermachine\n");
    EXPECT_EQ(open(), SC_FAIL);
    EXPECT_EQ(destroyWaits(), 1);
    // The TCP server never saw a client, so no TCP fallback followed the failed pipe.
    EXPECT_TRUE(simServerState(server).clients.empty());
}

TEST_F(Connection, UnknownConfigIndexIsRefusedBeforeTrying) {
    SimServer* server = servePipe();
    configureCurrent("[SimConnect]\nProtocol=Pipe\n");
    // Index 3 needs a [SimConnect.3] section, and this configuration has only [SimConnect], so the
    // call is refused before any connection is made.
    EXPECT_EQ(open("x", 3), SC_INVALID_ARG);
    EXPECT_EQ(client, nullptr);
    EXPECT_TRUE(simServerState(server).clients.empty());

    // Once SimConnect.cfg in the documents folder holds a [SimConnect.3] section, the same index
    // opens.
    writeTextFile(world.documents + "/SimConnect.cfg", "[SimConnect.3]\nProtocol=Pipe\n");
    EXPECT_EQ(open("x", 3), 0);
    EXPECT_TRUE(waitForSimServer(server, opened));
}

TEST_F(Connection, NoFileIndexIgnoresConfiguration) {
    SimServer* server = servePipe();
    // This IPv4 setting on port 1 would fail if it were read, so reaching the default pipe proves
    // CONFIG_INDEX_NONE skips the file.
    configureCurrent("[SimConnect]\nProtocol=IPv4\nPort=1\n");
    EXPECT_EQ(open("x", CONFIG_INDEX_NONE), 0);
    EXPECT_TRUE(waitForSimServer(server, opened));
}

TEST_F(Connection, ApplicationNameOf255IsSentAnd256IsRefused) {
    SimServer* server = servePipe();
    // 255 characters is the longest name accepted, and it arrives at the simulator unchanged.
    std::string longest(255, 'n');
    ASSERT_EQ(open(longest.c_str()), 0);
    ASSERT_TRUE(waitForSimServer(server, opened));
    EXPECT_EQ(simServerState(server).clients[0].applicationName, longest);

    // The handle starts as a non-null dummy, so the test can see that the refused call writes
    // nullptr into it.
    ClientClient* second = reinterpret_cast<ClientClient*>(1);
    std::string tooLong(256, 'n');
    EXPECT_EQ(openConnection(&second, tooLong.c_str(), nullptr, 0, nullptr, 0), SC_NAME_TOO_LONG);
    EXPECT_EQ(second, nullptr);
    // The refused connection sent nothing: the simulator saw it close with
    // nothing received.
    ASSERT_TRUE(waitForSimServer(server, [](const SimServerState& s) { return s.clients.size() == 2 && s.clients[1].closed; }));
    EXPECT_FALSE(simServerState(server).clients[1].opened);
    EXPECT_TRUE(simServerState(server).clients[1].received.empty());
}

// Opening on one thread while another closes its last connection: the
// completion threads are stopped and started again without losing either.
TEST_F(Connection, OpenAndCloseOnTwoThreads) {
    SimServer* server = servePipe();
    // The cycle counts failures and returns them rather than asserting, because gtest ASSERT
    // macros cannot be used in a lambda that returns a value.
    auto cycle = [] {
        int failures = 0;
        for (int i = 0; i < 15; ++i) {
            ClientClient* own = nullptr;
            if (openConnection(&own, "cycle", nullptr, 0, nullptr, 0) != 0) {
                ++failures;
                continue;
            }
            Collected collected;
            // Waiting for the open reply before closing makes each connection fully open while the
            // other thread may be closing its own.
            if (dispatchUntil(own, collected, [&] { return !collected.messages.empty(); }) != 0) ++failures;
            closeConnection(own);
        }
        return failures;
    };
    int failuresA = 0, failuresB = 0;
    std::thread a([&] { failuresA = cycle(); });
    std::thread b([&] { failuresB = cycle(); });
    a.join();
    b.join();
    EXPECT_EQ(failuresA, 0);
    EXPECT_EQ(failuresB, 0);
    // Two threads times 15 cycles gives 30 connections, each recorded once by the simulator.
    EXPECT_EQ(simServerState(server).clients.size(), 30u);
}

TEST_F(Connection, CloseOfNoHandleFails) { EXPECT_EQ(closeConnection(nullptr), SC_FAIL); }

// ---- what the client sends, byte for byte ----

static Bytes expectedOpen(const std::string& name) {
    // The open message is 296 bytes: size at 0, the word 5 at 4, kind at 8, send id 1 at 12, then
    // the name from offset 16.
    Bytes message(296, 0);
    putU32(message.data(), 0, 296);
    putU32(message.data(), 4, 5);
    putU32(message.data(), 8, 0xF0000001u);
    putU32(message.data(), 12, 1);
    // The name field runs from 16 to 272 and is zero-padded, so a name must stay under 256 bytes
    // to leave room for its terminator.
    std::memcpy(message.data() + 16, name.data(), name.size());
    const uint8_t trailer[24] = {0, 0, 0, 0, 0x00, 0x48, 0x4B, 0x00, 11, 0, 0, 0, 0, 0, 0, 0, 0xBB, 0xF4, 0, 0, 3, 0, 0, 0};
    // The 24-byte trailer fills offsets 272 to 296 exactly and is compared as it stands.
    std::memcpy(message.data() + 272, trailer, sizeof trailer);
    return message;
}

TEST_F(Connection, MessagesArriveByteExactWithConsecutiveSendIds) {
    SimServer* server = serveTcp();
    // Setting the variable first lets the definition refer to a variable the simulator knows, so
    // no exception message comes back.
    setSimVariable(server, "L:FNX_FLT_LOADED", 0.0);
    configureCurrent("[SimConnect]\nProtocol=IPv4\nAddress=127.0.0.1\nPort=" +
                     std::to_string(simServerPortIPv4(server)) + "\n");
    ASSERT_EQ(open(), 0);
    ASSERT_EQ(addDefinitionField(client, 4, "L:FNX_FLT_LOADED", "Number", 4, 0.5f, 0xFFFFFFFFu), 0);
    ASSERT_EQ(requestObjectData(client, 4, 4, 0, 4, 1, 0, 10, 7), 0);
    // Three messages are expected: the open message (send id 1), the field definition (2) and the
    // data request (3).
    ASSERT_TRUE(waitForSimServer(server, [](const SimServerState& s) {
        return !s.clients.empty() && s.clients[0].received.size() == 3;
    }));
    const std::vector<Bytes> received = simServerState(server).clients[0].received;

    EXPECT_EQ(received[0], expectedOpen("Pedestal Lighting Monitor"));

    // The 544-byte definition message takes its arguments in call order: definition id at 16, the
    // variable name in a 256-byte field at 20, the unit in a 256-byte field at 276, then the last
    // three arguments at 532, 536 and 540.
    Bytes field(544, 0);
    putU32(field.data(), 0, 544);
    putU32(field.data(), 4, 5);
    putU32(field.data(), 8, 0xF000000Cu);
    putU32(field.data(), 12, 2);
    putU32(field.data(), 16, 4);
    std::memcpy(field.data() + 20, "L:FNX_FLT_LOADED", 16);
    std::memcpy(field.data() + 276, "Number", 6);
    putU32(field.data(), 532, 4);
    putU32(field.data(), 536, 0x3F000000u);  // 0.5f
    putU32(field.data(), 540, 0xFFFFFFFFu);
    EXPECT_EQ(received[1], field);

    Bytes request(48, 0);
    // After the four header words (size 48, 5, kind, send id 3), the eight requestObjectData
    // arguments follow in call order.
    const uint32_t words[] = {48, 5, 0xF000000Eu, 3, 4, 4, 0, 4, 1, 0, 10, 7};
    for (uint32_t i = 0; i < 12; ++i) putU32(request.data(), 4 * i, words[i]);
    EXPECT_EQ(received[2], request);
}

TEST_F(Connection, TooLongVariableNameSendsNothingAndKeepsTheSendIdCounterHonest) {
    SimServer* server = servePipe();
    ASSERT_EQ(open(), 0);
    std::string tooLong(256, 'v');
    // 256 characters is refused for the variable name and, on the next line, for the unit alike.
    EXPECT_EQ(addDefinitionField(client, 1, tooLong.c_str(), "Number", 4, 0, 0), SC_NAME_TOO_LONG);
    EXPECT_EQ(addDefinitionField(client, 1, "A", tooLong.c_str(), 4, 0, 0), SC_NAME_TOO_LONG);
    EXPECT_EQ(addDefinitionField(client, 1, nullptr, nullptr, 4, 0, 0), 0);  // missing names go as empty
    ASSERT_TRUE(waitForSimServer(server, [](const SimServerState& s) {
        return !s.clients.empty() && s.clients[0].received.size() == 2;
    }));
    // Only the open message and the accepted definition arrive, so the definition is at index 1.
    Bytes sent = simServerState(server).clients[0].received[1];
    EXPECT_EQ(sent.size(), 544u);
    // Offsets 20 and 276 start the name and unit fields, and a zero there means each null name was
    // sent as an empty string.
    EXPECT_EQ(sent[20], 0);
    EXPECT_EQ(sent[276], 0);
    // Open took 1 and each refused message used up one: a fresh id, never one reused.
    EXPECT_EQ(getU32(simServerState(server).clients[0].received[0].data(), 12), 1u);
    // The open message took id 1 and the two refused definitions took 2 and 3, so the one that was
    // sent carries 4.
    EXPECT_EQ(getU32(sent.data(), 12), 4u);
}

TEST_F(Connection, OperationsWithoutConnectionFail) {
    // With a null handle every operation returns SC_FAIL instead of touching a connection.
    EXPECT_EQ(addDefinitionField(nullptr, 1, "A", "B", 4, 0, 0), SC_FAIL);
    EXPECT_EQ(requestObjectData(nullptr, 1, 1, 0, 4, 0, 0, 0, 0), SC_FAIL);
    EXPECT_EQ(dispatchMessages(nullptr, collectMessage, nullptr), SC_FAIL);
}

// ---- data from the simulator ----

class SimulatorData : public Connection {
protected:
    SimServer* server = nullptr;

    // Each test in this fixture talks to one simulator on the default pipe with IPv4 listening
    // off; periods are 10 ms, so tests that count periods finish quickly.
    void SetUp() override {
        Connection::SetUp();
        SimServerOptions options;
        options.pipeName = defaultPipe;
        options.listenIPv4 = false;
        options.periodUnit = std::chrono::milliseconds(10);
        server = serve(options);
        ASSERT_NE(server, nullptr);
    }
};

TEST_F(SimulatorData, ReportsValuesOnChangeOnly) {
    setSimVariable(server, "L:FNX_FLT_LOADED", 1.0);
    setSimVariable(server, "L:A32NX_IS_READY", 0.0);
    ASSERT_EQ(open(), 0);
    ASSERT_EQ(addDefinitionField(client, 4, "L:FNX_FLT_LOADED", "Number", 4, 0, 0xFFFFFFFFu), 0);
    ASSERT_EQ(addDefinitionField(client, 4, "L:A32NX_IS_READY", "Bool", 4, 0, 0xFFFFFFFFu), 0);
    // The request id passed here, 4, is what comes back at OBJECT_DATA_REQUEST_ID in every data
    // message for this request.
    ASSERT_EQ(requestObjectData(client, 4, 4, 0, 4, 1, 0, 1, 0), 0);

    Collected collected;
    auto objectData = [&] {
        std::vector<Bytes> data;
        for (const Bytes& m : collected.messages)
            if (getU32(m.data(), 8) == KIND_OBJECT_DATA) data.push_back(m);
        return data;
    };
    ASSERT_EQ(dispatchUntil(client, collected, [&] { return objectData().size() == 1; }), 0);
    Bytes first = objectData()[0];
    // 56 bytes is a 40-byte head plus one 8-byte double for each of the two fields, in the order
    // they were defined.
    ASSERT_EQ(first.size(), 56u);
    EXPECT_EQ(getU32(first.data(), OBJECT_DATA_REQUEST_ID), 4u);
    EXPECT_EQ(getF64(first.data(), 40), 1.0);
    EXPECT_EQ(getF64(first.data(), 48), 0.0);

    // Unchanged values are not sent again, however many periods pass (six here).
    uint32_t periods = simServerState(server).clients[0].periodsDue;
    ASSERT_TRUE(waitForSimServer(server, [&](const SimServerState& s) { return s.clients[0].periodsDue >= periods + 6; }));
    EXPECT_EQ(simServerState(server).clients[0].objectDataSent, 1u);

    // Changing one of the two values is enough to bring a second message that carries both.
    setSimVariable(server, "L:A32NX_IS_READY", 1.0);
    ASSERT_EQ(dispatchUntil(client, collected, [&] { return objectData().size() == 2; }), 0);
    EXPECT_EQ(getF64(objectData()[1].data(), 48), 1.0);
}

TEST_F(SimulatorData, ScriptedValuesArriveInTheirTurn) {
    std::string script = world.root + "/lighting.script";
    // Each script line is seconds, value and variable, and a '#' starts a comment, also after the
    // values.
    writeTextFile(script, "# seconds value variable\n"
                          "0 0.5 L:N_PED_LIGHTING_PEDESTAL\n"
                          "3 2   L:N_PED_LIGHTING_PEDESTAL   # brighter later\n");
    std::string error;
    ASSERT_TRUE(loadSimScript(server, script, &error)) << error;
    ASSERT_EQ(open(), 0);
    ASSERT_EQ(addDefinitionField(client, 2, "L:N_PED_LIGHTING_PEDESTAL", "Number", 4, 0, 0xFFFFFFFFu), 0);
    ASSERT_EQ(requestObjectData(client, 2, 2, 0, 4, 1, 0, 0, 0), 0);
    Collected collected;
    std::vector<double> seen;
    ASSERT_EQ(dispatchUntil(client, collected, [&] {
                  // The predicate rebuilds the list from every message collected so far, so it
                  // starts empty on each call to avoid counting a message twice.
                  seen.clear();
                  for (const Bytes& m : collected.messages)
                      if (getU32(m.data(), 8) == KIND_OBJECT_DATA) seen.push_back(getF64(m.data(), OBJECT_DATA_VALUES));
                  return seen.size() == 2;
              }, std::chrono::milliseconds(20000)),  // the script's second value is 3 s away
              0);
    EXPECT_EQ(seen, (std::vector<double>{0.5, 2.0}));

    // A value that does not parse as a number makes the whole load fail, and the error text says
    // why.
    writeTextFile(script, "1 bright L:X\n");
    EXPECT_FALSE(loadSimScript(server, script, &error));
    EXPECT_NE(error.find("not a number"), std::string::npos);
}

TEST_F(SimulatorData, UnknownVariableGivesExceptionSevenForItsSendId) {
    // No setSimVariable here, so the simulator does not know this variable.
    ASSERT_EQ(open(), 0);
    ASSERT_EQ(addDefinitionField(client, 2, "L:N_PED_LIGHTING_PEDESTAL", "Number", 4, 0, 0xFFFFFFFFu), 0);
    Collected collected;
    auto exception = [&]() -> const Bytes* {
        for (const Bytes& m : collected.messages)
            if (getU32(m.data(), 8) == KIND_EXCEPTION) return &m;
        return nullptr;
    };
    ASSERT_EQ(dispatchUntil(client, collected, [&] { return exception() != nullptr; }), 0);
    EXPECT_EQ(getU32(exception()->data(), EXCEPTION_CODE), 7u);
    // The exception names the send id of the message it answers, which is the definition, since
    // the open message took id 1.
    EXPECT_EQ(getU32(exception()->data(), EXCEPTION_SEND_ID), 2u);  // after the open message
}

TEST_F(SimulatorData, EventIsSetWhenAMessageArrives) {
    NotifyEvent event;
    // The NotifyEvent given to openConnection is set when a message arrives, and here that message
    // is the open reply.
    ASSERT_EQ(openConnection(&client, "x", nullptr, 0, &event, 0), 0);
    EXPECT_TRUE(waitNotifyEvent(&event, std::chrono::milliseconds(5000)));
    Collected collected;
    EXPECT_EQ(dispatchUntil(client, collected, [&] { return !collected.messages.empty(); }), 0);
    // Closed while the event still exists; nothing touches it afterwards.
    EXPECT_EQ(closeConnection(client), 0);
    // The handle was already closed above, so the member is cleared rather than left pointing at
    // it.
    client = nullptr;
}

// ---- a misbehaving simulator ----

struct FaultCase {
    const char* name;
    SimFault fault;
    uint32_t faultValue;
    // Zero means dispatching still succeeds; nonzero is the failure code it has to end with.
    int32_t status;          // what dispatching ends with
    size_t objectDataSeen;   // intact object data messages delivered
};

class Misbehaviour : public SimulatorData, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(Misbehaviour, EndsWithTheRightCodeOrDeliversIntact) {
    const FaultCase& c = GetParam();
    ASSERT_EQ(open(), 0);
    Collected collected;
    // The open reply is drained and cleared first, so only the two injected data messages are
    // counted afterwards.
    ASSERT_EQ(dispatchUntil(client, collected, [&] { return !collected.messages.empty(); }), 0);  // the open reply
    collected.messages.clear();

    setSimFault(server, c.fault, c.faultValue);
    // The fault is set before the two messages go out, so it shapes how both of them reach the
    // client.
    sendSimMessage(server, simObjectDataMessage(2, 2, {1.5}));
    sendSimMessage(server, simObjectDataMessage(3, 3, {0.25, 0.75}));
    int32_t status = dispatchUntil(client, collected, [&] { return collected.messages.size() == c.objectDataSeen; },
                                   std::chrono::milliseconds(c.status == 0 ? 5000 : 10000));
    if (c.status != 0) {
        // Keep dispatching until the failure shows.
        for (int i = 0; i < 2000 && status == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            status = dispatchMessages(client, collectMessage, &collected);
        }
    }
    EXPECT_EQ(status, c.status);
    ASSERT_EQ(collected.messages.size(), c.objectDataSeen);
    if (c.objectDataSeen == 2) {
        // Cut or merged writes must still deliver exactly the bytes the simulator built, in the
        // order they were sent.
        EXPECT_EQ(collected.messages[0], simObjectDataMessage(2, 2, {1.5}));
        EXPECT_EQ(collected.messages[1], simObjectDataMessage(3, 3, {0.25, 0.75}));
    }
    if (c.status != 0) {
        // A broken connection refuses further requests with its code.
        EXPECT_EQ(requestObjectData(client, 1, 1, 0, 4, 0, 0, 0, 0), c.status);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Connection, Misbehaviour,
    ::testing::Values(FaultCase{"close_mid_message", SimFault::CloseMidMessage, 0, statusCode(pipeClosedStatus()), 0},
                      FaultCase{"oversize_size_word", SimFault::OversizeSizeWord, 41089, SC_ABORT, 0},
                      FaultCase{"huge_size_word", SimFault::OversizeSizeWord, 0xFFFFFFFFu, SC_ABORT, 0},
                      FaultCase{"size_word_0", SimFault::UndersizeSizeWord, 0, SC_ABORT, 0},
                      FaultCase{"size_word_3", SimFault::UndersizeSizeWord, 3, SC_ABORT, 0},
                      FaultCase{"one_byte_at_a_time", SimFault::OneByteAtATime, 0, 0, 2},
                      FaultCase{"two_in_one_write", SimFault::TwoMessagesInOneWrite, 0, 0, 2},
                      FaultCase{"split_in_three", SimFault::SplitInThree, 0, 0, 2}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SimulatorData, SilentSimulatorLeavesTheConnectionUsable) {
    setSimVariable(server, "L:X", 3.0);
    ASSERT_EQ(open(), 0);
    Collected collected;
    ASSERT_EQ(dispatchUntil(client, collected, [&] { return !collected.messages.empty(); }), 0);
    ASSERT_EQ(addDefinitionField(client, 1, "L:X", "Number", 4, 0, 0), 0);
    setSimFault(server, SimFault::StopAnswering);
    // While it is silent, requests are taken and dispatching finds nothing.
    EXPECT_EQ(requestObjectData(client, 1, 1, 0, 4, 0, 0, 0, 0), 0);
    EXPECT_EQ(dispatchMessages(client, collectMessage, &collected), 0);
    // Only the open reply collected before the fault is there.
    EXPECT_EQ(collected.messages.size(), 1u);
    // Once it answers again, the request made meanwhile is served.
    setSimFault(server, SimFault::None);
    auto objectData = [&] {
        for (const Bytes& m : collected.messages)
            if (getU32(m.data(), 8) == KIND_OBJECT_DATA && getU32(m.data(), OBJECT_DATA_REQUEST_ID) == 1) return true;
        return false;
    };
    // The request made during the silence carried request id 1, so a data message with that id
    // shows it was kept and served later.
    ASSERT_EQ(dispatchUntil(client, collected, objectData), 0);
}

TEST_F(SimulatorData, QueuedWritesLeaveInOrderOnceTheSimulatorReadsAgain) {
    setSimVariable(server, "L:X", 1.0);
    ASSERT_EQ(open(), 0);
    ASSERT_TRUE(waitForSimServer(server, opened));
    setSimFault(server, SimFault::StopAnswering);
    // 2000 definitions of 544 bytes each is 1,088,000 bytes.
    constexpr uint32_t count = 2000;  // about 1 MB: more than the socket buffers hold
    for (uint32_t i = 0; i < count; ++i) ASSERT_EQ(addDefinitionField(client, i, "L:X", "Number", 4, 0, i), 0);
    uint32_t queued;
    {
        // sendCount is read under sendQueueLock, the same lock that guards the queue.
        std::lock_guard lock(client->sendQueueLock);
        queued = client->sendCount;
    }
    EXPECT_GT(queued, 0u);  // the rest waits in the client, not lost

    setSimFault(server, SimFault::None);
    // The simulator must end up with all count + 1 messages, the open message included, within 20
    // s.
    ASSERT_TRUE(waitForSimServer(
        server, [](const SimServerState& s) { return s.clients[0].received.size() == count + 1; },
        std::chrono::milliseconds(20000)));
    std::vector<Bytes> received = simServerState(server).clients[0].received;
    for (uint32_t i = 0; i < count; ++i) {
        // The open message took id 1, so definition i must carry send id i + 2; together with its
        // definition id this checks that nothing is reordered or lost.
        ASSERT_EQ(getU32(received[i + 1].data(), 12), i + 2) << i;
        ASSERT_EQ(getU32(received[i + 1].data(), ADD_FIELD_DEFINITION), i) << i;
    }
}

TEST_F(SimulatorData, SimulatorGoingAwayEndsTheStream) {
    ASSERT_EQ(open(), 0);
    ASSERT_TRUE(waitForSimServer(server, opened));
    dropSimClients(server);
    Collected collected;
    // The predicate never becomes true, so the call returns only when the stream ends, with the
    // end's status.
    int32_t status = dispatchUntil(client, collected, [] { return false; });
    EXPECT_EQ(uint32_t(status), pipeClosedStatus());
    // Seen as a signed 32-bit value, the failure code is negative, which is how callers tell it
    // from success.
    EXPECT_LT(status, 0);
}

TEST_F(Connection, SimulatorGoingAwayEndsTheTcpStream) {
    SimServer* server = serveTcp();
    configureCurrent("[SimConnect]\nProtocol=IPv4\nAddress=127.0.0.1\nPort=" + std::to_string(simServerPortIPv4(server)) +
                     "\n");
    ASSERT_EQ(open(), 0);
    ASSERT_TRUE(waitForSimServer(server, opened));
    dropSimClients(server);
    Collected collected;
    int32_t status = dispatchUntil(client, collected, [] { return false; });
    // Over TCP the simulator going away shows as this code rather than the pipe's closed status.
    EXPECT_EQ(uint32_t(status), 0xC000013Eu);  // a read of 0 bytes
}

// MaxReceiveSize decides whether a 50000-byte message is taken.
struct SizeCase {
    const char* name;
    const char* maxReceiveSize;
    int32_t status;
};

class ReceiveLimit : public SimulatorData, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(ReceiveLimit, LargeMessage) {
    // MaxReceiveSize is the only setting written, so the pipe stays the default one.
    configureCurrent(std::string("[SimConnect]\nMaxReceiveSize=") + GetParam().maxReceiveSize + "\n");
    ASSERT_EQ(open(), 0);
    Collected collected;
    ASSERT_EQ(dispatchUntil(client, collected, [&] { return !collected.messages.empty(); }), 0);
    collected.messages.clear();
    // 6245 doubles at 8 bytes is 49960 bytes, and with the 40-byte head that makes 50000.
    Bytes large = simObjectDataMessage(9, 9, std::vector<double>(6245, 0.5));  // 50000 bytes
    ASSERT_EQ(large.size(), 50000u);
    sendSimMessage(server, large);
    // With the limit too low this wait never sees a message and ends with the abort code instead.
    int32_t status = dispatchUntil(client, collected, [&] { return !collected.messages.empty(); });
    EXPECT_EQ(status, GetParam().status);
    if (GetParam().status == 0) {
        ASSERT_EQ(collected.messages.size(), 1u);
        EXPECT_EQ(collected.messages[0], large);
    }
}

INSTANTIATE_TEST_SUITE_P(Connection, ReceiveLimit,
                         ::testing::Values(SizeCase{"default", "1000", SC_ABORT}, SizeCase{"raised", "65536", 0}),
                         [](const auto& info) { return std::string(info.param.name); });
