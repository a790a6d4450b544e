/*
 * Builds the Linux test world. A mkdtemp folder under /tmp holds home, shared config, Documents,
 * runtime and working directories. HOME and the XDG variables are pointed into it and WINEPREFIX
 * is removed, then the process moves into the scratch working directory. leaveTestWorld moves back
 * and deletes everything. Port values go into a Wine-style user.reg under the scratch home.
 */
#include "tests/simconnect/test_env.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace fs = std::filesystem;

TestWorld enterTestWorld() {
    char pattern[] = "/tmp/voka-sc-XXXXXX";
    // mkdtemp replaces the XXXXXX in place, so pattern becomes the path of the new folder.
    if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
    TestWorld world;
    world.root = pattern;
    world.home = world.root + "/home";
    world.sharedConfig = world.root + "/xdg";
    world.documents = world.home + "/Documents";
    world.runtime = world.root + "/run";
    world.current = world.root + "/cwd";
    for (const std::string& folder : {world.home, world.sharedConfig, world.documents, world.runtime, world.current})
        fs::create_directories(folder);
    setenv("HOME", world.home.c_str(), 1);
    setenv("XDG_CONFIG_DIRS", world.sharedConfig.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (world.home + "/.config").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", world.runtime.c_str(), 1);
    // Removed so that a prefix from the real environment cannot reach the test.
    unsetenv("WINEPREFIX");
    world.previousDirectory = fs::current_path().string();
    fs::current_path(world.current);
    return world;
}

void leaveTestWorld(TestWorld& world) {
    // Leaving the folder first matters, because the working directory lies inside root, which is
    // removed next.
    fs::current_path(world.previousDirectory);
    std::error_code ignored;
    // Errors are ignored so teardown never throws.
    fs::remove_all(world.root, ignored);
}

void writeTextFile(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << text;
}

void writeRegistryPorts(const TestWorld& world, const std::string& ipv4, const std::string& ipv6) {
    // A registry file header and the simulator's key section; each non-empty port is appended as a
    // quoted string value.
    std::string text = "WINE REGISTRY Version 2\n;; All keys relative to \\\\User\\\\S-1-5-21-0-0-0-1000\n\n"
                       "[Software\\\\Microsoft\\\\Microsoft Games\\\\KittyHawk] 1700000000\n#time=1d9f0e0e0e0e0e0\n";
    if (!ipv4.empty()) text += "\"SimConnect_Port_IPv4\"=\"" + ipv4 + "\"\n";
    if (!ipv6.empty()) text += "\"SimConnect_Port_IPv6\"=\"" + ipv6 + "\"\n";
    writeTextFile(world.home + "/.wine/user.reg", text);
}

int tcpNoDelay(std::intptr_t socket) {
    int noDelay = 0;
    socklen_t length = sizeof noDelay;
    if (getsockopt(int(socket), IPPROTO_TCP, TCP_NODELAY, &noDelay, &length) != 0) return -1;
    // Any non-zero option value reads as 1, and a failed read returns -1.
    return noDelay != 0;
}

uint32_t pipeClosedStatus() { return 0xC000013Eu; }
