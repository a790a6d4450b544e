#include "platform/pipe_stream.h"

#include "platform/clock.h"
#include "platform/stoppable_call.h"

#include <windows.h>

#include <cstring>
#include <memory>

// "\\machine\pipe\name" with a name: nothing else is opened, so a file
// that happens to have the name is never taken for the pipe.
static bool isPipeName(const std::string& name) {
    if (name.size() < 2 || name[0] != '\\' || name[1] != '\\') return false;
    size_t machineEnd = name.find('\\', 2);
    if (machineEnd == std::string::npos) return false;
    const char* rest = name.c_str() + machineEnd + 1;
    return _strnicmp(rest, "pipe\\", 5) == 0 && rest[5] != 0;
}

struct OpenAttempt {
    HANDLE pipe = INVALID_HANDLE_VALUE;
    DWORD error = 0;
};

// One open of the pipe. A pipe on another machine goes through the network,
// which may take its time-out of many seconds to answer: that open is left
// to a helper once *stop is set, and the helper closes what it opens late.
static OpenAttempt openOnce(const std::string& pipeName, const std::atomic<bool>* stop) {
    auto attempt = std::make_shared<OpenAttempt>();
    bool finished = callUnlessStopped(
        [attempt, pipeName] {
            attempt->pipe = CreateFileA(pipeName.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                        FILE_FLAG_OVERLAPPED, nullptr);
            attempt->error = GetLastError();
        },
        stop,
        [attempt] {
            if (attempt->pipe != INVALID_HANDLE_VALUE) CloseHandle(attempt->pipe);
        });
    if (!finished) return {INVALID_HANDLE_VALUE, ERROR_OPERATION_ABORTED};
    return *attempt;
}

// The client end of the pipe, opened for overlapped I/O so Asio can wait on
// it; INVALID_HANDLE_VALUE when it cannot be had.
static HANDLE openPipeHandle(const std::string& pipeName, int busyWaitMs, int busyPollMs,
                             const std::atomic<bool>* stop) {
    SteadyTime deadline = clockNow() + std::chrono::milliseconds(busyWaitMs);
    bool local = pipeName.compare(0, 4, "\\\\.\\") == 0;
    for (;;) {
        OpenAttempt attempt = openOnce(pipeName, local ? nullptr : stop);
        if (attempt.pipe != INVALID_HANDLE_VALUE) return attempt.pipe;
        // Every instance busy: wait for one to come free, on the clock seam.
        if (attempt.error != ERROR_PIPE_BUSY || clockNow() >= deadline || (stop && stop->load()))
            return INVALID_HANDLE_VALUE;
        clockSleepMs(busyPollMs);
    }
}

bool openPipeStream(const std::string& pipeName, ByteStream& stream, int busyWaitMs, int busyPollMs,
                    const std::atomic<bool>* stop) {
    if (!isPipeName(pipeName)) return false;
    HANDLE pipe = openPipeHandle(pipeName, busyWaitMs, busyPollMs, stop);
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
