#include "app/shutdown_watch.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>

// Written by the UI thread, read by the watchdog, both under `lock`.
static std::mutex lock;
static std::condition_variable changed;
static const char* waitingFor = nullptr;
static std::chrono::milliseconds waitBound{0};
static std::chrono::steady_clock::time_point deadline;
static unsigned waitNumber = 0;
static bool over = false;
// UI thread only.
static std::thread watchdog;

static void watch() {
    std::unique_lock guard(lock);
    while (!over) {
        if (!waitingFor) {
            changed.wait(guard);
            continue;
        }
        unsigned number = waitNumber;
        if (changed.wait_until(guard, deadline, [&] { return over || waitNumber != number; })) continue;
        std::fprintf(stderr, "The %s thread did not stop within %lld ms: ending without it.\n", waitingFor,
                     static_cast<long long>(waitBound.count()));
        std::fflush(stderr);
        std::fflush(stdout);
        std::_Exit(1);
    }
}

void watchShutdownWait(const char* thread, std::chrono::milliseconds bound) {
    {
        std::lock_guard guard(lock);
        waitingFor = thread;
        waitBound = bound;
        deadline = std::chrono::steady_clock::now() + bound;
        ++waitNumber;
        over = false;
    }
    changed.notify_all();
    if (watchdog.joinable()) return;
    try {
        watchdog = std::thread(watch);
    } catch (const std::system_error&) {
        // Without a watchdog the waits are only unbounded, as they were.
    }
}

void endShutdownWaits() {
    {
        std::lock_guard guard(lock);
        over = true;
        waitingFor = nullptr;
    }
    changed.notify_all();
    if (watchdog.joinable()) watchdog.join();
}
