#pragma once
// Runs the real application on the X display of the test run, with its
// settings in a fresh folder.
#include "testing/gui/app_process.h"
#include "testing/gui/x11_probe.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

extern const char* const nativeWindowName;

// A runtime folder (XDG_RUNTIME_DIR) of the test's own while entered: the
// stand-in simulator's pipe and the application's meet there. Short, as a
// socket path must be.
struct OwnRuntimeFolder {
    bool enter();  // false when it cannot be made
    void leave();  // removes it and puts the variable back
    std::string path, previous;
};

class RealApp : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Starts the application; more environment can be given as (name, value).
    AppProcess start(std::vector<std::pair<std::string, std::string>> environment = {},
                     const std::vector<std::string>& arguments = {});
    // Starts it and waits for its window; fails the test when none appears.
    unsigned long startAndFindWindow(std::vector<std::pair<std::string, std::string>> environment = {});
    // Closes the window as a window manager would and returns the exit code.
    int closeAndWait(unsigned long window);

    std::string settingsFile() const;
    void writeSettings(const std::string& text);

    std::filesystem::path folder;  // settings home and logs
    // A windowed start names the loopback for X-Plane (keepXPlaneOnTheLoopback)
    // unless a suite in a network namespace of its own wants the beacon.
    bool xplaneByBeacon = false;
    AppProcess app;
    int screenW = 0, screenH = 0;
};
