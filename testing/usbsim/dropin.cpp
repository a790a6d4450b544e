// Start-up of the drop-in libraries: the scenario and the trace come from the
// environment of the program that loaded them.
#include "testing/usbsim/slots.h"

#include <cstdio>
#include <cstdlib>

static void dumpFlashAtExit() {
    auto lock = lockBusRaw();
    writeAllFlashDumpsLocked();
}

void dropinStart() {
    const char* trace = std::getenv("USBSIM_TRACE");
    if (trace && *trace && !usbsimTraceToFile(trace))
        std::fprintf(stderr, "usbsim: cannot open the trace file %s\n", trace);
    const char* path = std::getenv("USBSIM_SCENARIO");
    if (!path || !*path) {
        std::fprintf(stderr, "usbsim: USBSIM_SCENARIO is not set; the bus is empty\n");
        return;
    }
    std::string error;
    if (!usbsimLoadScenarioFile(path, &error)) {
        std::fprintf(stderr, "usbsim: %s; the bus is empty\n", error.c_str());
        usbsimReset();
        return;
    }
    std::atexit(dumpFlashAtExit);
}
