// Where the configuration comes from: "SimConnect.cfg" in three folders and
// the simulator's registry values. The lookups that only Linux makes are in
// config_lookup_test.cpp.
#include "tests/simconnect/test_env.h"

#include "simconnect/config.h"

#include <gtest/gtest.h>

#include <fstream>

using Config = WorldTest;

struct PrecedenceCase {
    const char* name;
    const char* shared;   // file contents, "" for no file
    const char* user;
    const char* current;
    const char* registryV4;
    const char* registryV6;
    uint32_t index;
    uint32_t protocol;
    const char* address;
    const char* port;
    uint32_t maxReceiveSize;
    bool disableNagle;
};

class Precedence : public Config, public ::testing::WithParamInterface<PrecedenceCase> {};

TEST_P(Precedence, BuildsTheConfig) {
    const PrecedenceCase& c = GetParam();
    if (*c.shared) writeTextFile(world.sharedConfig + "/SimConnect.cfg", c.shared);
    if (*c.user) writeTextFile(world.documents + "/SimConnect.cfg", c.user);
    if (*c.current) writeTextFile(world.current + "/SimConnect.cfg", c.current);
    if (*c.registryV4 || *c.registryV6) writeRegistryPorts(world, c.registryV4, c.registryV6);
    ClientConfig config = readClientConfig(c.index);
    EXPECT_EQ(config.protocol, c.protocol);
    EXPECT_EQ(config.address, c.address);
    EXPECT_EQ(config.port, c.port);
    EXPECT_EQ(config.maxReceiveSize, c.maxReceiveSize);
    EXPECT_EQ(config.disableNagle, c.disableNagle);
}

