#include "platform/socket_wait.h"

#include <winsock2.h>

ConnectProgress startConnect(std::intptr_t socket, const void* address, int addressLength, int* error) {
    if (connect(SOCKET(socket), static_cast<const sockaddr*>(address), addressLength) == 0)
        return ConnectProgress::connected;
    int code = WSAGetLastError();
    if (code == WSAEWOULDBLOCK) return ConnectProgress::pending;
    *error = code;
    return ConnectProgress::failed;
}

ConnectProgress waitForConnect(std::intptr_t socket, int timeoutMs, int* error) {
    // select, not WSAPoll: older Windows never reports a refused connect to WSAPoll.
    SOCKET s = SOCKET(socket);
    fd_set writable, failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(s, &writable);
    FD_SET(s, &failed);
    timeval limit{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    int ready = select(0, nullptr, &writable, &failed, &limit);
    if (ready == SOCKET_ERROR) {
        *error = WSAGetLastError();
        return ConnectProgress::failed;
    }
    if (ready == 0) return ConnectProgress::pending;
    int result = 0;
    int length = sizeof result;
    if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&result), &length) != 0)
        result = WSAGetLastError();
    if (result == 0 && FD_ISSET(s, &writable)) return ConnectProgress::connected;
    *error = result ? result : WSAECONNREFUSED;
    return ConnectProgress::failed;
}
