#pragma once
// The one clock that every wait in the device link, the DFU flasher and the
// lighting monitor goes through. The application runs on the steady clock;
// tests install a faster or a virtual one (testing/clock) so that the long
// time-outs take milliseconds.
#include <chrono>

using SteadyTime = std::chrono::steady_clock::time_point;

struct Clock {
    SteadyTime (*now)();
    void (*sleepUntil)(SteadyTime deadline);
};

// Installs a clock for the whole process; nullptr puts the steady clock back.
// Tests call it from their own thread; the clock in use is an atomic pointer,
// read by every thread that waits.
void setClock(const Clock* clock);

// True while the steady clock is installed: clock time is real time, so a
// wait may as well be a real wait that another thread can cut short.
bool clockIsSteady();

SteadyTime clockNow();
void clockSleepUntil(SteadyTime deadline);
void clockSleepFor(std::chrono::nanoseconds duration);

inline void clockSleepMs(long long ms) { clockSleepFor(std::chrono::milliseconds(ms)); }
