// Arbitrary bytes as a Wine "user.reg", asked for the values the program
// looks up there. A value that is read fits the buffer it was read for, and a
// larger buffer reads the same value.
#include "platform/wine_registry.h"
#include "scratch_file.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string& path = scratchFilePath("user-reg");
    writeScratchFile(path, data, size);
    static const char* const keys[] = {"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders",
                                       "SOFTWARE\\VOKA", "A", ""};
    static const char* const names[] = {"Personal", "Local AppData", "", "@"};
    for (const char* key : keys) {
        for (const char* name : names) {
            std::string small, large;
            bool fitsSmall = readRegistryFileString(path, key, name, 16, small);
            bool fitsLarge = readRegistryFileString(path, key, name, 1 << 20, large);
            if (fitsSmall && small.size() + 1 > 16) std::abort();
            if (fitsSmall && (!fitsLarge || small != large)) std::abort();
        }
    }
    return 0;
}
