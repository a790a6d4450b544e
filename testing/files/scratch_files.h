#pragma once
// Files for tests that the two systems make differently.
#include <string>

// A fresh, empty folder in the temporary folder whose name starts with
// prefix; "" when none could be made.
std::string makeScratchFolder(const std::string& prefix);

// A named pipe with no writer, which a plain open would wait on. On Linux a
// FIFO at `where`; on Windows a pipe of the system's pipe namespace named
// after `where`'s file name. Returns the path to open, "" on failure.
std::string makeIdlePipe(const std::string& where);

// Releases a reader blocked in opening the pipe: a writer arrives and leaves.
void releaseIdlePipe(const std::string& path);
