#pragma once
// A private world for one test: its own home, Documents, shared config
// folder, runtime folder (pipe sockets) and current directory, so nothing of
// the real user's setup leaks in.
#include <cstdint>
#include <string>

struct TestWorld {
    std::string root;
    std::string home;
    std::string sharedConfig;  // $XDG_CONFIG_DIRS
    std::string documents;     // ~/Documents
    std::string runtime;       // $XDG_RUNTIME_DIR
    std::string current;       // the current directory during the test
    std::string previousDirectory;
};

TestWorld enterTestWorld();
void leaveTestWorld(TestWorld& world);

void writeTextFile(const std::string& path, const std::string& text);
// Writes ~/.wine/user.reg with the simulator's port values ("" leaves one out).
void writeRegistryPorts(const TestWorld& world, const std::string& ipv4, const std::string& ipv6);
// A local port with nothing listening on it.
uint16_t closedPort(bool ipv6);
