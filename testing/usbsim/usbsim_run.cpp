// usbsim-run SCENARIO -- PROGRAM ARGS...
// Runs an unmodified program with the system's own libusb and hidapi against
// the devices of a scenario, shown to it through a umockdev testbed. The
// models run here; the program runs as a child under umockdev's preload.
// USBSIM_TRACE names a file that every transfer is appended to.
#include "testing/usbsim/slots.h"
#include "testing/usbsim/umockdev_bus.h"

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

static const char preloadLibrary[] = "libumockdev-preload.so.0";

static int usage() {
    std::fprintf(stderr, "usage: usbsim-run SCENARIO -- PROGRAM [ARGS...]\n");
    return 2;
}

int main(int argc, char** argv) {
    if (argc < 4 || std::strcmp(argv[2], "--") != 0) return usage();
    std::string preload = preloadLibrary;
    if (const char* earlier = std::getenv("LD_PRELOAD"); earlier && *earlier) preload += std::string(":") + earlier;
    // The testbed itself checks its sysfs paths through the preload: start again under it.
    if (!umockBusPreloaded()) {
        setenv("LD_PRELOAD", preload.c_str(), 1);
        execv("/proc/self/exe", argv);
        std::fprintf(stderr, "usbsim-run: cannot start again under umockdev's preload: %s\n", std::strerror(errno));
        return 2;
    }
    const char* trace = std::getenv("USBSIM_TRACE");
    if (trace && *trace && !usbsimTraceToFile(trace)) {
        std::fprintf(stderr, "usbsim-run: cannot open the trace file %s\n", trace);
        return 2;
    }
    std::string error;
    if (!usbsimLoadScenarioFile(argv[1], &error)) {
        std::fprintf(stderr, "usbsim-run: %s\n", error.c_str());
        return 2;
    }
    if (!umockBusStart(&error)) {
        std::fprintf(stderr, "usbsim-run: %s\n", error.c_str());
        return 2;
    }
    pid_t child = fork();
    if (child < 0) {
        std::perror("usbsim-run: fork");
        umockBusStop();
        return 2;
    }
    if (child == 0) {
        execvp(argv[3], argv + 3);
        std::fprintf(stderr, "usbsim-run: cannot start %s: %s\n", argv[3], std::strerror(errno));
        _exit(127);
    }
    // Ctrl-C reaches the child too; we wait for it to end.
    std::signal(SIGINT, SIG_IGN);
    std::signal(SIGTERM, SIG_IGN);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    umockBusStop();
    {
        auto lock = lockBusRaw();
        writeAllFlashDumpsLocked();
    }
    usbsimTraceToFile("");
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 1;
}
