#include "platform/replace_file.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>

static std::atomic<std::size_t> writeLimit{SIZE_MAX};
static std::atomic<int> writeLimitError{0};

void limitReplaceFileWritesForTests(std::size_t bytes, int error) {
    writeLimitError.store(error);
    writeLimit.store(bytes);
}

static int errnoOf(DWORD error) {
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION: return EACCES;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return ENOSPC;
    default: return EIO;
    }
}

int replaceFileContents(const std::string& path, std::span<const std::uint8_t> bytes) {
    // The process id keeps two writers of one path apart; CREATE_NEW never
    // takes over someone else's file.
    std::string temporary = path + "." + std::to_string(GetCurrentProcessId()) + ".tmp";
    HANDLE file = CreateFileA(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return errnoOf(GetLastError());
    int code = 0;
    std::size_t done = 0;
    std::size_t limit = writeLimit.load();
    while (code == 0 && done < bytes.size()) {
        if (done >= limit) {
            code = writeLimitError.load();
            break;
        }
        DWORD piece = DWORD(std::min<std::size_t>(std::min(bytes.size(), limit) - done, INT_MAX));
        DWORD put = 0;
        if (!WriteFile(file, bytes.data() + done, piece, &put, nullptr))
            code = errnoOf(GetLastError());
        else if (put == 0)
            code = EIO;
        else
            done += put;
    }
    if (code == 0 && !FlushFileBuffers(file))
        code = errnoOf(GetLastError());
    if (!CloseHandle(file) && code == 0)
        code = errnoOf(GetLastError());
    if (code == 0 && !MoveFileExA(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        code = errnoOf(GetLastError());
    if (code != 0)
        DeleteFileA(temporary.c_str());
    return code;
}
