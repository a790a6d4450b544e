#include "platform/documents_folders.h"

#include "platform/local_app_data.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

std::string joinPath(const std::string& folder, const std::string& name) {
    if (folder.empty()) return name;
    if (folder.back() == '/') return folder + name;
    return folder + "/" + name;
}

std::string homeFolder() {
    const char* home = std::getenv("HOME");
    if (home && home[0]) return home;
    if (const passwd* entry = getpwuid(getuid()); entry && entry->pw_dir) return entry->pw_dir;
    return "";
}

std::string sharedDocumentsFolder() {
    const char* dirs = std::getenv("XDG_CONFIG_DIRS");
    if (dirs && dirs[0]) {
        std::string list = dirs;
        std::string first = list.substr(0, list.find(':'));
        if (!first.empty()) return first;
    }
    return "/etc/xdg";
}

// The value of XDG_DOCUMENTS_DIR in a user-dirs.dirs file, "$HOME" expanded.
static std::string documentsFromUserDirs(const std::string& file, const std::string& home) {
    std::ifstream in(file);
    std::string line;
    static const std::string key = "XDG_DOCUMENTS_DIR=";
    while (std::getline(in, line)) {
        size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line.compare(start, key.size(), key) != 0) continue;
        std::string value = line.substr(start + key.size());
        while (!value.empty() && (value.back() == '\r' || value.back() == ' ' || value.back() == '\t')) value.pop_back();
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        if (value.rfind("$HOME", 0) == 0) {
            if (home.empty()) return "";
            value = home + value.substr(5);
        }
        // A relative entry is ignored by the XDG tools too.
        if (value.empty() || value[0] != '/') return "";
        return value;
    }
    return "";
}

std::string userDocumentsFolder() {
    std::string home = homeFolder();
    std::string config = localAppDataFolder();
    if (!config.empty()) {
        std::string fromFile = documentsFromUserDirs(joinPath(config, "user-dirs.dirs"), home);
        if (!fromFile.empty()) return fromFile;
    }
    if (home.empty()) return "";
    return joinPath(home, "Documents");
}

std::string currentFolder() {
    char buffer[4096];
    if (!getcwd(buffer, sizeof buffer)) return "";
    return buffer;
}
