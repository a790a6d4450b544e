#include "platform/stop_signals.h"

#include <unistd.h>

#include <csignal>
#include <initializer_list>

// Written by the signal handler, read by the UI thread.
static volatile std::sig_atomic_t stopRequested = 0;

static void onStopSignal(int signal) {
    if (!stopRequested) {
        stopRequested = 1;
        return;
    }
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
