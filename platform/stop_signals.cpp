#include "platform/stop_signals.h"

#include <unistd.h>

#include <csignal>
#include <ctime>
#include <initializer_list>

// Written by the signal handler, read by the UI thread.
static volatile std::sig_atomic_t stopRequested = 0;
// When the first came (CLOCK_MONOTONIC); the signal handler's alone.
static timespec firstStopAt;

// One request often arrives twice at once: `timeout` passes on the SIGTERM a
// `pkill` also sends, a terminal signals a whole process group. Only a
// signal this long after the first is a user who insists.
static constexpr long insistAfterMs = 500;

static long msSinceFirstStop() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return long(now.tv_sec - firstStopAt.tv_sec) * 1000 + (now.tv_nsec - firstStopAt.tv_nsec) / 1000000;
}

static void onStopSignal(int signal) {
    if (!stopRequested) {
        clock_gettime(CLOCK_MONOTONIC, &firstStopAt);
        stopRequested = 1;
        return;
    }
    if (msSinceFirstStop() < insistAfterMs) return;
    // The second: the user wants the program gone now, whatever its shutdown
    // still waits for. Its default action ends the process once this returns.
    static const char line[] = "A second stop signal: ending at once.\n";
    (void)!write(STDERR_FILENO, line, sizeof line - 1);
    struct sigaction fallback = {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(signal, &fallback, nullptr);
    raise(signal);
}

void catchStopSignals() {
    struct sigaction action = {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&action.sa_mask, signal);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
    // A peer that went away (the display server, the simulator's socket) then
    // shows as a failed write, handled where it happens, not as a killed process.
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
}

bool stopSignalled() { return stopRequested != 0; }
