#include "testing/gui/window_driver.h"

#include <cstdlib>

const Rgb accentBlue{97, 115, 184};
const Rgb popupButton{40, 76, 116};

static bool runCommandLine(const std::string& command) { return std::system(command.c_str()) == 0; }

bool clickInWindow(unsigned long window, int x, int y) {
    return runCommandLine("xdotool mousemove --window " + std::to_string(window) + " " + std::to_string(x) + " " +
                          std::to_string(y) + " click 1");
}

bool pressKeyInWindow(unsigned long window, const char* name) {
    std::string w = std::to_string(window);
    return runCommandLine("xdotool keydown --window " + w + " " + name + " && sleep 0.1 && xdotool keyup --window " + w +
                          " " + name);
}

bool typeInWindow(unsigned long window, const std::string& text) {
    return runCommandLine("xdotool type --delay 20 --window " + std::to_string(window) + " '" + text + "'");
}

double colourShare(const WindowShot& shot, int x0, int y0, int x1, int y1, Rgb colour, int tolerance) {
    int hits = 0, all = 0;
    for (int y = y0; y < y1 && y < shot.height; ++y)
        for (int x = x0; x < x1 && x < shot.width; ++x, ++all) hits += closeEnough(shot.at(x, y), colour, tolerance);
    return all ? double(hits) / all : 0.0;
}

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
                *y = row + 8;  // inside the button, below its top edge
                return true;
            }
            run = 0;
        }
    }
    return false;
}
