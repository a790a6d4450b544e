// A simulator that cannot be reached while the program closes: every wait of
// the connection attempts ends soon after the stop, whatever it waits in.
// Each case first shows the client waiting (by an event, not a sleep), then
// stops it; a return that does not come fails the test.
#include "tests/simconnect/connection_fixture.h"

#include "simconnect/connection.h"
#include "testing/clock/test_clock.h"
#include "testing/network/silent_name_server.h"
#include "testing/network/unanswered_host.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <thread>

namespace {

using namespace std::chrono_literals;

using StopConnecting = Connection;

TEST_F(StopConnecting, ATcpConnectThatIsNeverAnsweredEndsAtTheStop) {
    UnansweredHost simulatorPc;
    ASSERT_TRUE(simulatorPc.start()) << std::strerror(errno);
    // The pipe the IPv4 attempt would fall back to: a stopped open must not try it.
    SimServer* pipe = servePipe();
    configureCurrent("[SimConnect]\nProtocol=IPv4\nAddress=127.0.0.1\nPort=" + std::to_string(simulatorPc.port) + "\n");

    StoppableOpen open;
    open.start();
    ASSERT_TRUE(eventually([&] { return connectsWaitingFor(simulatorPc.port) == 1 || open.returned(); }))
        << "the client never sent its connect";
    ASSERT_FALSE(open.returned()) << "the connect did not wait: the listener's queue was not full";

    std::chrono::milliseconds took{};
    ASSERT_TRUE(open.stopAndWait(&took)) << "the open did not end at the stop";
    EXPECT_EQ(open.result.get(), SC_FAIL);
    EXPECT_EQ(open.shared->client, nullptr);
    EXPECT_TRUE(simServerState(pipe).clients.empty()) << "a stopped open went on to the next attempt";
    RecordProperty("stop_to_return_ms", int(took.count()));
    std::printf("TCP connect: returned %lld ms after the stop\n", static_cast<long long>(took.count()));
}

TEST_F(StopConnecting, AStopBeforeTheFirstAttemptTriesNothing) {
    SimServer* pipe = servePipe();
    StoppableOpen open;
    open.shared->stop.store(true);
    open.start();
    ASSERT_EQ(open.result.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(open.result.get(), SC_FAIL);
    EXPECT_TRUE(simServerState(pipe).clients.empty());
}

// A name whose lookup is never answered: the name server the system asks is
// a silent socket of the test's own (testing/network/silent_name_server.h).
// It runs in a child process, which alone can enter new namespaces.

// In the child: the open, its lookup asking the silent name server, and the
// stop. The exit code says how far it got: 0 the open ended at the stop.
int lookUpInSilentWorld(const std::string& resolverFile) {
    if (!enterSilentNameServerWorld(resolverFile)) return 2;
    int server = bindSilentNameServer();
    if (server < 0) return 3;
    StoppableOpen open;
    open.start();
    pollfd query{server, POLLIN, 0};
    if (poll(&query, 1, 10000) != 1) return 4;  // the lookup never asked
    if (open.returned()) return 5;
    std::chrono::milliseconds took{};
    if (!open.stopAndWait(&took)) return 6;
    std::fprintf(stderr, "name lookup: returned %lld ms after the stop\n", static_cast<long long>(took.count()));
    return open.result.get() == SC_FAIL ? 0 : 7;
}

TEST_F(StopConnecting, ANameLookupThatIsNeverAnsweredEndsAtTheStop) {
    std::string resolverFile = world.root + "/resolv.conf";
    if (!silentNameServerWorldAvailable(resolverFile)) GTEST_SKIP() << NO_SILENT_NAME_SERVER_WORLD;

    configureCurrent("[SimConnect]\nProtocol=IPv4\nAddress=simulator-pc.example\nPort=500\n");
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(_exit(lookUpInSilentWorld(resolverFile)), ::testing::ExitedWithCode(0),
                "returned [0-9]+ ms after the stop");
}

}  // namespace
