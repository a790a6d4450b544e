#include "testing/simserver/server_io.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <algorithm>
#include <climits>
#include <mutex>
#include <thread>

static std::string socketError(const std::string& what) {
    return what + ": Winsock error " + std::to_string(WSAGetLastError());
}

bool startServerIo(std::string* error) {
    static std::once_flag once;
    static int result = 0;
    std::call_once(once, [] {
        WSADATA data;
        result = WSAStartup(MAKEWORD(2, 2), &data);
    });
    if (result != 0 && error) *error = "WSAStartup: error " + std::to_string(result);
    return result == 0;
}

IoHandle listenLoopbackTcp(bool ipv6, uint16_t port, uint16_t* boundPort, std::string* error) {
    SOCKET fd = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (fd == INVALID_SOCKET) {
        if (error) *error = socketError("socket");
        return noIoHandle;
    }
    sockaddr_storage address{};
    int length;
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
        if (error) *error = socketError(ipv6 ? "[::1]" : "127.0.0.1");
        closesocket(fd);
        return noIoHandle;
    }
    *boundPort = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                            : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
    return IoHandle(fd);
}

// ---- the named pipe ----
//
// The serving thread polls sockets only, so each client of the pipe is
// relayed to a loopback TCP listener of its own, and the thread takes it from
// there like any TCP client. Several instances wait at once, so that clients
// opening close together never find the pipe busy.

constexpr int waitingInstances = 4;

struct PipeListener {
    std::string name;
    SOCKET inner = INVALID_SOCKET;  // where the relays connect
    uint16_t innerPort = 0;
    HANDLE stop = nullptr;
    HANDLE instances[waitingInstances] = {};
    OVERLAPPED connects[waitingInstances] = {};
    bool connectedAtOnce[waitingInstances] = {};  // the client came before the wait began
    std::thread acceptor;

    std::mutex mutex;  // guards the two lists below; the acceptor adds, closePipeListener ends them
    std::vector<SOCKET> relaySockets;
    std::vector<std::thread> relays;
};

// Overlapped, so that a read waiting on one side never holds up a write the
// other direction makes on the same handle.
static bool pipeTransfer(HANDLE pipe, bool write, char* buffer, DWORD size, DWORD* moved) {
    OVERLAPPED overlapped = {};
    overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    BOOL started = write ? WriteFile(pipe, buffer, size, nullptr, &overlapped)
                         : ReadFile(pipe, buffer, size, nullptr, &overlapped);
    bool ok = (started || GetLastError() == ERROR_IO_PENDING) && GetOverlappedResult(pipe, &overlapped, moved, TRUE);
    CloseHandle(overlapped.hEvent);
    return ok;
}

static void relay(HANDLE pipe, SOCKET tcp) {
    std::thread toServer([pipe, tcp] {
        char buffer[8192];
        DWORD got = 0;
        while (pipeTransfer(pipe, false, buffer, sizeof buffer, &got) && got > 0)
            if (send(tcp, buffer, int(got), 0) != int(got)) break;
        shutdown(tcp, SD_SEND);  // the server sees the client leave
    });
    char buffer[8192];
    int got;
    while ((got = recv(tcp, buffer, sizeof buffer, 0)) > 0) {
        DWORD put = 0;
        if (!pipeTransfer(pipe, true, buffer, DWORD(got), &put) || put != DWORD(got)) break;
    }
    // The server closed (or is stopping). Closing our end, not disconnecting
    // it, leaves what the client has not read yet readable, and then breaks
    // the pipe as a simulator that quits does.
    CancelIoEx(pipe, nullptr);
    toServer.join();
    CloseHandle(pipe);
}

