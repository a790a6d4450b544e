#pragma once
// The application's window as the soak sees and drives it: clicks, keys and
// text through xdotool, as a user would; what it shows, from its pixels.
#include "testing/gui/window_driver.h"

#include <functional>
#include <string>

extern const Rgb dotGrey;  // status dot without a tiller

// A command line run through the shell, on an empty virtual bus; false when it fails.
bool runCommand(const std::string& command);
// Moves the pointer off every button, so that none is drawn hovered.
bool parkPointer(unsigned long window);

// Polls `condition` every 50 ms for up to `seconds`; false when it never held
// or the soak was asked to stop.
bool within(double seconds, const std::function<bool()>& condition);

bool tillerShown(unsigned long window);    // the status dot is blue
bool noTillerShown(unsigned long window);  // the status dot is grey
// Where the steering axis bar's grab is, as x in the window; -1 when no grab is seen.
int axisGrabX(const WindowShot& shot);
