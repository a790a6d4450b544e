#include "dfu/dfu_wait.h"

#include "dfu/dfu_download.h"

// Quitting ends a wait within this; well under the second a user waits for.
static constexpr std::chrono::milliseconds stopSlice{100};

bool dfuSleepUntil(SteadyTime deadline) {
    for (;;) {
        if (dfuStopRequested.load()) return false;
        SteadyTime now = clockNow();
        if (now >= deadline) return true;
        clockSleepUntil(deadline - now > stopSlice ? now + stopSlice : deadline);
    }
}

bool dfuSleepMs(long long ms) { return dfuSleepUntil(clockNow() + std::chrono::milliseconds(ms)); }
