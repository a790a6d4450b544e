#include "screen.h"

#include "testing/process/virtual_bus_env.h"

#include <chrono>
#include <cstdlib>
#include <thread>

bool soakStopRequested();

const Rgb dotGrey{50, 50, 50};

static constexpr int dotX = 759, dotY = 57;
// The steering axis bar: 156 wide at (588, 233); the grab is looked for on
// one row above the value's text.
static constexpr int axisBarX = 588, axisBarWidth = 156, axisGrabRow = 237;

bool runCommand(const std::string& command) { return std::system((virtualBusCommandPrefix() + command).c_str()) == 0; }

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
