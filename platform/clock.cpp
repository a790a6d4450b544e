#include "platform/clock.h"

#include <atomic>
#include <thread>

static SteadyTime steadyNow() { return std::chrono::steady_clock::now(); }
// MinGW's sleeps can wake a little early (the system timer's granularity):
// sleep again until the deadline has really passed.
static void steadySleepUntil(SteadyTime deadline) {
    do std::this_thread::sleep_until(deadline);
    while (std::chrono::steady_clock::now() < deadline);
}

static const Clock steadyClock = {steadyNow, steadySleepUntil};
static std::atomic<const Clock*> currentClock{&steadyClock};

void setClock(const Clock* clock) { currentClock.store(clock ? clock : &steadyClock); }

bool clockIsSteady() { return currentClock.load() == &steadyClock; }

SteadyTime clockNow() { return currentClock.load()->now(); }

void clockSleepUntil(SteadyTime deadline) { currentClock.load()->sleepUntil(deadline); }

void clockSleepFor(std::chrono::nanoseconds duration) { clockSleepUntil(clockNow() + duration); }

