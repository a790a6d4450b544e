#pragma once
// Looks at the X display from a GUI test: finds windows, reads their
// geometry and pixels, closes them the way a window manager would.
#include <string>
#include <vector>

struct Rgb {
    int r = 0, g = 0, b = 0;
};

struct WindowGeometry {
    int x = 0, y = 0, width = 0, height = 0;
};

// Opens the display named by DISPLAY; false when there is none.
bool openProbeDisplay();
void closeProbeDisplay();
void screenSize(int* width, int* height);

// Top-level windows whose name is `name`, bottom to top in stacking order.
std::vector<unsigned long> findWindows(const std::string& name);
// Waits up to `seconds` for a mapped window with that name; 0 when none appears.
unsigned long waitForWindow(const std::string& name, double seconds);
bool windowGeometry(unsigned long window, WindowGeometry* geometry);
// Position of `window` in the stacking order of top-level windows; higher is nearer the front.
int stackingPosition(unsigned long window);

// A pixel at window coordinates.
Rgb windowPixel(unsigned long window, int x, int y);
bool closeEnough(Rgb a, Rgb b, int tolerance);

// All pixels of a window at once, row by row; empty when it cannot be read.
struct WindowShot {
    int width = 0, height = 0;
    std::vector<Rgb> pixels;
    Rgb at(int x, int y) const { return pixels[size_t(y) * size_t(width) + size_t(x)]; }
};
WindowShot captureWindow(unsigned long window);
// Saves the window's contents as a PNG file.
bool saveWindowPng(unsigned long window, const std::string& path);

// Asks the window to close (WM_DELETE_WINDOW).
void requestClose(unsigned long window);
// A plain window of our own, for covering another one.
unsigned long createCoverWindow(int x, int y, int width, int height);
void destroyCoverWindow(unsigned long window);
void syncDisplay();
