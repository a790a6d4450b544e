// Arbitrary bytes as the "user.reg" of the Wine prefix, asked for what the
// program looks up there: the simulator's two port values, through the same
// call the client makes. A port that is read fits its buffer, and reads the
// same with a larger one.
#include "platform/wine_registry.h"
#include "scratch_file.h"
#include "simconnect/config.h"

#include <cstdlib>
#include <filesystem>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The prefix is a folder of this process; HOME too, so no Steam prefix of
    // the machine is read.
    const std::string& folder = scratchFilePath("wine-prefix");
    std::filesystem::create_directories(folder);
    setenv("WINEPREFIX", folder.c_str(), 1);
    setenv("HOME", folder.c_str(), 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = scratchFilePath("wine-prefix") + "/user.reg";
    writeScratchFile(path, data, size);
    for (bool ipv6 : {false, true}) {
        std::string port = registryPort(ipv6);
        if (port.size() + 1 > REGISTRY_PORT_BYTES) std::abort();
        std::string large;
        bool readsLarge = readRegistryFileString(path, simulatorRegistryKey, simulatorPortValueNames[ipv6 ? 1 : 0],
                                                 1 << 20, large);
        if (!port.empty() && (!readsLarge || large != port)) std::abort();
    }
    return 0;
}
