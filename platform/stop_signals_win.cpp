#include "platform/stop_signals.h"

#include <csignal>

// Written by the signal handler, read by the UI thread.
static volatile std::sig_atomic_t stopRequested = 0;

static void onStopSignal(int) { stopRequested = 1; }

void catchStopSignals() {
    std::signal(SIGINT, onStopSignal);
    std::signal(SIGTERM, onStopSignal);
}

bool stopSignalled() { return stopRequested != 0; }
