#pragma once
// What happens when the display goes away under the running window (the X
// server ends, the user logs out). Xlib would print its own line and call
// exit(), tearing the process down under its running threads; here the frame
// loop ends instead, and the program shuts down as when its window is closed.
// UI thread only.

// Runs `loop`; false when the connection to the display broke during it.
// From then on nothing may reach the window system (displayLost() tells the
// window backend so), and pollWindowEvents() returns false.
//
// Where libX11 has XSetIOErrorExitHandler (1.8 and later), the loop ends at
// its next pass, as when the window is closed. An older libX11 exits once
// the handler returns: there the loop is left where it was, by a jump that
// skips its frames' destructors, so no frame of the loop may own anything
// that needs destroying.
bool runWhileDisplayLasts(void (*loop)());
// True once the connection to the display has broken.
bool displayLost();
// Tests only: the jump of an older libX11, even where the exit handler is.
void takeDisplayLossJumpForTests();
