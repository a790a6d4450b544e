// The stop signals: the first asks the program to close, a second ends it at once.
#include "platform/stop_signals.h"

#include <gtest/gtest.h>

#include <csignal>
#include <unistd.h>

namespace {

TEST(StopSignals, TheFirstAsksToCloseASecondEndsAtOnce) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(signal);
        EXPECT_EXIT(
            {
                catchStopSignals();
                raise(signal);
                if (!stopSignalled()) _exit(3);
                raise(signal);
                _exit(4);  // still running after the second
            },
            ::testing::KilledBySignal(signal), "A second stop signal: ending at once.");
    }
}

}  // namespace
