#include "testing/pipes/echo_pipe.h"

#include <windows.h>

bool startEchoPipe(EchoPipe* pipe, const std::string& pipeName) {
    HANDLE server = CreateNamedPipeA(pipeName.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT,
                                     1, 4096, 4096, 0, nullptr);
    if (server == INVALID_HANDLE_VALUE) return false;
    pipe->server = std::thread([server] {
        // A client that came before the wait is connected already.
        if (ConnectNamedPipe(server, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED) {
            char buffer[256];
            DWORD got = 0, put = 0;
            while (ReadFile(server, buffer, sizeof buffer, &got, nullptr) && got > 0)
                if (!WriteFile(server, buffer, got, &put, nullptr) || put != got) break;
        }
        CloseHandle(server);
    });
    return true;
}

void joinEchoPipe(EchoPipe* pipe) {
    if (pipe->server.joinable()) pipe->server.join();
}
