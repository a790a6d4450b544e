#include "platform/stop_signals.h"

#include <io.h>

#include <csignal>

// Written by the signal handler, read by the UI thread.
static volatile std::sig_atomic_t stopRequested = 0;

static void onStopSignal(int signal) {
    if (!stopRequested) {
        stopRequested = 1;
        std::signal(signal, onStopSignal);  // Windows puts the default back before each call
        return;
    }
    // The second: the user wants the program gone now, whatever its shutdown still waits for.
    static const char line[] = "A second stop signal: ending at once.\n";
    (void)!_write(2, line, sizeof line - 1);
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

void catchStopSignals() {
    std::signal(SIGINT, onStopSignal);
    std::signal(SIGTERM, onStopSignal);
}

bool stopSignalled() { return stopRequested != 0; }
