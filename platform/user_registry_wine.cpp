#include "platform/wine_registry.h"

bool readUserRegistryString(const std::string& keyPath, const std::string& name, size_t bufferBytes,
                            std::string& value) {
    for (const std::string& file : userRegistryFiles())
        if (readRegistryFileString(file, keyPath, name, bufferBytes, value)) return true;
    return false;
}