INSTANTIATE_TEST_SUITE_P(
    Config, Precedence,
    ::testing::Values(
        PrecedenceCase{"no_files", "", "", "", "", "", 0, 1, "", "", 41088, false},
        PrecedenceCase{"user_documents_beat_shared", "[SimConnect]\nPort=1000\n", "[SimConnect]\nPort=2000\n", "", "",
                       "", 0, 1, "", "2000", 41088, false},
        PrecedenceCase{"current_directory_beats_both", "[SimConnect]\nPort=1000\nAddress=a\n",
                       "[SimConnect]\nPort=2000\n", "[SimConnect]\nPort=3000\n", "", "", 0, 1, "a", "3000", 41088,
                       false},
        PrecedenceCase{"small_max_receive_is_ignored", "", "", "[SimConnect]\nMaxReceiveSize=1000\n", "", "", 0, 1, "",
                       "", 41088, false},
        PrecedenceCase{"larger_max_receive_is_taken", "", "", "[SimConnect]\nMaxReceiveSize=65536\n", "", "", 0, 1, "",
                       "", 65536, false},
        PrecedenceCase{"max_receive_only_grows", "[SimConnect]\nMaxReceiveSize=65536\n", "",
                       "[SimConnect]\nMaxReceiveSize=50000\n", "", "", 0, 1, "", "", 65536, false},
        PrecedenceCase{"ipv4_takes_registry_port", "", "", "[SimConnect]\nProtocol=IPv4\n", "5001", "6001", 0, 2, "",
                       "5001", 41088, false},
        PrecedenceCase{"port_key_beats_registry", "", "", "[SimConnect]\nProtocol=ipv4\nPort=7000\n", "5001", "", 0,
                       2, "", "7000", 41088, false},
        PrecedenceCase{"earlier_port_skips_registry", "[SimConnect]\nPort=7000\n", "", "[SimConnect]\nProtocol=IPv4\n",
                       "5001", "", 0, 2, "", "7000", 41088, false},
        PrecedenceCase{"ipv6_takes_registry_port", "", "", "[SimConnect]\nProtocol=IPv6\n", "5001", "6001", 0, 23, "",
                       "6001", 41088, false},
        PrecedenceCase{"pipe_with_dot_and_name", "", "", "[SimConnect]\nProtocol=pipe\nAddress=.\nPort=P\n", "", "",
                       0, 1, ".", "P", 41088, false},
        PrecedenceCase{"unknown_protocol_changes_nothing", "[SimConnect]\nProtocol=IPv6\n", "",
                       "[SimConnect]\nProtocol=Carrier\n", "", "", 0, 23, "", "", 41088, false},
        PrecedenceCase{"nagle_set_then_cleared", "[SimConnect]\nDisableNagle=1\n", "[SimConnect]\nDisableNagle=0\n",
                       "", "", "", 0, 1, "", "", 41088, false},
        PrecedenceCase{"nagle_set", "", "", "[SimConnect]\nDisableNagle=2\n", "", "", 0, 1, "", "", 41088, true},
        PrecedenceCase{"numbered_section", "", "", "[SimConnect]\nPort=1\n[SimConnect.2]\nPort=2\n", "", "", 2, 1, "",
                       "2", 41088, false},
        PrecedenceCase{"no_file_index", "", "", "[SimConnect]\nPort=1\n", "", "", CONFIG_INDEX_NONE, 1, "", "",
                       41088, false},
        PrecedenceCase{"names_ignore_case_and_blanks", "", "",
                       "; comment\n[simconnect]\n  protocol = IPV4 \n ADDRESS = \"127.0.0.1\"\nport=9\n", "", "", 0, 2,
                       "127.0.0.1", "9", 41088, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Config, SectionMustHaveEntriesToExist) {
    writeTextFile(world.current + "/SimConnect.cfg", "[SimConnect.3]\n\n[SimConnect.4]\nPort=1\n");
    EXPECT_FALSE(configSectionExists(3));
    EXPECT_TRUE(configSectionExists(4));
    EXPECT_FALSE(configSectionExists(5));
}

TEST_F(Config, PipeNames) {
    ClientConfig config;
    EXPECT_EQ(pipeNameFor(config), "\\\\.\\pipe\\Microsoft Flight Simulator\\SimConnect");
    config.address = "host";
    config.port = "Other";
    EXPECT_EQ(pipeNameFor(config), "\\\\host\\pipe\\Other");
    config.port = std::string(300, 'p');
    EXPECT_EQ(pipeNameFor(config).size(), 255u);
}

// SimConnect.cfg as Windows editors save it: a byte-order mark must not hide
// the first section, and UTF-16 reads as text.
TEST_F(Config, ReadsTheEncodingsEditorsSave) {
    auto utf16 = [](const std::string& ascii, bool bigEndian) {
        std::string bytes = bigEndian ? "\xFE\xFF" : "\xFF\xFE";
        for (char c : ascii) bytes += bigEndian ? std::string{'\0', c} : std::string{c, '\0'};
        return bytes;
    };
    const std::string text = "[SimConnect]\r\nProtocol=IPv4\r\nAddress=10.0.0.5\r\nPort=5000\r\n";
    struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"UTF-8 with a byte-order mark", "\xEF\xBB\xBF" + text},
        {"UTF-16 little-endian", utf16(text, false)},
        {"UTF-16 big-endian", utf16(text, true)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(world.current + "/SimConnect.cfg", std::ios::binary) << c.bytes;
        EXPECT_TRUE(configSectionExists(0));
        ClientConfig config = readClientConfig(0);
        EXPECT_EQ(config.protocol, PROTOCOL_IPV4);
        EXPECT_EQ(config.address, "10.0.0.5");
        EXPECT_EQ(config.port, "5000");
    }
}

// A file that is not text is said once, not at every connection attempt,
// and none of it is used.
TEST_F(Config, AFileThatIsNotTextIsSaidOnceAndNotUsed) {
    std::string path = configFilePaths().back();  // the current folder's, as the client names it
    std::string bytes = std::string("[SimConnect]\nPort=5000\n") + '\0' + "junk";
    std::ofstream(path, std::ios::binary) << bytes;
    ::testing::internal::CaptureStderr();
    ClientConfig first = readClientConfig(0);
    ClientConfig second = readClientConfig(0);
    std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(first.port, "");
    EXPECT_EQ(second.port, "");
    EXPECT_EQ(said, path + " is not a text file (it holds zero bytes: UTF-16 without a byte-order mark, or no text "
                           "at all): its settings are not used.\n");
}
