// voka-pipe-relay: serves a Windows named pipe and relays each client that
// opens it to a TCP server. Under Wine the stand-in simulator serves TCP from
// the Linux side only; through the relay the Windows program's own pipe
// transport talks to it.
//
//   voka-pipe-relay PIPE-NAME PORT     (\\.\pipe\PIPE-NAME to 127.0.0.1:PORT)
//
// Prints "relay ready" once the pipe exists; serves until killed.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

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

static void relay(HANDLE pipe, unsigned short port) {
    SOCKET tcp = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (tcp == INVALID_SOCKET || connect(tcp, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        std::fprintf(stderr, "relay: cannot reach 127.0.0.1:%u\n", port);
        if (tcp != INVALID_SOCKET) closesocket(tcp);
        DisconnectNamedPipe(pipe);
        CloseHandle(pipe);
        return;
    }
    std::thread toServer([pipe, tcp] {
        char buffer[8192];
        DWORD got = 0;
        while (pipeTransfer(pipe, false, buffer, sizeof buffer, &got) && got > 0)
            if (send(tcp, buffer, int(got), 0) != int(got)) break;
        shutdown(tcp, SD_SEND);
    });
    char buffer[8192];
    int got;
    while ((got = recv(tcp, buffer, sizeof buffer, 0)) > 0) {
        DWORD put = 0;
        if (!pipeTransfer(pipe, true, buffer, DWORD(got), &put) || put != DWORD(got)) break;
    }
    // The server left: the client sees the pipe end, which also ends the reader.
    CancelIoEx(pipe, nullptr);
    DisconnectNamedPipe(pipe);
    toServer.join();
    closesocket(tcp);
    CloseHandle(pipe);
}

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: voka-pipe-relay PIPE-NAME PORT\n");
        return 2;
    }
    std::string name = std::string("\\\\.\\pipe\\") + argv[1];
    unsigned short port = static_cast<unsigned short>(std::atoi(argv[2]));
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return 1;
    bool announced = false;
    for (;;) {
        HANDLE pipe = CreateNamedPipeA(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                       PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, PIPE_UNLIMITED_INSTANCES,
                                       65536, 65536, 0, nullptr);
        if (pipe == INVALID_HANDLE_VALUE) {
            std::fprintf(stderr, "relay: cannot make %s (error %lu)\n", name.c_str(), GetLastError());
            return 1;
        }
        if (!announced) {
            std::printf("relay ready\n");
            std::fflush(stdout);
            announced = true;
        }
        OVERLAPPED overlapped = {};
        overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        DWORD unused = 0;
        bool connected = ConnectNamedPipe(pipe, &overlapped) || GetLastError() == ERROR_PIPE_CONNECTED ||
                         (GetLastError() == ERROR_IO_PENDING && GetOverlappedResult(pipe, &overlapped, &unused, TRUE));
        CloseHandle(overlapped.hEvent);
        if (!connected) {
            CloseHandle(pipe);
            continue;
        }
        std::thread(relay, pipe, port).detach();
    }
}
