#pragma once
// Where an X-Plane listens: an IPv4 address and a UDP port. X-Plane's data
// interface and its beacon are IPv4 only.
#include <cstdint>
#include <string>
#include <string_view>

struct XPlaneAddress {
    uint32_t ipv4 = 0;  // in host order: 127.0.0.1 is 0x7F000001
    uint16_t port = 0;
};

inline bool operator==(const XPlaneAddress& a, const XPlaneAddress& b) { return a.ipv4 == b.ipv4 && a.port == b.port; }
inline bool operator!=(const XPlaneAddress& a, const XPlaneAddress& b) { return !(a == b); }

// "192.168.1.20:49000"
std::string describeXPlaneAddress(const XPlaneAddress& address);
// "192.168.1.20"
std::string describeIPv4(uint32_t ipv4);

// Four decimal numbers 0-255 separated by dots, nothing else.
bool parseIPv4(std::string_view text, uint32_t* ipv4);
