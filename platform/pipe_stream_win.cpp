#include "platform/pipe_stream.h"

#include "platform/clock.h"

#include <windows.h>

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
