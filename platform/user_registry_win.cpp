#include "platform/wine_registry.h"

#include <windows.h>

#include <vector>

bool readUserRegistryString(const std::string& keyPath, const std::string& name, size_t bufferBytes,
                            std::string& value) {
    if (bufferBytes == 0 || bufferBytes > MAXDWORD) return false;
    std::vector<char> buffer(bufferBytes);
    DWORD size = DWORD(bufferBytes);
    // RRF_RT_REG_SZ refuses other types; the read fails when the value with
    // its terminating zero does not fit.
    if (RegGetValueA(HKEY_CURRENT_USER, keyPath.c_str(), name.c_str(), RRF_RT_REG_SZ, nullptr, buffer.data(), &size) !=
        ERROR_SUCCESS)
        return false;
    value.assign(buffer.data());
    return true;
}
