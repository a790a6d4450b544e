#include "platform/socket_wait.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

ConnectProgress startConnect(std::intptr_t socket, const void* address, int addressLength, int* error) {
    if (connect(int(socket), static_cast<const sockaddr*>(address), socklen_t(addressLength)) == 0)
        return ConnectProgress::connected;
    if (errno == EINPROGRESS || errno == EINTR) return ConnectProgress::pending;
    *error = errno;
    return ConnectProgress::failed;
}

ConnectProgress waitForConnect(std::intptr_t socket, int timeoutMs, int* error) {
    pollfd entry{int(socket), POLLOUT, 0};
    int ready = poll(&entry, 1, timeoutMs);
    if (ready < 0) {
        if (errno == EINTR) return ConnectProgress::pending;
        *error = errno;
        return ConnectProgress::failed;
    }
    if (ready == 0) return ConnectProgress::pending;
    int result = 0;
    socklen_t length = sizeof result;
    if (getsockopt(int(socket), SOL_SOCKET, SO_ERROR, &result, &length) != 0) result = errno;
    if (result == 0) return ConnectProgress::connected;
    *error = result;
    return ConnectProgress::failed;
}
