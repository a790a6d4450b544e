// Waking the idle window: one wake per wait, none outside a wait, and no
// wait at all after a change it has not drawn.
#include "platform/ui_wake.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

std::atomic<int> wakes{0};
void countWake() { wakes.fetch_add(1); }

TEST(UiWake, AChangeDuringAWaitWakesItOnce) {
    setUiWakeFunction(countWake);
    wakes = 0;
    unsigned seen = shownValueChanges();
    ASSERT_TRUE(beginUiWait(seen));
    std::thread([] {
        announceShownValueChange();
        announceShownValueChange();
    }).join();
    EXPECT_EQ(wakes.load(), 1) << "one wake per wait";
    endUiWait();

    announceShownValueChange();
    EXPECT_EQ(wakes.load(), 1) << "no wake outside a wait";

    // The changes since the frame began: the wait does not begin, nothing to wake.
    EXPECT_FALSE(beginUiWait(seen));
    announceShownValueChange();
    EXPECT_EQ(wakes.load(), 1);

    setUiWakeFunction(nullptr);
    ASSERT_TRUE(beginUiWait(shownValueChanges()));
    announceShownValueChange();  // no window system: nothing to call
    endUiWait();
    EXPECT_EQ(wakes.load(), 1);
}

}  // namespace
