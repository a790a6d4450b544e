#include "platform/regular_file.h"

#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <cerrno>

// The errno that matches the common reasons a file does not open.
static int errnoOf(DWORD error) {
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME: return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION: return EACCES;
    default: return EIO;
    }
}

RegularFile openRegularFile(const std::string& path) {
    RegularFile file;
    // Opening never waits on Windows, even for a pipe or a device; the type
    // check after it keeps those out. Folders open only with BACKUP_SEMANTICS.
    HANDLE handle = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        file.error = errnoOf(GetLastError());
        return file;
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileType(handle) != FILE_TYPE_DISK) {
        file.notRegular = true;
        CloseHandle(handle);
        return file;
    }
    if (!GetFileInformationByHandle(handle, &info)) {
        file.error = errnoOf(GetLastError());
        CloseHandle(handle);
        return file;
    }
    if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        file.notRegular = true;
        CloseHandle(handle);
        return file;
    }
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_RDONLY | _O_BINARY);
    if (fd < 0) {
        file.error = EMFILE;
        CloseHandle(handle);
        return file;
    }
    file.fd = fd;
    file.size = (std::uint64_t(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    return file;
}
