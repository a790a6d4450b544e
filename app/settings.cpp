#include "app/settings.h"

#include "platform/ascii_case.h"
#include "platform/local_app_data.h"
#include "platform/replace_file.h"
#include "platform/window/window_backend.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

SavedWindowPos savedWindowPos;
bool fsDataEnabled = false;
bool fsDataSettingLoaded = false;
std::string settingsPath;

static const char* const appSettingsSection = "[AppSettings][General]";
static const char* const fsDataKey = "FSDataCheckbox=";

std::string settingsFolderPath() {
    std::string base = localAppDataFolder();
    if (base.empty()) return ".";
    return (std::filesystem::path(base) / "VOKA-ZurozizAdudiv").string();
}

std::string settingsFolderFile(const char* name) { return (std::filesystem::path(settingsFolderPath()) / name).string(); }

std::string getSettingsDirectory() {
    std::string base = localAppDataFolder();
    if (base.empty()) return ".";
    std::filesystem::path folder = settingsFolderPath();
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) {
        std::fprintf(stderr, "Cannot create the settings folder %s (%s): settings will not be saved.\n",
                     folder.string().c_str(), error.message().c_str());
        std::fflush(stderr);
        return {};
    }
    return folder.string();
}

static void* userDataReadOpen(ImGuiContext*, ImGuiSettingsHandler*, const char* name) {
    return std::string_view(name) == "MainAppWindow" ? &savedWindowPos : nullptr;
}

static void userDataReadLine(ImGuiContext*, ImGuiSettingsHandler*, void* entry, const char* line) {
    int x = 0, y = 0;
    if (std::sscanf(line, "Pos=%d,%d", &x, &y) == 2) {
        auto* pos = static_cast<SavedWindowPos*>(entry);
        pos->x = x;
        pos->y = y;
    }
}

static void userDataWriteAll(ImGuiContext*, ImGuiSettingsHandler*, ImGuiTextBuffer* out) {
    int left = 0, top = 0;
    if (!nativeWindowPosition(&left, &top)) return;
    out->append("[UserData][MainAppWindow]\n");
    out->appendf("Pos=%d,%d\n", left, top);
    out->append("\n");
}

static void appSettingsWriteAll(ImGuiContext*, ImGuiSettingsHandler*, ImGuiTextBuffer* out) {
    // Until the checkbox has read the file, fsDataEnabled is only the default:
    // write back what the file holds (it is replaced after this runs).
    bool value = fsDataEnabled;
    if (!fsDataSettingLoaded) {
        value = false;
        readFsDataSetting(value);
    }
    out->append("[AppSettings][General]\n");
    out->appendf("FSDataCheckbox=%d\n", value ? 1 : 0);
}

// Dear ImGui 1.86 calls a handler's read-open callback without checking it, so
// a load after this handler's registration would crash without one. Its
// section is read by readFsDataSetting instead: the library skips it.
static void* appSettingsReadOpen(ImGuiContext*, ImGuiSettingsHandler*, const char*) { return nullptr; }

static void addHandler(const char* typeName, ImGuiSettingsHandler handler) {
    handler.TypeName = typeName;
    handler.TypeHash = ImHashStr(typeName);
    // 1.86 has no AddSettingsHandler: the handler list lives in the context.
    GImGui->SettingsHandlers.push_back(handler);
}

void registerUserDataHandler() {
    ImGuiSettingsHandler handler;
    handler.ReadOpenFn = userDataReadOpen;
    handler.ReadLineFn = userDataReadLine;
    handler.WriteAllFn = userDataWriteAll;
    addHandler("UserData", handler);
}

void registerAppSettingsHandler() {
    ImGuiSettingsHandler handler;
    handler.ReadOpenFn = appSettingsReadOpen;
    handler.WriteAllFn = appSettingsWriteAll;
    addHandler("AppSettings", handler);
}

