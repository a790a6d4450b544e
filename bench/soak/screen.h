#pragma once
// The application's window as the soak sees and drives it: clicks, keys and
// text through xdotool, as a user would; what it shows, from its pixels.
#include "testing/gui/x11_probe.h"

#include <functional>
#include <string>

// Pixel colours of the main window.
extern const Rgb accentBlue;    // status dot with a tiller, chosen file name, page marker
extern const Rgb dotGrey;       // status dot without a tiller
extern const Rgb popupButton;   // a button over a popup's background

// A command line run through the shell; false when it fails.
bool runCommand(const std::string& command);
bool clickAt(unsigned long window, int x, int y);
// Held for a while: the window reads the key state once per frame.
bool pressKey(unsigned long window, const char* name);
bool typeText(unsigned long window, const std::string& text);
// Moves the pointer off every button, so that none is drawn hovered.
bool parkPointer(unsigned long window);

// Polls `condition` every 50 ms for up to `seconds`; false when it never held
// or the soak was asked to stop.
bool within(double seconds, const std::function<bool()>& condition);

// Share of the pixels in a rectangle close to a colour.
double colourShare(const WindowShot& shot, int x0, int y0, int x1, int y1, Rgb colour, int tolerance);
// The top row of a popup's buttons `width` wide; its left end and a row inside it.
bool findPopupButtons(const WindowShot& shot, int width, int* x, int* y);

bool tillerShown(unsigned long window);    // the status dot is blue
bool noTillerShown(unsigned long window);  // the status dot is grey
// Where the steering axis bar's grab is, as x in the window; -1 when no grab is seen.
int axisGrabX(const WindowShot& shot);
