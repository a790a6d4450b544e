#pragma once
// The shutdown's waits for threads are bounded. Before each wait the shutdown
// names the thread and the bound; a watchdog thread ends the program when the
// wait lasts longer: it says which thread it left, and ends the process with
// exit code 1 (the system lets go of the single-instance lock with it). The
// settings are saved before the first wait, so nothing is lost.
// UI thread only.
#include <chrono>

// The wait for `thread` (a name for the line: "lighting monitor") begins; it
// ends at the next call, or at endShutdownWaits().
void watchShutdownWait(const char* thread, std::chrono::milliseconds bound);
// Every wait is over: stops the watchdog.
void endShutdownWaits();
