#pragma once
// The client's two UDP sockets, through Asio (Winsock on Windows): one that
// sends the requests and takes X-Plane's replies (any local address, a port
// the system picks), and one that listens for the beacon on its multicast
// group. Used from one thread.
#include "platform/clock.h"
#include "xplane/xplane_address.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct UdpLink;

struct ReceivedDatagram {
    std::vector<uint8_t> bytes;
    uint32_t senderIpv4 = 0;
    bool onBeaconPort = false;
};

// Opens the reply socket and, with listenForBeacon, joins the beacon's group
// on beaconPort. nullptr, with the reason in *error, on failure.
UdpLink* openUdpLink(bool listenForBeacon, uint16_t beaconPort, std::string* error);
void closeUdpLink(UdpLink* link);

// The reply socket's port.
uint16_t udpLinkLocalPort(const UdpLink* link);

bool sendDatagram(UdpLink* link, const XPlaneAddress& to, const uint8_t* data, size_t size, std::string* error);

// Takes the datagrams that came in; when none has, waits for one until
// `deadline` (clock time), looking at *stop at least every 50 ms.
void receiveDatagrams(UdpLink* link, SteadyTime deadline, const std::atomic<bool>* stop,
                      std::vector<ReceivedDatagram>* datagrams);
