#pragma once
// Clocks for tests. Each installs itself with setClock() and is removed again
// by useSteadyClock() (or by the ClockScope helpers at the end of a test).
#include "platform/clock.h"

#include <chrono>
#include <functional>

// Real time, sped up: a 27 s wait at factor 1000 takes 27 ms. Good for
// threaded tests that must not depend on who sleeps when.
void useScaledClock(double factor);

// Virtual time: it stands still until advanceVirtualClock() moves it; threads
// sleeping in it wake when it reaches their deadline. Good for exact timelines.
void useVirtualClock();
void advanceVirtualClock(std::chrono::nanoseconds duration);
// Advances, then waits (in real time, at most realTimeout) until every thread
// asleep in the virtual clock has compared its deadline with the new time, so
// that virtualClockSleepers() then counts exactly those not due. False on time-out.
[[nodiscard]] bool advanceVirtualClockAndSettle(std::chrono::nanoseconds duration,
                                                std::chrono::milliseconds realTimeout = std::chrono::milliseconds(2000));
// Threads asleep in the virtual clock right now.
int virtualClockSleepers();
// Waits (in real time, at most realTimeout) until at least `count` threads
// are asleep in the virtual clock. Returns false on time-out.
bool waitForVirtualClockSleepers(int count, std::chrono::milliseconds realTimeout = std::chrono::milliseconds(2000));
// Advances `total` in steps of `step`; after each step waits until `sleepers`
// threads are asleep again, so each thread gets to run at every step. Returns
// false, at once, when a wait is not over within realTimeout (a thread that
// never came back to sleep): the run did not happen as asked.
[[nodiscard]] bool runVirtualClockFor(std::chrono::nanoseconds total, std::chrono::nanoseconds step, int sleepers,
                                      std::chrono::milliseconds realTimeout = std::chrono::milliseconds(2000));

void useSteadyClock();

// Polls `condition` in real time until it holds; false when `limit` passes first.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(10));

// Puts the steady clock back when a test scope ends.
struct ClockScope {
    ClockScope() = default;
    ClockScope(const ClockScope&) = delete;
    ClockScope& operator=(const ClockScope&) = delete;
    ~ClockScope() { useSteadyClock(); }
};
