#include "dfu/dfu_wait.h"

#include <algorithm>

// Quitting ends a wait within this; well under the second a user waits for.
static constexpr std::chrono::milliseconds stopSlice{100};

bool dfuStopRequested(const DFUConnection& connection) { return connection.stop && connection.stop->load(); }

bool dfuSleepUntil(const DFUConnection& connection, SteadyTime deadline) {
    for (;;) {
        if (dfuStopRequested(connection)) return false;
        SteadyTime now = clockNow();
        if (now >= deadline) return true;
        // One sleep to the deadline: with the fine timer slack of the download
        // it wakes within tens of microseconds. Spinning or yielding instead
        // hands the core to whatever else runs and comes back milliseconds
        // late on a busy machine.
        clockSleepUntil(std::min(deadline, now + stopSlice));
    }
}

bool dfuSleepMs(const DFUConnection& connection, long long ms) {
    return dfuSleepUntil(connection, clockNow() + std::chrono::milliseconds(ms));
}
