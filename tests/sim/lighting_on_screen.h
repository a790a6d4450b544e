#pragma once
// The real executable on the drop-in virtual bus, a CPT tiller at backlight
// 20 on it, with a runtime folder of the test's own (where the stand-in
// simulator's pipe and the program's meet): what the lighting's GUI suites
// share. The bus trace shows every backlight command the tiller got.
#include "tests/gui/gui_fixture.h"

#include <functional>
#include <string>
#include <utility>
#include <vector>

using Environment = std::vector<std::pair<std::string, std::string>>;

class LightingOnScreenTest : public RealApp {
protected:
    void SetUp() override;
    void TearDown() override;

    // The program's environment, its bus trace going to `trace`.
    Environment environment(const std::string& trace);
    // The backlight levels in the bus trace, in order.
    static std::vector<int> tracedLevels(const std::string& trace);
    // Polls (real time) until the condition holds; false when `seconds` pass first.
    static bool waitFor(const std::function<bool()>& condition, double seconds);
    // The share of the window's pixels in the rectangle brighter than `level` in some colour.
    double brightShare(unsigned long window, int x0, int y0, int x1, int y1, int level);

    OwnRuntimeFolder runtime;
};

// Every level from one to the other, one step a frame.
std::vector<int> steps(int from, int to);
