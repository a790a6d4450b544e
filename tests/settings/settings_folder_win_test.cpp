// Where the settings live on Windows: the user's local application data
// folder, as the system gives it to every program (%LOCALAPPDATA%).
#include "app/settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace {

TEST(SettingsFolder, IsInTheLocalApplicationDataFolderAndIsCreated) {
    const char* local = std::getenv("LOCALAPPDATA");
    ASSERT_NE(local, nullptr);
    std::filesystem::path expected = std::filesystem::path(local) / "VOKA-ZurozizAdudiv";
    std::string folder = getSettingsDirectory();
    EXPECT_TRUE(std::filesystem::equivalent(folder, expected)) << folder << " is not " << expected.string();
    EXPECT_TRUE(std::filesystem::is_directory(folder));
}

}  // namespace
