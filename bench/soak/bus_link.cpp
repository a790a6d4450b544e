/*
 * Keeps one Unix stream listener and at most one accepted connection in file-level state.
 * listenForBus comes first, acceptBus then takes the connection, askBus trades newline-ended lines
 * over it, and closeBusLink releases both sockets and removes the socket file.
 */
#include "bus_link.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

static constexpr int replyTimeoutMs = 5000;

static int listener = -1;  // main thread only, as is everything here
static int busLink = -1;
static std::string listenPath;

bool listenForBus(const std::string& path, std::string* error) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path needs room for a terminating zero byte, which the zeroed address supplies, so a
    // path filling the whole field is refused.
    if (path.size() >= sizeof(address.sun_path)) {
        *error = "the control socket path is too long: " + path;
        return false;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size());
    listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 1) != 0) {
        *error = "cannot listen at " + path + ": " + std::strerror(errno);
        return false;
    }
    listenPath = path;
    return true;
}

bool acceptBus(double seconds) {
    pollfd waiting{listener, POLLIN, 0};
    // A timeout gives 0 and an error gives -1, so either returns false without accepting.
    if (poll(&waiting, 1, int(seconds * 1000)) != 1) return false;
    busLink = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    return busLink >= 0;
}

std::string askBus(const std::string& command) {
    if (busLink < 0) return "";
    std::string line = command + "\n";
    // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE; a short send also
    // counts as failure.
    if (send(busLink, line.data(), line.size(), MSG_NOSIGNAL) != ssize_t(line.size())) return "";
    std::string reply;
    for (;;) {
        pollfd waiting{busLink, POLLIN, 0};
        // The five-second limit applies to each byte, not to the whole reply.
        if (poll(&waiting, 1, replyTimeoutMs) != 1) return "";
        char c;
        if (read(busLink, &c, 1) != 1) return "";
        if (c == '\n') return reply;
        reply += c;
    }
}

void closeBusLink() {
    if (busLink >= 0) close(busLink);
    if (listener >= 0) close(listener);
    // Removing the socket file lets a later listenForBus bind the same path again.
    if (!listenPath.empty()) unlink(listenPath.c_str());
    busLink = listener = -1;
    listenPath.clear();
}
