#include "testing/files/scratch_files.h"

#include <windows.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <vector>

std::string makeScratchFolder(const std::string& prefix) {
    static std::atomic<unsigned> serial{0};
    std::filesystem::path base = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = prefix + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(serial++);
        if (CreateDirectoryA((base / name).string().c_str(), nullptr)) return (base / name).string();
        if (GetLastError() != ERROR_ALREADY_EXISTS) return "";
    }
    return "";
}

// The server ends stay open for the whole run: the pipe exists while they do.
static std::mutex pipesMutex;
static std::vector<HANDLE> pipes;

std::string makeIdlePipe(const std::string& where) {
    std::string name = "\\\\.\\pipe\\voka-test-" + std::to_string(GetCurrentProcessId()) + "-" +
                       std::filesystem::path(where).filename().string();
    HANDLE pipe = CreateNamedPipeA(name.c_str(), PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE | PIPE_WAIT,
                                   PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, nullptr);
    if (pipe == INVALID_HANDLE_VALUE) return "";
    std::lock_guard lock(pipesMutex);
    pipes.push_back(pipe);
    return name;
}

// Opening a pipe's client end never waits on Windows: nothing to release.
void releaseIdlePipe(const std::string&) {}
