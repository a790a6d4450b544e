#include "platform/local_app_data.h"

#include <windows.h>
#include <shlobj.h>

std::string localAppDataFolder() {
    char path[MAX_PATH];
    if (SHGetFolderPathA(nullptr, CSIDL_LOCAL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, path) != S_OK) return {};
    return path;
}
