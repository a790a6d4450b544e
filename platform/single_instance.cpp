#include "platform/single_instance.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

static int lockSocket = -1;

static socklen_t abstractAddress(const char* name, sockaddr_un* address) {
    std::memset(address, 0, sizeof(*address));
    address->sun_family = AF_UNIX;
    // A leading zero byte puts the name in the abstract namespace: it vanishes
    // with the process, so a crashed copy never leaves a stale lock behind.
    size_t length = std::strlen(name);
    if (length > sizeof(address->sun_path) - 1) length = sizeof(address->sun_path) - 1;
    std::memcpy(address->sun_path + 1, name, length);
    return socklen_t(offsetof(sockaddr_un, sun_path) + 1 + length);
}

static void askFirstCopyToRaise(const sockaddr_un& address, socklen_t length) {
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return;
    if (connect(s, reinterpret_cast<const sockaddr*>(&address), length) == 0) {
        const char request = 'R';
        (void)!write(s, &request, 1);
    }
    close(s);
}

InstanceLock acquireInstanceLock(const char* name, const char*) {
    sockaddr_un address;
    socklen_t length = abstractAddress(name, &address);
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s < 0) return InstanceLock::unavailable;
    if (bind(s, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
        int error = errno;
        close(s);
        if (error != EADDRINUSE) return InstanceLock::unavailable;
        askFirstCopyToRaise(address, length);
        return InstanceLock::anotherRunning;
    }
    if (listen(s, 8) != 0) {
        close(s);
        return InstanceLock::unavailable;
    }
    lockSocket = s;
    return InstanceLock::acquired;
}

bool takeRaiseRequest() {
    if (lockSocket < 0) return false;
    bool asked = false;
    for (;;) {
        int peer = accept4(lockSocket, nullptr, nullptr, SOCK_CLOEXEC);
        if (peer < 0) break;
        // Any connection is a request; the byte it carries needs no reply.
        asked = true;
        close(peer);
    }
    return asked;
}

void releaseInstanceLock() {
    if (lockSocket >= 0) close(lockSocket);
    lockSocket = -1;
}