void loadSettingsFile(const char* path) {
    // Not LoadIniSettingsFromDisk: Dear ImGui 1.86 takes a size of 0 for "up to
    // the terminating zero", which an empty file's buffer does not have.
    std::ifstream file(path, std::ios::binary);
    std::string text;
    if (file) text.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    // Loaded even when there is no file yet: the library would otherwise count
    // its settings as loaded only at the first frame and save nothing at its end
    // before that, so a window closed that early would lose its place.
    ImGui::LoadIniSettingsFromMemory(text.c_str(), text.size());
}

static bool startsWith(const std::string& line, const char* prefix) {
    return line.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

// The reader and the writer agree on where the section and the key are; a
// file saved with CR LF line ends (edited on Windows) reads the same.
static bool isAppSettingsLine(const std::string& line) { return startsWith(line, appSettingsSection); }

static std::string withoutCarriageReturn(const std::string& line) {
    return !line.empty() && line.back() == '\r' ? line.substr(0, line.size() - 1) : line;
}

// The file whose last failed write has been told; a write that works again
// makes the next failure worth a line again.
static std::string saveFailureTold;

static bool writeSettingsText(const std::string& text) {
    int error = replaceFileContents(settingsPath, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    if (error == 0) {
        saveFailureTold.clear();
        return true;
    }
    if (saveFailureTold != settingsPath) {
        std::fprintf(stderr, "Cannot save the settings to %s (%s): the file keeps its earlier contents.\n",
                     settingsPath.c_str(), std::strerror(error));
        std::fflush(stderr);
        saveFailureTold = settingsPath;
    }
    return false;
}

bool saveSettingsFile() {
    ImGuiIO& io = ImGui::GetIO();
    io.WantSaveIniSettings = false;
    if (settingsPath.empty()) return false;
    size_t size = 0;
    const char* text = ImGui::SaveIniSettingsToMemory(&size);
    return writeSettingsText(std::string(text ? text : "", size));
}

void saveSettingsWhenDue() {
    if (ImGui::GetIO().WantSaveIniSettings) saveSettingsFile();
}

void readFsDataSetting(bool& value) {
    if (settingsPath.empty()) return;
    std::ifstream file(settingsPath, std::ios::binary);
    if (!file) return;
    std::string line;
    bool inSection = false;
    while (std::getline(file, line)) {
        if (!inSection) {
            inSection = isAppSettingsLine(line);
            continue;
        }
        if (!line.empty() && line[0] == '[') return;
        if (startsWith(line, fsDataKey)) {
            std::string text = withoutCarriageReturn(line.substr(std::char_traits<char>::length(fsDataKey)));
            value = text == "1" || equalsIgnoringAsciiCase(text, "true");
            return;
        }
    }
}

void writeFsDataSetting(bool value) {
    if (settingsPath.empty()) return;
    // Binary both ways: the file's own line ends stay as they are on every system.
    std::vector<std::string> lines;
    {
        std::ifstream file(settingsPath, std::ios::binary);
        std::string line;
        while (file && std::getline(file, line)) lines.push_back(line);
    }
    std::string lineEnd = !lines.empty() && !lines[0].empty() && lines[0].back() == '\r' ? "\r" : "";
    std::string keyLine = std::string(fsDataKey) + (value ? "1" : "0");
    size_t section = 0;
    while (section < lines.size() && !isAppSettingsLine(lines[section])) ++section;
    if (section < lines.size()) {
        bool replaced = false;
        for (size_t i = section + 1; i < lines.size() && !replaced; ++i) {
            if (!lines[i].empty() && lines[i][0] == '[') break;
            if (startsWith(lines[i], fsDataKey)) {
                lines[i] = keyLine + (lines[i].back() == '\r' ? "\r" : "");
                replaced = true;
            }
        }
        if (!replaced) lines.insert(lines.begin() + long(section) + 1, keyLine + lineEnd);
    } else {
        lines.push_back(appSettingsSection + lineEnd);
        lines.push_back(keyLine + lineEnd);
    }
    std::string text;
    for (const std::string& line : lines) text += line + '\n';
    writeSettingsText(text);
}
