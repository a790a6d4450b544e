#include "testing/network/unanswered_host.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

bool UnansweredHost::start() {
    listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(listener, 0) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return false;
    port = ntohs(address.sin_port);
    // One connection fills a queue of backlog 0; it completes and then sits there.
    filler = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    return filler >= 0 && connect(filler, reinterpret_cast<sockaddr*>(&address), length) == 0;
}

UnansweredHost::~UnansweredHost() {
    if (filler >= 0) close(filler);
    if (listener >= 0) close(listener);
}

int connectsWaitingFor(uint16_t port) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the heading
    int waiting = 0;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        size_t colon = remote.find(':');
        if (colon == std::string::npos) continue;
        unsigned remotePort = unsigned(std::stoul(remote.substr(colon + 1), nullptr, 16));
        if (remotePort == port && state == "02") ++waiting;
    }
    return waiting;
}
