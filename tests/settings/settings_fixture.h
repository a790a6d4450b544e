#pragma once
// A headless context whose settings file is a fresh file in a temporary
// folder, and the ways the program writes that file.
#include "app/settings.h"
#include "app/testing_reset.h"
#include "platform/host_lookup.h"
#include "platform/testing_reset.h"
#include "testing/ui/ui_harness.h"

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

// A headless context whose settings file is a fresh file in a temporary folder.
class SettingsFile : public ::testing::Test {
protected:
    void SetUp() override {
        startHeadlessUi();
        folder = std::filesystem::temp_directory_path() / ("voka-settings-" + std::to_string(currentProcessId()) + "-" +
                                                          ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        path = (folder / "VOKA-ZurozizAdudiv.ini").string();
        resetAppForTests();
        settingsPath = path;
    }
    void TearDown() override {
        stopHeadlessUi();
        resetAppForTests();
        resetPlatformForTests();
        std::filesystem::remove_all(folder);
    }
    void write(const std::string& text) { std::ofstream(path, std::ios::binary) << text; }
    // The bytes as they are on disk: line ends are compared too.
    std::string read() {
        std::ifstream file(path, std::ios::binary);
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }
    // What Dear ImGui saved, whose line ends are the system's own (CR LF on Windows).
    std::string readSaved() {
        std::string text = read(), out;
        for (size_t i = 0; i < text.size(); ++i)
            if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) out += text[i];
        return out;
    }
    std::filesystem::path folder;
    std::string path;
};

// Every way the settings file is written: at exit, by the library's autosave,
// and by the FS Data toggle.
struct Writer {
    const char* name;
    void (*write)();
};

inline const Writer writers[] = {
    {"the save at exit", [] { saveSettingsFile(); }},
    {"the autosave",
     [] {
         // A moved or collapsed window marks the library's settings changed; it
         // asks for a save once its save rate has passed.
         ImGui::GetIO().IniSavingRate = 0.05f;
         ImGui::MarkIniSettingsDirty();
         for (int i = 0; i < 10 && !ImGui::GetIO().WantSaveIniSettings; ++i) runUiFrame([] {});
         ASSERT_TRUE(ImGui::GetIO().WantSaveIniSettings);
         saveSettingsWhenDue();
         EXPECT_FALSE(ImGui::GetIO().WantSaveIniSettings);
     }},
    {"the FS Data toggle",
     [] {
         fsDataEnabled = !fsDataEnabled;
         writeFsDataSetting(fsDataEnabled);
     }},
};

inline const char* const storedSettings = "[UserData][MainAppWindow]\nPos=120,40\n\n[AppSettings][General]\nFSDataCheckbox=1\n";

inline bool onlyTheSettingsFileIn(const std::filesystem::path& folder) {
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        if (entry.path().filename() != "VOKA-ZurozizAdudiv.ini") return false;
    return true;
}

