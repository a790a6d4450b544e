#include "platform/pipe_stream.h"

#include "platform/clock.h"
#include "platform/pipe_path.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

static int tryPipeSocket(const sockaddr_un& address, int* error) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        *error = errno;
        return -1;
    }
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return fd;
    *error = errno;
    close(fd);
    return -1;
}

// The pipe's socket; -1 when it cannot be had. A full listen backlog is the
// busy pipe here.
static int openPipeSocket(const std::string& path, int busyWaitMs, int busyPollMs, const std::atomic<bool>* stop) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    int error = 0;
    int fd = tryPipeSocket(address, &error);
    SteadyTime deadline = clockNow() + std::chrono::milliseconds(busyWaitMs);
    while (fd < 0 && error == EAGAIN && clockNow() < deadline && !(stop && stop->load())) {
        clockSleepMs(busyPollMs);
        fd = tryPipeSocket(address, &error);
    }
    return fd;
}

bool openPipeStream(const std::string& pipeName, ByteStream& stream, int busyWaitMs, int busyPollMs,
                    const std::atomic<bool>* stop) {
    std::string path = pipeSocketPath(pipeName);
    if (path.empty()) return false;
    int fd = openPipeSocket(path, busyWaitMs, busyPollMs, stop);
    if (fd < 0) return false;
    std::error_code error;
    stream.socket.assign(asio::generic::stream_protocol(AF_UNIX, 0), fd, error);
    if (error) {
        close(fd);
        return false;
    }
    return true;
}
