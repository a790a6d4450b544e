// Messages from the simulator as the lighting monitor's callback receives
// them, without a connection (every subscription the aircraft check starts
// fails, as a broken one would). A lighting report stores exactly the value
// it carries; nothing else touches it.
//
// Input: pairs of (message length, one byte, 0..255; that many bytes).
#include "sim/lighting_monitor.h"
#include "simconnect/wire.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The monitor logs every message on standard output.
    if (!std::freopen("/dev/null", "w", stdout)) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    size_t at = 0;
    while (at < size) {
        size_t wanted = data[at++];
        size_t length = std::min(wanted, size - at);
        // The client hands over aligned copies; so does this.
        uint8_t* message = static_cast<uint8_t*>(std::malloc(length ? length : 1));
        if (length) std::memcpy(message, data + at, length);
        simLightingUpdated.store(false);
        double before = simLightingValue.load();
        onSimConnectMessage(message, uint32_t(length), nullptr);
        if (simLightingUpdated.load()) {
            if (length < OBJECT_DATA_VALUES + 8) std::abort();
            double carried = getF64(message, OBJECT_DATA_VALUES);
            double stored = simLightingValue.load();
            if (std::memcmp(&carried, &stored, sizeof stored) != 0) std::abort();
        } else {
            double after = simLightingValue.load();
            if (std::memcmp(&before, &after, sizeof after) != 0) std::abort();
        }
        std::free(message);
        at += length;
    }
    return 0;
}
