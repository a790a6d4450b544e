// Where the settings live on Linux: $XDG_CONFIG_HOME, else ~/.config.
#include "app/settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace {

TEST(SettingsFolder, FollowsXdgConfigHomeAndIsCreated) {
    auto base = std::filesystem::temp_directory_path() / ("voka-xdg-" + std::to_string(getpid()));
    std::filesystem::remove_all(base);
    setenv("XDG_CONFIG_HOME", base.c_str(), 1);
    std::string folder = getSettingsDirectory();
    EXPECT_EQ(folder, (base / "VOKA-ZurozizAdudiv").string());
    EXPECT_TRUE(std::filesystem::is_directory(folder));

    // A folder that cannot be made means running without a settings file, not ending the process.
    std::ofstream(base / "blocker") << "x";
    setenv("XDG_CONFIG_HOME", (base / "blocker").c_str(), 1);
    EXPECT_EQ(getSettingsDirectory(), "");

    unsetenv("XDG_CONFIG_HOME");
    std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
    unsetenv("HOME");
    EXPECT_EQ(getSettingsDirectory(), ".");
    if (!home.empty()) setenv("HOME", home.c_str(), 1);
    std::filesystem::remove_all(base);
}

}  // namespace
