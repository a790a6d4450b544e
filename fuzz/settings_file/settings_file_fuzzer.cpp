// Arbitrary bytes as the settings file: loaded as the program loads it, with its
// program's handlers, then the FS Data value read, written and read again.
// Whatever the file held, the value written is the value read back, and the
// rewrite keeps the saved window position.
#include "app/settings.h"
#include "scratch_file.h"

#include <imgui.h>

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string& path = scratchFilePath("settings");
    static bool started = [] {
        ImGui::CreateContext();
        ImGui::GetIO().IniFilename = nullptr;
        settingsPath = path;
        registerUserDataHandler();
        registerAppSettingsHandler();
        return true;
    }();
    (void)started;
    writeScratchFile(path, data, size);
    savedWindowPos = SavedWindowPos{};
    loadSettingsFile(path.c_str());
    SavedWindowPos loaded = savedWindowPos;

    bool value = false;
    readFsDataSetting(value);
    for (bool wanted : {!value, value}) {
        writeFsDataSetting(wanted);
        bool read = !wanted;
        readFsDataSetting(read);
        if (read != wanted) std::abort();
    }
    savedWindowPos = SavedWindowPos{};
    loadSettingsFile(path.c_str());
    if (savedWindowPos.x != loaded.x || savedWindowPos.y != loaded.y) std::abort();
    return 0;
}
