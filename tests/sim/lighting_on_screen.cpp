#include "tests/sim/lighting_on_screen.h"

#include "testing/usbsim/dropin_dir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

void LightingOnScreenTest::SetUp() {
    RealApp::SetUp();
    ASSERT_TRUE(runtime.enter());
    std::filesystem::create_directories(folder / "home");
}

void LightingOnScreenTest::TearDown() {
    RealApp::TearDown();
    runtime.leave();
}

Environment LightingOnScreenTest::environment(const std::string& trace) {
    std::string scenario = (folder / "scenario.txt").string();
    std::ofstream(scenario) << "tiller cpt version=1.2.0.7 backlight=20\n";
    return {{"LD_LIBRARY_PATH", USBSIM_DROPIN_DIR}, {"USBSIM_SCENARIO", scenario}, {"USBSIM_TRACE", trace},
            {"XDG_RUNTIME_DIR", runtime.path}, {"HOME", (folder / "home").string()},
            {"XDG_CONFIG_DIRS", (folder / "xdg").string()}, {"WINEPREFIX", ""}};
}

std::vector<int> LightingOnScreenTest::tracedLevels(const std::string& trace) {
    std::vector<int> levels;
    std::ifstream file(trace);
    for (std::string line; std::getline(file, line);) {
        size_t at = line.find("\"SetB:");
        if (at != std::string::npos) levels.push_back(std::atoi(line.c_str() + at + 6));
    }
    return levels;
}

bool LightingOnScreenTest::waitFor(const std::function<bool()>& condition, double seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return condition();
}

double LightingOnScreenTest::brightShare(unsigned long window, int x0, int y0, int x1, int y1, int level) {
    int bright = 0, all = 0;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) {
            Rgb p = windowPixel(window, x, y);
            bright += p.r > level || p.g > level || p.b > level;
            ++all;
        }
    return double(bright) / all;
}

std::vector<int> steps(int from, int to) {
    std::vector<int> levels;
    for (int level = from + (to > from ? 1 : -1); level != to; level += to > from ? 1 : -1) levels.push_back(level);
    levels.push_back(to);
    return levels;
}
