// Arbitrary bytes as a "SimConnect.cfg" or another profile file, read the way
// the connection set-up reads them. A value never exceeds its cut, and a
// section that yields a value has entries.
#include "platform/profile_file.h"
#include "scratch_file.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string& path = scratchFilePath("profile");
    writeScratchFile(path, data, size);
    static const char* const sections[] = {"SimConnect", "SimConnect.0", "SimConnect.1", "General", ""};
    static const char* const keys[] = {"Protocol", "Address", "Port", "MaxReceiveSize", "Pipe", ""};
    for (const char* section : sections) {
        bool entries = profileSectionHasEntries(path, section);
        for (const char* key : keys) {
            for (size_t cut : {size_t(0), size_t(1), size_t(15), size_t(260)}) {
                std::string value = readProfileString(path, section, key, cut);
                if (value.size() > cut) std::abort();
                if (!value.empty() && !entries) std::abort();
            }
        }
    }
    return 0;
}
