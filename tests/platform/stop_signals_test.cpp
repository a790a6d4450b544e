// The stop signals: the first asks the program to close, a second ends it at
// once, unless it comes with the first (one request delivered twice).
#include "platform/stop_signals.h"

#include <gtest/gtest.h>

#include <csignal>
#include <ctime>
#include <unistd.h>

namespace {

void sleepMs(long ms) {
    timespec pause{ms / 1000, (ms % 1000) * 1000000};
    while (nanosleep(&pause, &pause) != 0) {
    }
}

TEST(StopSignals, TheFirstAsksToCloseASecondEndsAtOnce) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(signal);
        EXPECT_EXIT(
            {
                catchStopSignals();
                raise(signal);
                if (!stopSignalled()) _exit(3);
                sleepMs(600);  // a user who presses Ctrl+C again
                raise(signal);
                _exit(4);  // still running after the second
            },
            ::testing::KilledBySignal(signal), "A second stop signal: ending at once.");
    }
}

// `timeout` passing on the SIGTERM that `pkill` sends it too: the program
// must still close as its close button would, saving its settings.
TEST(StopSignals, TwoThatComeTogetherAreOneRequest) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            catchStopSignals();
            raise(SIGTERM);
            raise(SIGTERM);
            raise(SIGINT);
            _exit(stopSignalled() ? 4 : 3);
        },
        ::testing::ExitedWithCode(4), "");
}

}  // namespace
