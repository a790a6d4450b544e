#pragma once
// Opening a file the user named. Only a regular file is taken, and the check
// is made without blocking: a plain open of a named pipe waits for a writer,
// and a device node may wait for ever on its first read.
#include <cstdint>
#include <string>
#include <vector>

struct RegularFile {
    int fd = -1;             // open for reading (blocking reads), -1 on failure
    int error = 0;           // errno of a failed open or fstat
    bool notRegular = false; // it opened, but is a folder, pipe, device or socket
    std::uint64_t size = 0;
};

RegularFile openRegularFile(const std::string& path);

struct WholeFile {
    std::vector<std::uint8_t> bytes; // empty on failure
    int error = 0;                   // errno of a failure: EFBIG over the limit, EIO when it ended early or grew
    bool notRegular = false;
    bool ok() const { return error == 0 && !notRegular; }
};

// The whole of a regular file, opened as openRegularFile does; a file larger
// than maxBytes is refused before anything is read.
WholeFile readWholeRegularFile(const std::string& path, std::uint64_t maxBytes);
