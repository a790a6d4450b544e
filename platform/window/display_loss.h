#pragma once
// What happens when the display goes away under the running window (the X
// server ends, the user logs out). Xlib would print its own line and call
// exit(), tearing the process down under its running threads; here the frame
// loop ends instead, and the program shuts down as when its window is closed.
// UI thread only.

// Runs `loop`; false when the connection to the display broke during it. The
// loop is then left where it was, so no frame of it may own anything that
// needs destroying. From then on nothing may reach the window system
// (displayLost() tells the window backend so).
bool runWhileDisplayLasts(void (*loop)());
// True once the connection to the display has broken.
bool displayLost();
