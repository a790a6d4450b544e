#include "simconnect/config.h"

#include "platform/ascii_case.h"
#include "platform/documents_folders.h"
#include "platform/profile_file.h"
#include "platform/wine_registry.h"

#include <climits>
#include <cstdio>
#include <map>
#include <mutex>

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

// Every connection attempt reads the files again: a file that is not text is
// reported when it is first seen so, not at every attempt.
static std::mutex reportedLock;
static std::map<std::string, std::string> reportedProblems;  // path -> the problem last reported

static void reportFileProblem(const std::string& path, const std::string& problem) {
    std::lock_guard lock(reportedLock);
    std::string& last = reportedProblems[path];
    if (last == problem) return;
    last = problem;
    if (problem.empty()) return;
    std::fprintf(stderr, "%s is not a text file (%s): its settings are not used.\n", path.c_str(), problem.c_str());
    std::fflush(stderr);
}

static std::vector<ProfileLine> configFileLines(const std::string& path) {
    ProfileText file = readProfileText(path);
    reportFileProblem(path, file.problem);
    return parseProfileText(file.text, false);
}

bool configSectionExists(uint32_t configIndex) {
    std::string section = configSectionName(configIndex);
    for (const std::string& path : configFilePaths())
        if (profileSectionHasEntries(configFileLines(path), section)) return true;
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
    std::vector<ProfileLine> lines = configFileLines(path);
    auto value = [&](const char* key) { return profileString(lines, section, key, MAX_VALUE_CHARS); };
    std::string protocol = value("Protocol");
    if (equalsIgnoringAsciiCase(protocol, "Auto") || equalsIgnoringAsciiCase(protocol, "Pipe")) {
        config.protocol = PROTOCOL_PIPE;
    } else if (equalsIgnoringAsciiCase(protocol, "IPv4")) {
        config.protocol = PROTOCOL_IPV4;
        if (config.port.empty()) config.port = registryPort(false);
    } else if (equalsIgnoringAsciiCase(protocol, "IPv6")) {
        config.protocol = PROTOCOL_IPV6;
        if (config.port.empty()) config.port = registryPort(true);
    }
    std::string address = value("Address");
    if (!address.empty()) config.address = address;
    std::string port = value("Port");
    if (!port.empty()) config.port = port;
    std::string maxReceive = value("MaxReceiveSize");
    if (!maxReceive.empty()) {
        auto size = uint32_t(int32_t(parseDecimal(maxReceive)));
        if (size > config.maxReceiveSize) config.maxReceiveSize = size;
    }
    std::string nagle = value("DisableNagle");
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
