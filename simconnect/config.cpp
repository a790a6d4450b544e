#include "simconnect/config.h"

#include "platform/ascii_case.h"
#include "platform/documents_folders.h"
#include "platform/profile_file.h"
#include "platform/wine_registry.h"

#include <climits>
#include <cstdio>

static const char configFileName[] = "SimConnect.cfg";
const char simulatorRegistryKey[] = "SOFTWARE\\Microsoft\\Microsoft Games\\KittyHawk";
const char* const simulatorPortValueNames[2] = {"SimConnect_Port_IPv4", "SimConnect_Port_IPv6"};
constexpr size_t MAX_VALUE_CHARS = 2047;
constexpr uint32_t MIN_RECEIVE_SIZE = 41088;
constexpr size_t MAX_PIPE_NAME = 255;

std::vector<std::string> configFilePaths() {
    std::vector<std::string> paths;
    for (const std::string& folder : {sharedDocumentsFolder(), userDocumentsFolder(), currentFolder()})
        if (!folder.empty()) paths.push_back(joinPath(folder, configFileName));
    return paths;
}

std::string configSectionName(uint32_t configIndex) {
    if (configIndex == 0) return "SimConnect";
    char name[26];
    std::snprintf(name, sizeof name, "SimConnect.%u", configIndex);
    return name;
}

bool configSectionExists(uint32_t configIndex) {
    std::string section = configSectionName(configIndex);
    for (const std::string& path : configFilePaths())
        if (profileSectionHasEntries(path, section)) return true;
    return false;
}

std::string pipeNameFor(const ClientConfig& config) {
    std::string machine = config.address.empty() ? "." : config.address;
    std::string name = config.port.empty() ? "Microsoft Flight Simulator\\SimConnect" : config.port;
    std::string full = "\\\\" + machine + "\\pipe\\" + name;
    if (full.size() > MAX_PIPE_NAME) full.resize(MAX_PIPE_NAME);
    return full;
}

std::string registryPort(bool ipv6) {
    std::string port;
    if (!readUserRegistryString(simulatorRegistryKey, simulatorPortValueNames[ipv6 ? 1 : 0], REGISTRY_PORT_BYTES, port))
        return "";
    return port;
}

// A decimal integer as the C library reads one: leading blanks, a sign,
// digits up to the first other character; 0 when there are none.
static long long parseDecimal(const std::string& text) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    long long value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        if (value > INT_MAX) value = INT_MAX + 1LL;  // saturate like an overflowing 32-bit read
    }
    return negative ? -value : value;
}

static void applyFile(ClientConfig& config, const std::string& path, const std::string& section) {
    std::string protocol = readProfileString(path, section, "Protocol", MAX_VALUE_CHARS);
    if (equalsIgnoringAsciiCase(protocol, "Auto") || equalsIgnoringAsciiCase(protocol, "Pipe")) {
        config.protocol = PROTOCOL_PIPE;
    } else if (equalsIgnoringAsciiCase(protocol, "IPv4")) {
        config.protocol = PROTOCOL_IPV4;
        if (config.port.empty()) config.port = registryPort(false);
    } else if (equalsIgnoringAsciiCase(protocol, "IPv6")) {
        config.protocol = PROTOCOL_IPV6;
        if (config.port.empty()) config.port = registryPort(true);
    }
    std::string address = readProfileString(path, section, "Address", MAX_VALUE_CHARS);
    if (!address.empty()) config.address = address;
    std::string port = readProfileString(path, section, "Port", MAX_VALUE_CHARS);
    if (!port.empty()) config.port = port;
    std::string maxReceive = readProfileString(path, section, "MaxReceiveSize", MAX_VALUE_CHARS);
    if (!maxReceive.empty()) {
        auto size = uint32_t(int32_t(parseDecimal(maxReceive)));
        if (size > config.maxReceiveSize) config.maxReceiveSize = size;
    }
    std::string nagle = readProfileString(path, section, "DisableNagle", MAX_VALUE_CHARS);
    if (!nagle.empty()) config.disableNagle = parseDecimal(nagle) != 0;
}

ClientConfig readClientConfig(uint32_t configIndex) {
    ClientConfig config;
    if (configIndex == CONFIG_INDEX_NONE) return config;
    std::string section = configSectionName(configIndex);
    for (const std::string& path : configFilePaths()) applyFile(config, path, section);
    if (config.maxReceiveSize < MIN_RECEIVE_SIZE) config.maxReceiveSize = MIN_RECEIVE_SIZE;
    return config;
}
