#pragma once
// Frame pacing and skipping. An idle window builds the same frame pass after
// pass; drawing it again changes no pixel, yet with a software renderer (Xvfb,
// virtual machines) each redraw costs several milliseconds. So a frame is
// drawn only when it differs from the one on screen or the window system asks
// for a redraw, and passes start at most once per display refresh.
#include <chrono>

struct ImDrawData;

// The window was exposed, resized or restored: the next frame is drawn whatever it holds.
void requestRedraw();
// True when `data` must be drawn; remembers it as the frame on screen.
bool frameNeedsDrawing(const ImDrawData* data);
// Sleeps at least `leastWait`, and until one frame period after the previous
// call: one sleep for both, since each wake-up of an idle loop costs more than
// the little it does.
void waitForFrameSlot(std::chrono::nanoseconds period, std::chrono::nanoseconds leastWait);
