#pragma once
// The fixture of the connection tests: a private world, the skipping clock,
// stand-in simulators started on demand and everything checked closed after.
#include "tests/simconnect/client_helpers.h"
#include "tests/simconnect/test_env.h"

#include "platform/testing_reset.h"
#include "simconnect/io_pool.h"
#include "testing/simserver/simserver.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

inline const char defaultPipe[] = "\\\\.\\pipe\\Microsoft Flight Simulator\\SimConnect";

class Connection : public ::testing::Test {
protected:
    TestWorld world;
    std::vector<SimServer*> servers;
    ClientClient* client = nullptr;

    void SetUp() override {
        world = enterTestWorld();
        useSkippingClock();
    }

    void TearDown() override {
        if (client) {
            EXPECT_EQ(closeConnection(client), 0);
        }
        for (SimServer* server : servers) stopSimServer(server);
        EXPECT_TRUE(waitForNoTransports());
        stopIoPoolWhenIdle();
        EXPECT_FALSE(ioPoolRunning());
        EXPECT_EQ(liveConnectionCount.load(), 0);
        resetPlatformForTests();
        leaveTestWorld(world);
    }

    SimServer* serve(SimServerOptions options) {
        std::string error;
        SimServer* server = startSimServer(options, &error);
        EXPECT_NE(server, nullptr) << error;
        if (server) servers.push_back(server);
        return server;
    }

    SimServer* servePipe(const std::string& pipeName = defaultPipe) {
        SimServerOptions options;
        options.listenIPv4 = false;
        options.pipeName = pipeName;
        return serve(options);
    }

    SimServer* serveTcp(bool ipv6 = false) {
        SimServerOptions options;
        options.listenIPv4 = !ipv6;
        options.listenIPv6 = ipv6;
        return serve(options);
    }

    void configureCurrent(const std::string& text) { writeTextFile(world.current + "/SimConnect.cfg", text); }

    int32_t open(const char* name = "Pedestal Lighting Monitor", uint32_t configIndex = 0) {
        return openConnection(&client, name, nullptr, 0, nullptr, configIndex);
    }
};

inline bool opened(const SimServerState& state) { return !state.clients.empty() && state.clients.back().opened; }

