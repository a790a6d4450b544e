#pragma once
// The polite ways to end the program from outside: Ctrl+C, a kill, and on
// Linux the hang-up sent when the user logs out. Each only sets a flag that
// the frame loop reads, so the program closes as its close button would.

// Installs the handlers. Call once, from the UI thread.
void catchStopSignals();
// True once one of those signals came.
bool stopSignalled();
