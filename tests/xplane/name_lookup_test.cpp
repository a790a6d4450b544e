// A computer named in "X-Plane.ini" whose name server never answers: the
// lookup ends at the stop. The name server is a silent socket of the test's
// own, in namespaces of a child process (testing/network/silent_name_server.h);
// nothing leaves the machine.
#include "xplane/name_lookup.h"

#include "testing/files/scratch_files.h"
#include "testing/network/silent_name_server.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <string>

namespace {

using namespace std::chrono_literals;

const char* const simulatorPc = "simulator-pc.example";

// In the child: the exit code says how far it got; 0 when the lookup ended at the stop.
int lookUpWhileTheNameServerIsSilent(const std::string& resolverFile) {
    if (!enterSilentNameServerWorld(resolverFile)) return 2;
    int server = bindSilentNameServer();
    if (server < 0) return 3;
    std::atomic<bool> stop{false};
    auto lookup = std::async(std::launch::async, [&] {
        uint32_t ipv4 = 0;
        std::string error = "not set";
        bool found = lookUpIPv4(simulatorPc, &stop, &ipv4, &error);
        return !found && error.empty();
    });
    pollfd query{server, POLLIN, 0};
    if (poll(&query, 1, 10000) != 1) return 4;  // the lookup never asked
    if (lookup.wait_for(0ms) == std::future_status::ready) return 5;
    auto stoppedAt = std::chrono::steady_clock::now();
    stop.store(true);
    if (lookup.wait_for(5s) != std::future_status::ready) return 6;
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stoppedAt);
    std::fprintf(stderr, "name lookup: returned %lld ms after the stop\n", static_cast<long long>(took.count()));
    return lookup.get() ? 0 : 7;
}

// No name server at all: the lookup fails at once, and says so.
int lookUpWithoutANameServer(const std::string& resolverFile) {
    if (!enterSilentNameServerWorld(resolverFile)) return 2;
    std::atomic<bool> stop{false};
    uint32_t ipv4 = 0;
    std::string error;
    if (lookUpIPv4(simulatorPc, &stop, &ipv4, &error)) return 3;
    std::fprintf(stderr, "%s\n", error.c_str());
    return 0;
}

class NameLookup : public ::testing::Test {
protected:
    void SetUp() override {
        folder = makeScratchFolder("voka-xplane-lookup-");
        ASSERT_FALSE(folder.empty());
        resolverFile = folder + "/resolv.conf";
        if (!silentNameServerWorldAvailable(resolverFile)) GTEST_SKIP() << NO_SILENT_NAME_SERVER_WORLD;
        GTEST_FLAG_SET(death_test_style, "threadsafe");
    }
    void TearDown() override {
        if (!folder.empty()) std::filesystem::remove_all(folder);
    }
    std::string folder, resolverFile;
};

TEST_F(NameLookup, ALookupThatIsNeverAnsweredEndsAtTheStop) {
    EXPECT_EXIT(_exit(lookUpWhileTheNameServerIsSilent(resolverFile)), ::testing::ExitedWithCode(0),
                "returned [0-9]+ ms after the stop");
}

TEST_F(NameLookup, ANameWithoutAnAddressSaysWhichAndWhy) {
    EXPECT_EXIT(_exit(lookUpWithoutANameServer(resolverFile)), ::testing::ExitedWithCode(0),
                "cannot find the computer \"simulator-pc.example\": .+");
}

TEST(NameLookupHere, LocalhostIsTheLoopback) {
    uint32_t ipv4 = 0;
    std::string error;
    ASSERT_TRUE(lookUpIPv4("localhost", nullptr, &ipv4, &error)) << error;
    EXPECT_EQ(ipv4, 0x7F000001u);
}

}  // namespace
