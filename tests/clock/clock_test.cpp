#include "testing/clock/test_clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace std::chrono_literals;

TEST(VirtualClock, SleeperWakesOnlyWhenTimeReachesItsDeadline) {
    ClockScope scope;
    useVirtualClock();
    SteadyTime start = clockNow();
    std::atomic<bool> woke{false};
    std::thread sleeper([&] {
        clockSleepFor(5s);
        woke = true;
    });
    ASSERT_TRUE(waitForVirtualClockSleepers(1));
    // Settled: the sleeper has seen the new time and is still asleep.
    ASSERT_TRUE(advanceVirtualClockAndSettle(4999ms));
    EXPECT_EQ(virtualClockSleepers(), 1);
    EXPECT_FALSE(woke.load());
    advanceVirtualClock(1ms);
    sleeper.join();
    EXPECT_TRUE(woke.load());
    EXPECT_EQ(clockNow() - start, 5s);
}

TEST(VirtualClock, RunForLetsAPeriodicThreadRunEveryStep) {
    ClockScope scope;
    useVirtualClock();
    std::atomic<int> ticks{0};
    std::atomic<bool> stop{false};
    std::thread ticker([&] {
        while (!stop) {
            clockSleepFor(500ms);
            ++ticks;
        }
    });
    EXPECT_TRUE(runVirtualClockFor(6s, 100ms, 1));
    EXPECT_EQ(ticks.load(), 12);
    stop = true;
    advanceVirtualClock(1s);
    ticker.join();
}

// A thread that wakes and never sleeps again must not let the run look done.
TEST(VirtualClock, RunForReportsAThreadThatDoesNotComeBack) {
    ClockScope scope;
    useVirtualClock();
    std::atomic<bool> release{false};
    SteadyTime start = clockNow();
    std::thread once([&] {
        clockSleepFor(300ms);
        while (!release) std::this_thread::sleep_for(1ms);  // busy elsewhere, not in the clock
    });
    // Only once the thread sleeps: the run must give up because it stays
    // away after waking, at the step that woke it, not because it was late.
    ASSERT_TRUE(waitForVirtualClockSleepers(1));
    EXPECT_FALSE(runVirtualClockFor(1s, 100ms, 1, 100ms));
    EXPECT_EQ(clockNow() - start, 300ms);
    EXPECT_FALSE(runVirtualClockFor(1s, 100ms, 2, 100ms)) << "two sleepers never come";
    EXPECT_EQ(clockNow() - start, 300ms) << "no step without its sleepers";
    release = true;
    once.join();
}

TEST(ScaledClock, LongWaitTakesAFractionOfItsTime) {
    ClockScope scope;
    useScaledClock(1000.0);
    auto realStart = std::chrono::steady_clock::now();
    SteadyTime start = clockNow();
    clockSleepFor(2s);
    EXPECT_GE(clockNow() - start, 2s);
    // Generous bound: the point is that it is nowhere near two real seconds.
    EXPECT_LT(std::chrono::steady_clock::now() - realStart, 1s);
}
