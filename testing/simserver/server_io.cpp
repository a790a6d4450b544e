#include "testing/simserver/server_io.h"

#include "platform/pipe_path.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

bool startServerIo(std::string*) { return true; }

IoHandle listenLoopbackTcp(bool ipv6, uint16_t port, uint16_t* boundPort, std::string* error) {
    int fd = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        if (error) *error = std::string("socket: ") + std::strerror(errno);
        return noIoHandle;
    }
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_storage address{};
    socklen_t length;
    if (ipv6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&address);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        a->sin6_addr = in6addr_loopback;
        length = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&address);
        a->sin_family = AF_INET;
        a->sin_port = htons(port);
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof *a;
    }
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(fd, 16) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (error) *error = std::string(ipv6 ? "[::1]" : "127.0.0.1") + ": " + std::strerror(errno);
        close(fd);
        return noIoHandle;
    }
    *boundPort = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                            : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
    return fd;
}

// The pipe is a Unix stream socket at the path the client derives from the name.
struct PipeListener {
    int fd = -1;
    std::string path;
};

PipeListener* listenNamedPipe(const std::string& pipeName, int backlog, std::string* error) {
    std::string path = pipeSocketPath(pipeName);
    if (path.empty()) {
        if (error) *error = "the pipe name has no local socket path: " + pipeName;
        return nullptr;
    }
    std::string folder = pipeSocketFolder();
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        if (error) *error = folder + ": " + std::strerror(errno);
        return nullptr;
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        if (error) *error = std::string("socket: ") + std::strerror(errno);
        return nullptr;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    unlink(path.c_str());  // a socket left by a server that died
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, backlog) != 0) {
        if (error) *error = path + ": " + std::strerror(errno);
        close(fd);
        return nullptr;
    }
    return new PipeListener{fd, path};
}

IoHandle pipeListenerHandle(PipeListener* listener) { return listener->fd; }
std::string pipeListenerPath(PipeListener* listener) { return listener->path; }

void closePipeListener(PipeListener* listener) {
    if (!listener) return;
    close(listener->fd);
    unlink(listener->path.c_str());
    delete listener;
}

IoHandle acceptClient(IoHandle listener) {
    int fd = accept4(int(listener), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return noIoHandle;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // fails harmlessly on the pipe
    return fd;
}

bool sendAll(IoHandle handle, const uint8_t* data, size_t size) {
    while (size > 0) {
        ssize_t written = send(int(handle), data, size, MSG_NOSIGNAL);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        data += written;
        size -= size_t(written);
    }
    return true;
}

long receiveSome(IoHandle handle, uint8_t* buffer, size_t size) {
    ssize_t got = recv(int(handle), buffer, size, 0);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) return -1;
    return got < 0 ? 0 : long(got);
}

IoHandle duplicateHandle(IoHandle handle) {
    int fd = dup(int(handle));
    return fd < 0 ? noIoHandle : fd;
}

void closeHandle(IoHandle handle) {
    if (handle >= 0) close(int(handle));
}

IoHandle makeWakeHandle(std::string* error) {
    int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0 && error) *error = std::string("eventfd: ") + std::strerror(errno);
    return fd < 0 ? noIoHandle : fd;
}

void signalWake(IoHandle wake) {
    uint64_t one = 1;
    if (write(int(wake), &one, sizeof one) < 0) {
        // The counter is saturated: the thread is awake anyway.
    }
}

void drainWake(IoHandle wake) {
    uint64_t count;
    if (read(int(wake), &count, sizeof count) < 0) {
        // Nothing to drain.
    }
}

void pollHandles(std::vector<PollEntry>& entries, int timeoutMs) {
    std::vector<pollfd> fds;
    for (const PollEntry& entry : entries) fds.push_back({int(entry.handle), POLLIN, 0});
    poll(fds.data(), fds.size(), timeoutMs);
    for (size_t i = 0; i < entries.size(); ++i) {
        entries[i].readable = fds[i].revents & POLLIN;
        entries[i].ready = fds[i].revents != 0;
    }
}
