#include "screen.h"

#include <chrono>
#include <cstdlib>
#include <thread>

bool soakStopRequested();

const Rgb accentBlue{97, 115, 184};
const Rgb dotGrey{50, 50, 50};
const Rgb popupButton{40, 76, 116};

static constexpr int dotX = 759, dotY = 57;
// The steering axis bar: 156 wide at (588, 233); the grab is looked for on
// one row above the value's text.
static constexpr int axisBarX = 588, axisBarWidth = 156, axisGrabRow = 237;

bool runCommand(const std::string& command) { return std::system(command.c_str()) == 0; }

bool clickAt(unsigned long window, int x, int y) {
    return runCommand("xdotool mousemove --window " + std::to_string(window) + " " + std::to_string(x) + " " +
                      std::to_string(y) + " click 1");
}

bool pressKey(unsigned long window, const char* name) {
    std::string w = std::to_string(window);
    return runCommand("xdotool keydown --window " + w + " " + name + " && sleep 0.1 && xdotool keyup --window " + w +
                      " " + name);
}

bool typeText(unsigned long window, const std::string& text) {
    return runCommand("xdotool type --delay 20 --window " + std::to_string(window) + " '" + text + "'");
}

bool parkPointer(unsigned long window) {
    return runCommand("xdotool mousemove --window " + std::to_string(window) + " 440 330");
}

bool within(double seconds, const std::function<bool()>& condition) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline && !soakStopRequested()) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

double colourShare(const WindowShot& shot, int x0, int y0, int x1, int y1, Rgb colour, int tolerance) {
    int hits = 0, all = 0;
    for (int y = y0; y < y1 && y < shot.height; ++y)
        for (int x = x0; x < x1 && x < shot.width; ++x, ++all) hits += closeEnough(shot.at(x, y), colour, tolerance);
    return all ? double(hits) / all : 0.0;
}

// The popup's title bar has nearly the button colour but is wider; the page
// buttons at x = 30 have it too while no popup dims them.
bool findPopupButtons(const WindowShot& shot, int width, int* x, int* y) {
    for (int row = 60; row < shot.height; ++row) {
        int run = 0;
        for (int col = 0; col <= shot.width; ++col) {
            if (col < shot.width && closeEnough(shot.at(col, row), popupButton, 10)) {
                ++run;
                continue;
            }
            if (run >= width - 3 && run <= width + 3 && std::abs(col - run - 30) > 3) {
                *x = col - run;
                *y = row + 8;
                return true;
            }
            run = 0;
        }
    }
    return false;
}

bool tillerShown(unsigned long window) { return closeEnough(windowPixel(window, dotX, dotY), accentBlue, 8); }
bool noTillerShown(unsigned long window) { return closeEnough(windowPixel(window, dotX, dotY), dotGrey, 8); }

// The grab is the bluest run of the row: the bar's frame is a darker,
// greyer blue.
int axisGrabX(const WindowShot& shot) {
    if (shot.width < axisBarX + axisBarWidth || shot.height <= axisGrabRow) return -1;
    int best = -1, bestScore = 40, first = -1, last = -1;
    for (int x = axisBarX; x < axisBarX + axisBarWidth; ++x) {
        Rgb p = shot.at(x, axisGrabRow);
        int score = p.b - p.r;
        if (score > bestScore) bestScore = score, best = x, first = last = x;
        else if (score == bestScore && x == last + 1) last = x;
    }
    return best < 0 ? -1 : (first + last) / 2;
}
