// "X-Plane.ini": where X-Plane is when its beacon cannot reach this computer.
#include "xplane/xplane_setting.h"

#include "testing/files/scratch_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

struct SettingCase {
    const char* name;
    std::string text;
    bool useBeacon;
    uint32_t ipv4;
    uint16_t port;
    std::vector<std::string> problems;
    std::string hostName = "";  // to look up when the client connects
};

TEST(XPlaneSetting, HostAndPortOrTheBeacon) {
    const SettingCase cases[] = {
        {"host and port", "[X-Plane]\nHost=192.168.1.20\nPort=49010\n", false, 0xC0A80114, 49010, {}},
        {"port left out", "[X-Plane]\nHost=10.0.0.5\n", false, 0x0A000005, 49000, {}},
        {"localhost, any case, CR LF, comments", "; mine\r\n[x-plane]\r\nhost = LocalHost ; same PC\r\n", false,
         0x7F000001, 49000, {}},
        {"empty file", "", true, 0, 0, {}},
        {"another section only", "[SimConnect]\nHost=10.0.0.5\n", true, 0, 0, {}},
        {"empty host", "[X-Plane]\nHost=\n", true, 0, 0, {}},
        {"a name", "[X-Plane]\nHost=simpc.local\nPort=49001\n", false, 0, 49001, {}, "simpc.local"},
        {"a name of one label, with digits and hyphens", "[X-Plane]\nHost=Sim-PC-2\n", false, 0, 49000, {}, "Sim-PC-2"},
        {"an address out of range", "[X-Plane]\nHost=192.168.1.256\n", true, 0, 0,
         {"X-Plane.ini:2: Host \"192.168.1.256\" is not an IPv4 address; X-Plane is found by its beacon"}},
        {"an IPv6 address", "[X-Plane]\nHost=::1\n", true, 0, 0,
         {"X-Plane.ini:2: Host \"::1\" is neither an IPv4 address nor a computer's name; X-Plane is found by its "
          "beacon"}},
        {"a name with a blank", "[X-Plane]\nHost=sim pc\n", true, 0, 0,
         {"X-Plane.ini:2: Host \"sim pc\" is neither an IPv4 address nor a computer's name; X-Plane is found by "
          "its beacon"}},
        {"an address with its port", "[X-Plane]\nHost=10.0.0.5:49000\n", true, 0, 0,
         {"X-Plane.ini:2: Host \"10.0.0.5:49000\" is neither an IPv4 address nor a computer's name; X-Plane is "
          "found by its beacon"}},
        {"port 0", "[X-Plane]\nHost=10.0.0.5\nPort=0\n", true, 0, 0,
         {"X-Plane.ini:3: Port \"0\" is not a number from 1 to 65535; X-Plane is found by its beacon"}},
        {"port too large", "[X-Plane]\nHost=10.0.0.5\nPort=65536\n", true, 0, 0,
         {"X-Plane.ini:3: Port \"65536\" is not a number from 1 to 65535; X-Plane is found by its beacon"}},
        {"port not a number", "[X-Plane]\nHost=10.0.0.5\nPort=49k\n", true, 0, 0,
         {"X-Plane.ini:3: Port \"49k\" is not a number from 1 to 65535; X-Plane is found by its beacon"}},
        {"port without host", "[X-Plane]\nPort=49000\n", true, 0, 0,
         {"X-Plane.ini:2: Port without Host; X-Plane is found by its beacon"}},
        {"unknown key, the rest used", "[X-Plane]\nAdress=10.0.0.9\nHost=10.0.0.5\n", false, 0x0A000005, 49000,
         {"X-Plane.ini:2: unknown key \"Adress\"; line skipped"}},
        {"first section and first key count", "[X-Plane]\nHost=10.0.0.5\nHost=10.0.0.6\n[X-Plane]\nHost=10.0.0.7\n",
         false, 0x0A000005, 49000, {}},
    };
    for (const SettingCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> problems;
        XPlaneSetting setting = parseXPlaneSetting(c.text, "X-Plane.ini", &problems);
        EXPECT_EQ(problems, c.problems);
        EXPECT_EQ(setting.useBeacon, c.useBeacon);
        if (c.useBeacon) continue;
        EXPECT_EQ(setting.hostName, c.hostName);
        EXPECT_EQ(setting.address.ipv4, c.ipv4);
        EXPECT_EQ(setting.address.port, c.port);
    }
}

TEST(XPlaneSetting, FromTheFile) {
    std::string folder = makeScratchFolder("voka-xplane-setting-");
    ASSERT_FALSE(folder.empty());
    std::vector<std::string> problems;
    EXPECT_TRUE(readXPlaneSetting(folder + "/X-Plane.ini", &problems).useBeacon) << "no file: the beacon";
    EXPECT_TRUE(readXPlaneSetting("", &problems).useBeacon);
    EXPECT_TRUE(problems.empty());

    std::ofstream(folder + "/X-Plane.ini") << "[X-Plane]\nHost=127.0.0.1\nPort=49001\n";
    XPlaneSetting setting = readXPlaneSetting(folder + "/X-Plane.ini", &problems);
    EXPECT_FALSE(setting.useBeacon);
    EXPECT_EQ(describeXPlaneAddress(setting.address), "127.0.0.1:49001");

    // A folder in the file's place is reported, and the beacon stays.
    EXPECT_TRUE(readXPlaneSetting(folder, &problems).useBeacon);
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_NE(problems[0].find("cannot be read (not a regular file)"), std::string::npos) << problems[0];
    std::filesystem::remove_all(folder);
}

TEST(XPlaneAddressText, OnlyFourDecimalParts) {
    const struct {
        const char* text;
        bool parses;
        uint32_t ipv4;
    } cases[] = {
        {"0.0.0.0", true, 0}, {"255.255.255.255", true, 0xFFFFFFFF}, {"127.0.0.1", true, 0x7F000001},
        {"1.2.3", false, 0},  {"1.2.3.4.5", false, 0},               {"1.2.3.4 ", false, 0},
        {"01.2.3.4", true, 0x01020304}, {"1234.1.1.1", false, 0},    {"1..2.3", false, 0},
        {"", false, 0},       {"-1.2.3.4", false, 0},                {"1.2.3.a", false, 0},
    };
    for (const auto& c : cases) {
        uint32_t ipv4 = 0;
        EXPECT_EQ(parseIPv4(c.text, &ipv4), c.parses) << c.text;
        if (c.parses) {
            EXPECT_EQ(ipv4, c.ipv4) << c.text;
        }
    }
    EXPECT_EQ(describeXPlaneAddress({0xC0A80114, 49000}), "192.168.1.20:49000");
}

}  // namespace
