// The lookups only Linux makes: the Documents folders from the XDG
// environment, the registry file of a Wine or Proton prefix, and the pipe
// path rule.
#include "tests/simconnect/test_env.h"

#include "platform/documents_folders.h"
#include "platform/pipe_path.h"
#include "platform/wine_registry.h"
#include "simconnect/config.h"

#include <gtest/gtest.h>

#include <cstdlib>

using Config = WorldTest;

TEST_F(Config, DocumentsFolderComesFromUserDirs) {
    writeTextFile(world.home + "/.config/user-dirs.dirs", "# written by xdg-user-dirs-update\n"
                                                          "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n");
    EXPECT_EQ(userDocumentsFolder(), world.home + "/Dokumente");
    writeTextFile(world.home + "/Dokumente/SimConnect.cfg", "[SimConnect]\nPort=4321\n");
    writeTextFile(world.documents + "/SimConnect.cfg", "[SimConnect]\nPort=1111\n");
    EXPECT_EQ(readClientConfig(0).port, "4321");
}

TEST_F(Config, FoldersFollowTheEnvironment) {
    EXPECT_EQ(sharedDocumentsFolder(), world.sharedConfig);
    setenv("XDG_CONFIG_DIRS", (world.root + "/first:" + world.root + "/second").c_str(), 1);
    EXPECT_EQ(sharedDocumentsFolder(), world.root + "/first");
    unsetenv("XDG_CONFIG_DIRS");
    EXPECT_EQ(sharedDocumentsFolder(), "/etc/xdg");
    EXPECT_EQ(userDocumentsFolder(), world.documents);
    EXPECT_EQ(currentFolder(), world.current);
}

// ---- the registry file ----

static const char key[] = "SOFTWARE\\Microsoft\\Microsoft Games\\KittyHawk";

TEST_F(Config, RegistryValues) {
    std::string file = world.root + "/user.reg";
    writeTextFile(file, "WINE REGISTRY Version 2\n\n"
                        "[Software\\\\Microsoft\\\\Other] 1\n\"SimConnect_Port_IPv4\"=\"1\"\n\n"
                        "[Software\\\\Microsoft\\\\Microsoft Games\\\\KittyHawk] 1700000000\n"
                        "#time=1d9\n"
                        "\"SimConnect_Port_IPv4\"=\"500\"\n"
                        "\"Nineteen\"=\"1234567890123456789\"\n"
                        "\"Twenty\"=\"12345678901234567890\"\n"
                        "\"Number\"=dword:000001f4\n"
                        "\"Escaped\"=\"a\\\\b\\\"c\"\n"
                        "\"Expand\"=str(2):\"x\"\n");
    struct {
        const char* name;
        bool found;
        const char* value;
    } cases[] = {{"SimConnect_Port_IPv4", true, "500"}, {"simconnect_port_ipv4", true, "500"},
                 {"Nineteen", true, "1234567890123456789"}, {"Twenty", false, ""}, {"Number", false, ""},
                 {"Escaped", true, "a\\b\"c"}, {"Expand", true, "x"}, {"Missing", false, ""}};
    for (const auto& c : cases) {
        std::string value;
        EXPECT_EQ(readRegistryFileString(file, key, c.name, 20, value), c.found) << c.name;
        if (c.found) {
            EXPECT_EQ(value, c.value) << c.name;
        }
    }
}

TEST_F(Config, RegistryPrefixesInOrder) {
    std::string entry = "[Software\\\\Microsoft\\\\Microsoft Games\\\\KittyHawk] 1\n\"SimConnect_Port_IPv4\"=\"";
    std::string proton = world.home + "/.steam/steam/steamapps/compatdata/1250410/pfx/user.reg";
    writeTextFile(proton, entry + "700\"\n");
    EXPECT_EQ(registryPort(false), "700");  // no ~/.wine: the simulator's Proton prefix
    writeRegistryPorts(world, "600", "");
    EXPECT_EQ(registryPort(false), "600");  // ~/.wine first
    EXPECT_EQ(registryPort(true), "");
    writeTextFile(world.root + "/prefix/user.reg", entry + "800\"\n");
    setenv("WINEPREFIX", (world.root + "/prefix").c_str(), 1);
    EXPECT_EQ(registryPort(false), "800");
    unsetenv("WINEPREFIX");
}

// ---- the pipe path rule ----

TEST_F(Config, PipePathRule) {
    std::string folder = world.runtime + "/voka-pipe/";
    struct {
        const char* pipe;
        std::string path;
    } cases[] = {
        {"\\\\.\\pipe\\Microsoft Flight Simulator\\SimConnect", folder + "Microsoft%20Flight%20Simulator%5CSimConnect"},
        {"\\\\\\pipe\\plain-name_1.0", folder + "plain-name_1.0"},
        {"\\\\.\\PIPE\\a/b", folder + "a%2Fb"},
        {"\\\\remote\\pipe\\x", ""},
        {"\\\\.\\pipe\\", ""},
        {"\\\\.\\other\\x", ""},
        {"no backslashes", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(pipeSocketPath(c.pipe), c.path) << c.pipe;
    EXPECT_EQ(pipeSocketPath("\\\\.\\pipe\\" + std::string(200, 'x')), "");  // too long for a socket address
    unsetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(pipeSocketPath("\\\\.\\pipe\\x"), "/tmp/voka-pipe/x");
}
