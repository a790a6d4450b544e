#pragma once
// The fixture of the connection tests: a private world, the skipping clock,
// stand-in simulators started on demand and everything checked closed after.
#include "tests/simconnect/client_helpers.h"
#include "tests/simconnect/test_env.h"

#include "platform/testing_reset.h"
#include "simconnect/io_pool.h"
#include "testing/simserver/simserver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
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

// openConnection on a thread of its own, with a stop to set. The thread is
// detached: a test whose open never returns fails rather than hangs.
struct StoppableOpen {
    struct Shared {
        std::atomic<bool> stop{false};
        std::promise<int32_t> result;
        ClientClient* client = nullptr;
    };
    std::shared_ptr<Shared> shared = std::make_shared<Shared>();
    std::future<int32_t> result = shared->result.get_future();

    void start() {
        std::thread([shared = shared] {
            int32_t status = openConnection(&shared->client, "Pedestal Lighting Monitor", nullptr, 0, nullptr, 0,
                                            &shared->stop);
            shared->result.set_value(status);
        }).detach();
    }
    bool returned() { return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }
    // Sets the stop and waits for the open to return; false when it does not
    // within `limit`. *took: from the stop to the return.
    bool stopAndWait(std::chrono::milliseconds* took, std::chrono::seconds limit = std::chrono::seconds(10)) {
        auto stopped = std::chrono::steady_clock::now();
        shared->stop.store(true);
        if (result.wait_for(limit) != std::future_status::ready) return false;
        *took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stopped);
        return true;
    }
};
