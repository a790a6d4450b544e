#pragma once
// Where to connect: "SimConnect.cfg" in three folders (the shared Documents
// folder, the user's Documents folder, the current directory; a later file
// overrides an earlier one) and the ports the simulator leaves in the
// registry.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

constexpr uint32_t PROTOCOL_PIPE = 1;
constexpr uint32_t PROTOCOL_IPV4 = 2;
constexpr uint32_t PROTOCOL_IPV6 = 23;
constexpr uint32_t CONFIG_INDEX_NONE = 0xFFFFFFFFu;  // no configuration file at all

struct ClientConfig {
    uint32_t protocol = PROTOCOL_PIPE;
    std::string address;  // host, or the pipe's machine part
    std::string port;     // TCP port, or the pipe's own name
    uint32_t maxReceiveSize = 41088;
    bool disableNagle = false;
};

// The "SimConnect.cfg" paths, in reading order; folders that cannot be had
// are left out.
std::vector<std::string> configFilePaths();

// "SimConnect" for index 0, else "SimConnect.<index>".
std::string configSectionName(uint32_t configIndex);

// Whether any of the files has a non-empty section for this index.
bool configSectionExists(uint32_t configIndex);

ClientConfig readClientConfig(uint32_t configIndex);

// The pipe name for a pipe attempt: "\\machine\pipe\name", machine "." when
// the address is empty, the default SimConnect pipe when the port is empty;
// cut to 255 characters.
std::string pipeNameFor(const ClientConfig& config);

// Where the simulator publishes its ports for the current user, and the most
// bytes a port's text may take with its terminating zero.
extern const char simulatorRegistryKey[];
extern const char* const simulatorPortValueNames[2];  // IPv4, IPv6
constexpr size_t REGISTRY_PORT_BYTES = 20;

// The simulator's published port, "" when there is none.
std::string registryPort(bool ipv6);
