#include "dfu/dfu_wait.h"

#include "dfu/dfu_download.h"

#include <algorithm>

// Quitting ends a wait within this; well under the second a user waits for.
static constexpr std::chrono::milliseconds stopSlice{100};

bool dfuSleepUntil(SteadyTime deadline) {
    for (;;) {
        if (dfuStopRequested.load()) return false;
        SteadyTime now = clockNow();
        if (now >= deadline) return true;
        // One sleep to the deadline: with the fine timer slack of the download
        // it wakes within tens of microseconds. Spinning or yielding instead
        // hands the core to whatever else runs and comes back milliseconds
        // late on a busy machine.
        clockSleepUntil(std::min(deadline, now + stopSlice));
    }
}

bool dfuSleepMs(long long ms) { return dfuSleepUntil(clockNow() + std::chrono::milliseconds(ms)); }
