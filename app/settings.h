#pragma once
// Settings that outlive a run: the window position and the FS Data choice,
// kept in Dear ImGui's own settings file beside the library's window state.
// Everything here is written and read on the UI thread (the lighting bridge,
// which reads fsDataEnabled, runs there too).
//
// The library never writes the file itself (its IniFilename stays unset: it
// would write in place): every write goes through a temporary file that is
// renamed over the old one, so a full disk, a crash or a power cut leaves
// the old file or the new one, never a part.
#include <string>

struct SavedWindowPos {
    int x = -10000;
    int y = -10000;
};

// -10000 in either coordinate means nothing was saved. Written by the settings load.
extern SavedWindowPos savedWindowPos;
// Written by the FS Data checkbox, which also sets fsDataSettingLoaded once it
// has read the file.
extern bool fsDataEnabled;
// The checkbox has read fsDataEnabled from the file. Until then the settings
// writer writes back the file's own value, never the unread default.
extern bool fsDataSettingLoaded;
// Full path of the settings file; empty when running without one. Set at
// start-up, before anything is read or written.
extern std::string settingsPath;

// The files of the settings folder written here.
constexpr const char* SETTINGS_FILE_NAME = "VOKA-ZurozizAdudiv.ini";
constexpr const char* CRASH_LOG_FILE_NAME = "VOKA-ZurozizAdudiv.log";

// The settings folder, created if missing. Empty when it cannot be created
// (the program then runs without a settings file).
std::string getSettingsDirectory();
// Where the settings folder is, without creating it: "." when the system
// names no folder for settings.
std::string settingsFolderPath();
// The path of one of its files (a *_FILE_NAME), in the system's own form.
std::string settingsFolderFile(const char* name);

// The "UserData" handler must be registered before the settings are loaded,
// the "AppSettings" handler after (it only writes).
void registerUserDataHandler();
void registerAppSettingsHandler();

// Loads the settings file at start-up, between the two registrations. An
// empty or missing file is no settings.
void loadSettingsFile(const char* path);

// Writes the whole file from every settings handler (the library's and
// ours). False when it could not: the file keeps what it had, and the first
// of a row of failures is said on the error stream.
bool saveSettingsFile();
// Saves when the library asks to (a few seconds after its own settings
// changed). Once a frame, after ImGui::NewFrame().
void saveSettingsWhenDue();

// Reads the FS Data value straight from the file; leaves `value` untouched when it is absent.
void readFsDataSetting(bool& value);
// Rewrites the FS Data line of the file, keeping every other line.
void writeFsDataSetting(bool value);
