#include "platform/stop_signals.h"

#include <csignal>
#include <initializer_list>

// Written by the signal handler, read by the UI thread.
static volatile std::sig_atomic_t stopRequested = 0;

static void onStopSignal(int) { stopRequested = 1; }

void catchStopSignals() {
    struct sigaction action = {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
    // A peer that went away (the display server, the simulator's socket) then
    // shows as a failed write, handled where it happens, not as a killed process.
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
}

bool stopSignalled() { return stopRequested != 0; }
