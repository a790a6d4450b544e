// Loaded by crash_trace_test on a thread of its own: the loader runs this
// constructor while it holds its lock, and the constructor never returns, so
// the lock stays taken for as long as the process lives.
#include <unistd.h>

#include <cstdlib>

[[gnu::constructor]] static void holdTheLoaderLock() {
    const char* fd = std::getenv("VOKA_LOADER_LOCK_HELD_FD");
    if (fd) (void)!write(std::atoi(fd), "x", 1);
    for (;;) pause();
}