// A new instance in slot i, already waiting for its client.
static bool openInstance(PipeListener* listener, int i) {
    HANDLE pipe = CreateNamedPipeA(listener->name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                   PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                                   PIPE_UNLIMITED_INSTANCES, 65536, 65536, 0, nullptr);
    if (pipe == INVALID_HANDLE_VALUE) return false;
    OVERLAPPED& connect = listener->connects[i];
    ResetEvent(connect.hEvent);
    listener->connectedAtOnce[i] = false;
    if (ConnectNamedPipe(pipe, &connect)) {
        listener->connectedAtOnce[i] = true;
        SetEvent(connect.hEvent);
    } else {
        DWORD error = GetLastError();
        if (error == ERROR_PIPE_CONNECTED) {
            listener->connectedAtOnce[i] = true;
            SetEvent(connect.hEvent);
        } else if (error != ERROR_IO_PENDING) {
            CloseHandle(pipe);
            return false;
        }
    }
    listener->instances[i] = pipe;
    return true;
}

static void startRelay(PipeListener* listener, HANDLE pipe) {
    SOCKET tcp = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(listener->innerPort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (tcp == INVALID_SOCKET || connect(tcp, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (tcp != INVALID_SOCKET) closesocket(tcp);
        DisconnectNamedPipe(pipe);
        CloseHandle(pipe);
        return;
    }
    std::lock_guard lock(listener->mutex);
    listener->relaySockets.push_back(tcp);
    listener->relays.emplace_back(relay, pipe, tcp);
}

static void acceptPipeClients(PipeListener* listener) {
    HANDLE waits[waitingInstances + 1];
    for (;;) {
        int count = 0;
        int slots[waitingInstances];
        for (int i = 0; i < waitingInstances; ++i)
            if (listener->instances[i]) slots[count] = i, waits[count++] = listener->connects[i].hEvent;
        waits[count] = listener->stop;
        DWORD which = WaitForMultipleObjects(DWORD(count + 1), waits, FALSE, INFINITE);
        if (which == WAIT_OBJECT_0 + DWORD(count) || which >= WAIT_OBJECT_0 + DWORD(count + 1)) return;
        int slot = slots[which - WAIT_OBJECT_0];
        HANDLE pipe = listener->instances[slot];
        DWORD unused = 0;
        bool connected = listener->connectedAtOnce[slot] ||
                         GetOverlappedResult(pipe, &listener->connects[slot], &unused, FALSE);
        listener->instances[slot] = nullptr;
        // The next one waits before this client is served.
        openInstance(listener, slot);
        if (connected)
            startRelay(listener, pipe);
        else
            CloseHandle(pipe);
    }
}

PipeListener* listenNamedPipe(const std::string& pipeName, int, std::string* error) {
    // The backlog has no match here: instances are made as clients take them.
    auto* listener = new PipeListener();
    listener->name = pipeName;
    std::string innerError;
    listener->inner = SOCKET(listenLoopbackTcp(false, 0, &listener->innerPort, &innerError));
    listener->stop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    bool ok = listener->inner != INVALID_SOCKET && listener->stop;
    for (int i = 0; i < waitingInstances && ok; ++i) {
        listener->connects[i].hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        ok = listener->connects[i].hEvent && openInstance(listener, i);
        if (!ok) innerError = pipeName + ": cannot be made (error " + std::to_string(GetLastError()) + ")";
    }
    if (!ok) {
        if (error) *error = innerError;
        closePipeListener(listener);
        return nullptr;
    }
    listener->acceptor = std::thread(acceptPipeClients, listener);
    return listener;
}

IoHandle pipeListenerHandle(PipeListener* listener) { return IoHandle(listener->inner); }
std::string pipeListenerPath(PipeListener* listener) { return listener->name; }

void closePipeListener(PipeListener* listener) {
    if (!listener) return;
    if (listener->acceptor.joinable()) {
        SetEvent(listener->stop);
        listener->acceptor.join();
    }
    for (int i = 0; i < waitingInstances; ++i) {
        if (listener->instances[i] && listener->connectedAtOnce[i]) {
            CloseHandle(listener->instances[i]);
        } else if (listener->instances[i]) {
            CancelIoEx(listener->instances[i], &listener->connects[i]);
            DWORD unused = 0;
            GetOverlappedResult(listener->instances[i], &listener->connects[i], &unused, TRUE);
            CloseHandle(listener->instances[i]);
        }
        if (listener->connects[i].hEvent) CloseHandle(listener->connects[i].hEvent);
    }
    // Relays whose client the server never took still wait on their socket.
    for (SOCKET tcp : listener->relaySockets) shutdown(tcp, SD_BOTH);
    for (std::thread& relayThread : listener->relays) relayThread.join();
    for (SOCKET tcp : listener->relaySockets) closesocket(tcp);
    if (listener->inner != INVALID_SOCKET) closesocket(listener->inner);
    if (listener->stop) CloseHandle(listener->stop);
    delete listener;
}

// ---- connections ----

IoHandle acceptClient(IoHandle listener) {
    SOCKET fd = accept(SOCKET(listener), nullptr, nullptr);
    if (fd == INVALID_SOCKET) return noIoHandle;
    BOOL one = TRUE;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
    return IoHandle(fd);
}

bool sendAll(IoHandle handle, const uint8_t* data, size_t size) {
    while (size > 0) {
        int written = send(SOCKET(handle), reinterpret_cast<const char*>(data), int(std::min<size_t>(size, INT_MAX)), 0);
        if (written == SOCKET_ERROR && WSAGetLastError() == WSAEINTR) continue;
        if (written <= 0) return false;
        data += written;
        size -= size_t(written);
    }
    return true;
}

long receiveSome(IoHandle handle, uint8_t* buffer, size_t size) {
    int got = recv(SOCKET(handle), reinterpret_cast<char*>(buffer), int(std::min<size_t>(size, INT_MAX)), 0);
    if (got == SOCKET_ERROR) {
        int error = WSAGetLastError();
        return error == WSAEWOULDBLOCK || error == WSAEINTR ? -1 : 0;
    }
    return long(got);
}

IoHandle duplicateHandle(IoHandle handle) {
    WSAPROTOCOL_INFOW info;
    if (WSADuplicateSocketW(SOCKET(handle), GetCurrentProcessId(), &info) != 0) return noIoHandle;
    SOCKET copy = WSASocketW(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, &info, 0, 0);
    return copy == INVALID_SOCKET ? noIoHandle : IoHandle(copy);
}

void closeHandle(IoHandle handle) {
    if (handle != noIoHandle) closesocket(SOCKET(handle));
}

// ---- waking the serving thread ----

// A datagram socket connected to itself: one byte makes it readable.
IoHandle makeWakeHandle(std::string* error) {
    SOCKET fd = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (fd == INVALID_SOCKET) {
        if (error) *error = socketError("wake-up socket");
        return noIoHandle;
    }
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    u_long nonBlocking = 1;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ioctlsocket(fd, FIONBIO, &nonBlocking) != 0) {
        if (error) *error = socketError("wake-up socket");
        closesocket(fd);
        return noIoHandle;
    }
    return IoHandle(fd);
}

void signalWake(IoHandle wake) {
    char one = 1;
    send(SOCKET(wake), &one, 1, 0);  // a full buffer means the thread is awake anyway
}

void drainWake(IoHandle wake) {
    char buffer[64];
    while (recv(SOCKET(wake), buffer, sizeof buffer, 0) > 0) {
    }
}

void pollHandles(std::vector<PollEntry>& entries, int timeoutMs) {
    std::vector<WSAPOLLFD> fds;
    for (const PollEntry& entry : entries) fds.push_back({SOCKET(entry.handle), POLLRDNORM, 0});
    WSAPoll(fds.data(), ULONG(fds.size()), timeoutMs);
    for (size_t i = 0; i < entries.size(); ++i) {
        entries[i].readable = fds[i].revents & POLLRDNORM;
        entries[i].ready = fds[i].revents != 0;
    }
}
