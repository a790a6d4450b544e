#pragma once
// The polite ways to end the program from outside: Ctrl+C, a kill, and on
// Linux the hang-up sent when the user logs out. The first only sets a flag
// that the frame loop reads, so the program closes as its close button
// would; a second, half a second or more after the first, ends the process
// at once, by the signal's default action (one that comes with the first is
// the same request, delivered twice).

// Installs the handlers. Call once, from the UI thread.
void catchStopSignals();
// True once one of those signals came.
bool stopSignalled();
