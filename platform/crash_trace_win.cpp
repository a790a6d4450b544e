#include "platform/crash_trace.h"

#include <windows.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

constexpr int MAX_FRAMES = 16;

// Set once at installation, read when the program crashes.
char logPath[MAX_PATH * 4];
LPTOP_LEVEL_EXCEPTION_FILTER previousFilter = nullptr;
volatile LONG tracing = 0;

struct Line {
    char text[3072];
    size_t used = 0;
    void add(const char* part) {
        while (*part && used < sizeof text - 3) text[used++] = *part++;
    }
};

void addTime(Line& line) {
    SYSTEMTIME now;
    GetSystemTime(&now);
    char text[40];
    std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", now.wYear, now.wMonth, now.wDay, now.wHour,
                  now.wMinute, now.wSecond);
    line.add(text);
}

void addFrame(Line& line, void* address) {
    HMODULE module = nullptr;
    char path[MAX_PATH] = "";
    char text[MAX_PATH + 40];
    if (GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           static_cast<const char*>(address), &module) &&
        GetModuleFileNameA(module, path, sizeof path)) {
        const char* name = std::strrchr(path, '\\');
        std::snprintf(text, sizeof text, " %s+0x%llx", name ? name + 1 : path,
                      static_cast<unsigned long long>(static_cast<char*>(address) - reinterpret_cast<char*>(module)));
    } else {
        std::snprintf(text, sizeof text, " 0x%llx", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(address)));
    }
    line.add(text);
}

void writeLine(Line& line, void* faultAddress, int skipFrames) {
    line.add(" at ");
    addTime(line);
    line.add(" UTC; backtrace:");
    if (faultAddress) addFrame(line, faultAddress);
    void* frames[MAX_FRAMES];
    USHORT count = CaptureStackBackTrace(DWORD(skipFrames), MAX_FRAMES, frames, nullptr);
    for (USHORT i = 0; i < count; ++i) addFrame(line, frames[i]);
    line.text[line.used++] = '\r';
    line.text[line.used++] = '\n';
    DWORD put = 0;
    HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
    if (error && error != INVALID_HANDLE_VALUE) WriteFile(error, line.text, DWORD(line.used), &put, nullptr);
    if (!logPath[0]) return;
    HANDLE log = CreateFileA(logPath, FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                             nullptr);
    if (log == INVALID_HANDLE_VALUE) return;
    WriteFile(log, line.text, DWORD(line.used), &put, nullptr);
    CloseHandle(log);
}

LONG WINAPI onUnhandledException(EXCEPTION_POINTERS* exception) {
    if (InterlockedExchange(&tracing, 1) == 0) {
        Line line;
        char text[64];
        std::snprintf(text, sizeof text, "Crashed: exception 0x%08lX",
                      static_cast<unsigned long>(exception->ExceptionRecord->ExceptionCode));
        line.add(text);
        writeLine(line, exception->ExceptionRecord->ExceptionAddress, 1);
    }
    // Then the crash goes on as it would have: the system's report.
    return previousFilter ? previousFilter(exception) : EXCEPTION_CONTINUE_SEARCH;
}

void onAbort(int) {
    if (InterlockedExchange(&tracing, 1) == 0) {
        Line line;
        line.add("Crashed: signal 22 (SIGABRT)");
        writeLine(line, nullptr, 1);
    }
    std::signal(SIGABRT, SIG_DFL);
    std::raise(SIGABRT);
}

}  // namespace

void installCrashTrace(const std::string& path) {
    std::memset(logPath, 0, sizeof logPath);
    if (path.size() < sizeof logPath) std::memcpy(logPath, path.data(), path.size());
    previousFilter = SetUnhandledExceptionFilter(onUnhandledException);
    std::signal(SIGABRT, onAbort);
}
