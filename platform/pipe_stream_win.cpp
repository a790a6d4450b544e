#include "platform/pipe_stream.h"

#include "platform/clock.h"

#include <windows.h>

#include <cstring>

// "\\machine\pipe\name" with a name: nothing else is opened, so a file
// that happens to have the name is never taken for the pipe.
static bool isPipeName(const std::string& name) {
    if (name.size() < 2 || name[0] != '\\' || name[1] != '\\') return false;
    size_t machineEnd = name.find('\\', 2);
    if (machineEnd == std::string::npos) return false;
    const char* rest = name.c_str() + machineEnd + 1;
    return _strnicmp(rest, "pipe\\", 5) == 0 && rest[5] != 0;
}

// The client end of the pipe, opened for overlapped I/O so Asio can wait on
// it; INVALID_HANDLE_VALUE when it cannot be had.
static HANDLE openPipeHandle(const std::string& pipeName, int busyWaitMs, int busyPollMs) {
    SteadyTime deadline = clockNow() + std::chrono::milliseconds(busyWaitMs);
    for (;;) {
        HANDLE pipe = CreateFileA(pipeName.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_OVERLAPPED, nullptr);
        if (pipe != INVALID_HANDLE_VALUE) return pipe;
        // Every instance busy: wait for one to come free, on the clock seam.
        if (GetLastError() != ERROR_PIPE_BUSY || clockNow() >= deadline) return INVALID_HANDLE_VALUE;
        clockSleepMs(busyPollMs);
    }
}

bool openPipeStream(const std::string& pipeName, ByteStream& stream, int busyWaitMs, int busyPollMs) {
    if (!isPipeName(pipeName)) return false;
    HANDLE pipe = openPipeHandle(pipeName, busyWaitMs, busyPollMs);
    if (pipe == INVALID_HANDLE_VALUE) return false;
    DWORD mode = PIPE_READMODE_BYTE;
    SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr);
    std::error_code error;
    stream.pipe.assign(pipe, error);
    if (error) {
        CloseHandle(pipe);
        return false;
    }
    return true;
}
