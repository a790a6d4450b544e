#include "xplane/udp_link.h"

#include "xplane/xplane_wire.h"

#include <asio/io_context.hpp>
#include <asio/ip/multicast.hpp>
#include <asio/ip/udp.hpp>

#include <algorithm>
#include <deque>
#include <memory>

#ifndef _WIN32
#include <fcntl.h>
#endif

// The largest UDP payload: nothing is cut, whatever a peer sends.
constexpr size_t RECEIVE_BUFFER_SIZE = 65536;
// Datagrams kept between two looks; a flood beyond that is dropped.
constexpr size_t MAX_DATAGRAMS_WAITING = 1024;
// The longest a wait goes without looking at the stop request.
constexpr auto STOP_LOOK_PERIOD = std::chrono::milliseconds(50);

namespace {
struct Receiver {
    explicit Receiver(asio::io_context& io) : socket(io) {}
    asio::ip::udp::socket socket;
    asio::ip::udp::endpoint sender;
    std::vector<uint8_t> buffer = std::vector<uint8_t>(RECEIVE_BUFFER_SIZE);
    bool onBeaconPort = false;
};
}  // namespace

struct UdpLink {
    asio::io_context io;
    Receiver replies{io};
    Receiver beacons{io};
    std::deque<ReceivedDatagram> inbox;
};

static void postReceive(UdpLink* link, Receiver* receiver) {
    receiver->socket.async_receive_from(
        asio::buffer(receiver->buffer), receiver->sender, [link, receiver](const std::error_code& error, size_t size) {
            if (error == asio::error::operation_aborted || !receiver->socket.is_open()) return;
            // Other errors leave the socket usable: Windows reports an ICMP
            // "port unreachable" for an earlier send on the next receive.
            if (!error && receiver->sender.address().is_v4() && link->inbox.size() < MAX_DATAGRAMS_WAITING) {
                ReceivedDatagram datagram;
                datagram.bytes.assign(receiver->buffer.begin(), receiver->buffer.begin() + std::ptrdiff_t(size));
                datagram.senderIpv4 = receiver->sender.address().to_v4().to_uint();
                datagram.onBeaconPort = receiver->onBeaconPort;
                link->inbox.push_back(std::move(datagram));
            }
            postReceive(link, receiver);
        });
}

// A program the application starts (the browser of the About page) must not
// keep X-Plane's ports once the application has closed them.
static void closeOnExec(asio::ip::udp::socket& socket) {
#ifndef _WIN32
    if (socket.is_open()) fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
#else
    (void)socket;
#endif
}

UdpLink* openUdpLink(bool listenForBeacon, uint16_t beaconPort, std::string* error) {
    auto link = std::make_unique<UdpLink>();
    std::error_code failure;
    auto fail = [&](const std::string& what) {
        if (error) *error = what + ": " + failure.message();
        return nullptr;
    };
    link->replies.socket.open(asio::ip::udp::v4(), failure);
    closeOnExec(link->replies.socket);
    if (!failure) link->replies.socket.bind({asio::ip::address_v4::any(), 0}, failure);
    if (failure) return fail("cannot open a UDP socket for X-Plane's replies");
    if (listenForBeacon) {
        Receiver& beacons = link->beacons;
        beacons.onBeaconPort = true;
        // X-Plane's other listeners on this computer share the port.
        beacons.socket.open(asio::ip::udp::v4(), failure);
        closeOnExec(beacons.socket);
        if (!failure) beacons.socket.set_option(asio::socket_base::reuse_address(true), failure);
        if (!failure) beacons.socket.bind({asio::ip::address_v4::any(), beaconPort}, failure);
        if (failure) return fail("cannot listen for X-Plane's beacon on UDP port " + std::to_string(beaconPort));
        asio::ip::address_v4 group = asio::ip::make_address_v4(XPLANE_BEACON_GROUP);
        beacons.socket.set_option(asio::ip::multicast::join_group(group), failure);
        if (failure) return fail(std::string("cannot join X-Plane's beacon group ") + XPLANE_BEACON_GROUP);
        postReceive(link.get(), &beacons);
    }
    postReceive(link.get(), &link->replies);
    return link.release();
}

void closeUdpLink(UdpLink* link) {
    if (!link) return;
    std::error_code ignored;
    link->replies.socket.close(ignored);
    link->beacons.socket.close(ignored);
    // The receives end as cancelled; their handlers must run before the
    // buffers they point at go.
    link->io.restart();
    link->io.run();
    delete link;
}

uint16_t udpLinkLocalPort(const UdpLink* link) {
    std::error_code ignored;
    return link->replies.socket.local_endpoint(ignored).port();
}

bool sendDatagram(UdpLink* link, const XPlaneAddress& to, const uint8_t* data, size_t size, std::string* error) {
    std::error_code failure;
    asio::ip::udp::endpoint endpoint(asio::ip::address_v4(to.ipv4), to.port);
    link->replies.socket.send_to(asio::buffer(data, size), endpoint, 0, failure);
    if (failure && error) *error = "cannot send to X-Plane at " + describeXPlaneAddress(to) + ": " + failure.message();
    return !failure;
}

void receiveDatagrams(UdpLink* link, SteadyTime deadline, const std::atomic<bool>* stop,
                      std::vector<ReceivedDatagram>* datagrams) {
    auto stopRequested = [stop] { return stop && stop->load(); };
    if (link->io.stopped()) link->io.restart();
    link->io.poll();
    while (link->inbox.empty() && !stopRequested()) {
        SteadyTime now = clockNow();
        if (now >= deadline) break;
        SteadyTime sliceEnd = std::min(deadline, now + STOP_LOOK_PERIOD);
        if (link->io.stopped()) link->io.restart();
        if (clockIsSteady()) {
            // Real time: a real wait, cut short by the first datagram.
            link->io.run_one_for(sliceEnd - now);
        } else {
            // Another clock cannot be waited on by the sockets: look, then sleep in it.
            link->io.poll();
            if (link->inbox.empty()) clockSleepUntil(sliceEnd);
        }
    }
    datagrams->assign(std::make_move_iterator(link->inbox.begin()), std::make_move_iterator(link->inbox.end()));
    link->inbox.clear();
}
