#pragma once
// A private world for one test: its own scratch folder, configuration
// folders and current directory, so nothing of the real user's setup leaks
// in. On Linux the home, Documents, shared config and runtime folders are
// all inside the scratch folder (through the environment); on Windows the
// Documents folders are the system's own, and their "SimConnect.cfg" files
// and the simulator's registry values are put back as they were afterwards.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

struct SavedFile {
    std::string path;
    bool existed = false;
    std::string contents;
};

struct TestWorld {
    std::string root;          // the scratch folder, removed afterwards
    std::string home;          // Linux: $HOME
    std::string sharedConfig;  // searched first: $XDG_CONFIG_DIRS, or the all-users Documents
    std::string documents;     // the user's Documents
    std::string runtime;       // Linux: $XDG_RUNTIME_DIR
    std::string current;       // the current directory during the test, searched last
    std::string previousDirectory;
    // Windows: what the test may overwrite outside root, put back afterwards
    std::vector<SavedFile> savedFiles;
    std::vector<SavedFile> savedValues;  // registry values, by name
};

TestWorld enterTestWorld();
void leaveTestWorld(TestWorld& world);

// A fixture that enters the world around each test.
class WorldTest : public ::testing::Test {
protected:
    TestWorld world;
    void SetUp() override { world = enterTestWorld(); }
    void TearDown() override { leaveTestWorld(world); }
};

void writeTextFile(const std::string& path, const std::string& text);
// Sets the simulator's port values where this system's client reads them
// ("" leaves one out): ~/.wine/user.reg on Linux, the user's registry on Windows.
void writeRegistryPorts(const TestWorld& world, const std::string& ipv4, const std::string& ipv6);
// A local port with nothing listening on it.
uint16_t closedPort(bool ipv6);
// Whether TCP_NODELAY is set on a connected socket: 1 or 0, -1 when it cannot be read.
int tcpNoDelay(std::intptr_t socket);
// What the client's read of the pipe ends with once the simulator closed its
// end: the socket's 0-byte read on Linux (0xC000013E), the broken pipe on
// Windows (0xC000014B).
uint32_t pipeClosedStatus();
