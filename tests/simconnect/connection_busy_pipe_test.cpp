// A pipe whose every slot is taken: the client waits for a free one. The
// stand-in's Unix socket has a backlog to fill; its Windows pipe makes a new
// instance for each client, so it is never busy there.
#include "tests/simconnect/connection_fixture.h"

#include "platform/clock.h"
#include "testing/clock/test_clock.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>

// Fills the listener's backlog of a silent pipe server; returns the sockets.
static std::vector<int> fillBacklog(const std::string& path) {
    std::vector<int> fillers;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    for (int i = 0; i < 16; ++i) {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            close(fd);
            break;
        }
        fillers.push_back(fd);
    }
    return fillers;
}

// A pipe server that stops answering, with no spare room in its backlog.
static SimServerOptions busyPipeOptions() {
    SimServerOptions options;
    options.listenIPv4 = false;
    options.pipeName = defaultPipe;
    options.pipeBacklog = 0;
    return options;
}

TEST_F(Connection, BusyPipeIsWaitedForThenGivenUp) {
    SimServer* server = serve(busyPipeOptions());
    setSimFault(server, SimFault::StopAnswering);
    std::vector<int> fillers = fillBacklog(simServerPipePath(server));
    ASSERT_FALSE(fillers.empty());

    SteadyTime before = clockNow();
    EXPECT_EQ(open(), SC_FAIL);
    // Both pipe attempts waited their 5 s for a free instance.
    EXPECT_GE(clockNow() - before, std::chrono::seconds(10));
    for (int fd : fillers) close(fd);
}

TEST_F(Connection, BusyPipeIsTakenOnceAnInstanceIsFree) {
    SimServer* server = serve(busyPipeOptions());
    setSimFault(server, SimFault::StopAnswering);
    std::vector<int> fillers = fillBacklog(simServerPipePath(server));
    ASSERT_FALSE(fillers.empty());

    useScaledClock(20);  // the 5 s wait takes 250 ms
    std::thread resume([server] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        setSimFault(server, SimFault::None);
    });
    EXPECT_EQ(open(), 0);
    resume.join();
    EXPECT_TRUE(waitForSimServer(server, [](const SimServerState& s) {
        for (const SimClientRecord& client : s.clients)
            if (client.opened) return true;
        return false;
    }));
    for (int fd : fillers) close(fd);
}


// The wait for a free instance ends at the stop of the caller (the lighting
// monitor at exit), not after its 5 s.
TEST_F(Connection, TheWaitForABusyPipeEndsAtTheStop) {
    SimServer* server = serve(busyPipeOptions());
    setSimFault(server, SimFault::StopAnswering);
    std::vector<int> fillers = fillBacklog(simServerPipePath(server));
    ASSERT_FALSE(fillers.empty());

    useVirtualClock();
    StoppableOpen open;
    open.start();
    // Asleep in the clock: the busy wait has begun, and without a stop it
    // would end only when the clock moved on 5 s.
    ASSERT_TRUE(waitForVirtualClockSleepers(1, std::chrono::seconds(10))) << "the client did not wait for the busy pipe";
    open.shared->stop.store(true);
    ASSERT_TRUE(advanceVirtualClockAndSettle(std::chrono::milliseconds(10)));
    std::chrono::milliseconds took{};
    ASSERT_TRUE(open.stopAndWait(&took)) << "the busy wait went on after the stop";
    EXPECT_EQ(open.result.get(), SC_FAIL);
    EXPECT_EQ(virtualClockSleepers(), 0);
    for (int fd : fillers) close(fd);
}
