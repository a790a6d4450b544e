#include "testing/clock/test_clock.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

// ---- scaled ----

static std::atomic<double> scaleFactor{1.0};
static SteadyTime scaledOrigin;  // written before the clock is installed

static SteadyTime scaledNow() {
    auto real = std::chrono::steady_clock::now() - scaledOrigin;
    auto fast = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double, std::nano>(double(real.count()) * scaleFactor.load()));
    return scaledOrigin + fast;
}

static void scaledSleepUntil(SteadyTime deadline) {
    auto left = deadline - scaledNow();
    if (left <= std::chrono::nanoseconds(0)) {
        std::this_thread::yield();
        return;
    }
    // A real sleep can end early (MinGW's timers are coarse): sleep again
    // until the scaled deadline has passed.
    while (left > std::chrono::nanoseconds(0)) {
        auto real = std::chrono::duration<double, std::nano>(double(left.count()) / scaleFactor.load());
        std::this_thread::sleep_for(std::chrono::duration_cast<std::chrono::nanoseconds>(real));
        left = deadline - scaledNow();
    }
}

static const Clock scaledClock = {scaledNow, scaledSleepUntil};

void useScaledClock(double factor) {
    scaleFactor.store(factor > 0 ? factor : 1.0);
    scaledOrigin = std::chrono::steady_clock::now();
    setClock(&scaledClock);
}

// ---- virtual ----

static std::mutex virtualMutex;
static std::condition_variable virtualChanged;
static SteadyTime virtualTime;
static std::multiset<SteadyTime> sleeperDeadlines;
static long long sleepersWoken = 0;
// Per sleeper, the virtual time it last compared its deadline with: once every
// sleeper has seen the time now, who is still asleep is settled.
static std::multiset<SteadyTime> sleeperLastSeen;

static SteadyTime virtualNow() {
    std::lock_guard lock(virtualMutex);
    return virtualTime;
}

static void virtualSleepUntil(SteadyTime deadline) {
    std::unique_lock lock(virtualMutex);
    if (deadline <= virtualTime) {
        // Let other threads in, as a real zero sleep would.
        lock.unlock();
        std::this_thread::yield();
        return;
    }
    auto entry = sleeperDeadlines.insert(deadline);
    auto seen = sleeperLastSeen.insert(virtualTime);
    virtualChanged.notify_all();
    virtualChanged.wait(lock, [&] {
        if (*seen != virtualTime) {
            sleeperLastSeen.erase(seen);
            seen = sleeperLastSeen.insert(virtualTime);
            virtualChanged.notify_all();
        }
        return virtualTime >= deadline;
    });
    sleeperDeadlines.erase(entry);
    sleeperLastSeen.erase(seen);
    ++sleepersWoken;
    virtualChanged.notify_all();
}

static const Clock virtualClock = {virtualNow, virtualSleepUntil};

void useVirtualClock() {
    {
        std::lock_guard lock(virtualMutex);
        // Any fixed start will do; far from zero so that "now minus one second" stays valid.
        virtualTime = SteadyTime(std::chrono::hours(1000));
    }
    setClock(&virtualClock);
}

// Moves the time on and returns how many woken sleepers to wait for.
static long long advanceLocked(std::chrono::nanoseconds duration) {
    virtualTime += duration;
    long long due = 0;
    for (SteadyTime deadline : sleeperDeadlines) {
        if (deadline > virtualTime) break;
        ++due;
    }
    virtualChanged.notify_all();
    return sleepersWoken + due;
}

void advanceVirtualClock(std::chrono::nanoseconds duration) {
    std::lock_guard lock(virtualMutex);
    advanceLocked(duration);
}

bool advanceVirtualClockAndSettle(std::chrono::nanoseconds duration, std::chrono::milliseconds realTimeout) {
    std::unique_lock lock(virtualMutex);
    advanceLocked(duration);
    return virtualChanged.wait_for(lock, realTimeout, [] {
        return sleeperLastSeen.empty() || *sleeperLastSeen.begin() >= virtualTime;
    });
}

int virtualClockSleepers() {
    std::lock_guard lock(virtualMutex);
    return int(sleeperDeadlines.size());
}

bool waitForVirtualClockSleepers(int count, std::chrono::milliseconds realTimeout) {
    std::unique_lock lock(virtualMutex);
    return virtualChanged.wait_for(lock, realTimeout, [&] { return int(sleeperDeadlines.size()) >= count; });
}

bool runVirtualClockFor(std::chrono::nanoseconds total, std::chrono::nanoseconds step, int sleepers,
                        std::chrono::milliseconds realTimeout) {
    std::unique_lock lock(virtualMutex);
    if (!virtualChanged.wait_for(lock, realTimeout, [&] { return int(sleeperDeadlines.size()) >= sleepers; }))
        return false;
    for (std::chrono::nanoseconds done{0}; done < total; done += step) {
        long long wokenTarget = advanceLocked(std::min(step, total - done));
        if (!virtualChanged.wait_for(lock, realTimeout, [&] {
                return sleepersWoken >= wokenTarget && int(sleeperDeadlines.size()) >= sleepers;
            }))
            return false;
    }
    return true;
}

void useSteadyClock() { setClock(nullptr); }

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}
