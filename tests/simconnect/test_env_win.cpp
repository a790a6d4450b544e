/*
 * Builds the Windows test world. The Documents folders cannot be redirected, so the SimConnect.cfg
 * in each of the two system Documents folders and the two port values under HKEY_CURRENT_USER are
 * saved and then removed. leaveTestWorld puts them back exactly, including their absence. The
 * scratch folder holds only the working directory; home and runtime are named but never created.
 */
#include "tests/simconnect/test_env.h"

#include "platform/documents_folders.h"
#include "testing/files/scratch_files.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

static const char simulatorKey[] = "Software\\Microsoft\\Microsoft Games\\KittyHawk";
static const char* const portValues[] = {"SimConnect_Port_IPv4", "SimConnect_Port_IPv6"};

// Reads the whole file as binary. When it cannot be opened, existed stays false and the contents
// stay empty.
static SavedFile saveFile(const std::string& path) {
    SavedFile saved{path, false, ""};
    std::ifstream in(path, std::ios::binary);
    if (in) {
        std::ostringstream text;
        text << in.rdbuf();
        saved.existed = true;
        saved.contents = text.str();
    }
    return saved;
}

// Only string values are accepted. A missing value, a non-string value, or one longer than the
// 256-byte buffer makes this return false.
static bool readPortValue(const char* value, std::string& text) {
    char buffer[256];
    DWORD size = sizeof buffer;
    if (RegGetValueA(HKEY_CURRENT_USER, simulatorKey, value, RRF_RT_REG_SZ, nullptr, buffer, &size) != ERROR_SUCCESS)
        return false;
    text = buffer;
    return true;
}

// An empty text deletes the value rather than storing an empty string, so "" stands for absent
// both when clearing and when restoring.
static void setPortValue(const char* value, const std::string& text) {
    HKEY key;
    // The key is created if it does not exist yet.
    if (RegCreateKeyExA(HKEY_CURRENT_USER, simulatorKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr) !=
        ERROR_SUCCESS)
        throw std::runtime_error("cannot open the simulator's registry key");
    if (text.empty())
        RegDeleteValueA(key, value);
    else
        RegSetValueExA(key, value, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()), DWORD(text.size() + 1));
    RegCloseKey(key);
}

// The client searches the all-users Documents, the user's Documents and the
// current folder; only the last can be the test's own.
TestWorld enterTestWorld() {
    TestWorld world;
    world.root = makeScratchFolder("voka-sc-");
    if (world.root.empty()) throw std::runtime_error("no scratch folder");
    world.sharedConfig = sharedDocumentsFolder();
    world.documents = userDocumentsFolder();
    world.home = world.root + "\\home";
    world.runtime = world.root + "\\run";
    world.current = world.root + "\\cwd";
    // Checked only after the scratch folder exists; a throw here leaves that folder behind.
    if (world.sharedConfig.empty() || world.documents.empty()) throw std::runtime_error("no Documents folders");
    fs::create_directories(world.current);
    for (const std::string& folder : {world.sharedConfig, world.documents}) {
        // Each file is saved before it is removed, so leaveTestWorld can write it back.
        world.savedFiles.push_back(saveFile(joinPath(folder, "SimConnect.cfg")));
        fs::remove(joinPath(folder, "SimConnect.cfg"));
    }
    for (const char* value : portValues) {
        SavedFile saved{value, false, ""};
        saved.existed = readPortValue(value, saved.contents);
        world.savedValues.push_back(saved);
        // Every test starts with neither port value set.
        setPortValue(value, "");
    }
    world.previousDirectory = fs::current_path().string();
    fs::current_path(world.current);
    return world;
}

void leaveTestWorld(TestWorld& world) {
    fs::current_path(world.previousDirectory);
    // A value that did not exist before is deleted again, because an empty text deletes it.
    for (const SavedFile& saved : world.savedValues) setPortValue(saved.path.c_str(), saved.existed ? saved.contents : "");
    for (const SavedFile& saved : world.savedFiles) {
        std::error_code ignored;
        fs::remove(saved.path, ignored);
        // A file the test created is removed; only a file that existed before is written back.
        if (saved.existed) std::ofstream(saved.path, std::ios::binary) << saved.contents;
    }
    std::error_code ignored;
    fs::remove_all(world.root, ignored);
}

void writeTextFile(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << text;
}

// The world is unused here. An empty port deletes that value, so "" leaves it out just as on
// Linux.
void writeRegistryPorts(const TestWorld&, const std::string& ipv4, const std::string& ipv6) {
    setPortValue(portValues[0], ipv4);
    setPortValue(portValues[1], ipv6);
}

int tcpNoDelay(std::intptr_t socket) {
    DWORD noDelay = 0;
    int length = sizeof noDelay;
    if (getsockopt(SOCKET(socket), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<char*>(&noDelay), &length) != 0)
        return -1;
    return noDelay != 0;
}

uint32_t pipeClosedStatus() { return 0xC000014Bu; }
