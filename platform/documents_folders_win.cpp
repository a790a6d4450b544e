#include "platform/documents_folders.h"

#include <windows.h>
#include <shlobj.h>

#include <cstdlib>

static std::string shellFolder(int folder) {
    char path[MAX_PATH];
    if (SHGetFolderPathA(nullptr, folder, nullptr, SHGFP_TYPE_CURRENT, path) != S_OK) return "";
    return path;
}

std::string joinPath(const std::string& folder, const std::string& name) {
    if (folder.empty()) return name;
    if (folder.back() == '\\' || folder.back() == '/') return folder + name;
    return folder + "\\" + name;
}

std::string homeFolder() {
    if (const char* profile = std::getenv("USERPROFILE"); profile && profile[0]) return profile;
    return shellFolder(CSIDL_PROFILE);
}

std::string sharedDocumentsFolder() { return shellFolder(CSIDL_COMMON_DOCUMENTS); }

std::string userDocumentsFolder() { return shellFolder(CSIDL_PERSONAL); }

std::string currentFolder() {
    char buffer[MAX_PATH];
    DWORD length = GetCurrentDirectoryA(sizeof buffer, buffer);
    if (length == 0 || length >= sizeof buffer) return "";
    return buffer;
}
