#pragma once
// The real window driven as a user would drive it, with xdotool, and what it
// shows read from its pixels: shared by the window tests and the soak.
#include "testing/gui/x11_probe.h"

#include <string>

// Colours of the main window.
extern const Rgb accentBlue;   // status dot with a tiller, chosen file name, page marker
extern const Rgb popupButton;  // a button over a popup's background

// Each false when xdotool fails.
bool clickInWindow(unsigned long window, int x, int y);
// Held for a tenth of a second, as a person presses a key.
bool pressKeyInWindow(unsigned long window, const char* name);
bool typeInWindow(unsigned long window, const std::string& text);

// Share of the pixels in a rectangle close to a colour.
double colourShare(const WindowShot& shot, int x0, int y0, int x1, int y1, Rgb colour, int tolerance);
// The top row of a popup's buttons: the first row, from the top, with a run
// of button-coloured pixels as wide as a button (the popup's title bar has
// nearly the same colour but is wider; the page buttons at x = 30 have it too
// while no popup dims them). Its left end goes to *x, a row inside it to *y.
bool findPopupButtons(const WindowShot& shot, int width, int* x, int* y);
