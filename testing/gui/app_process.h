#pragma once
// Starts the real application executable for GUI tests and watches it.
#include <string>
#include <utility>
#include <vector>

struct AppProcess {
    int pid = -1;
    std::string outputPath;  // standard output
    std::string errorPath;   // standard error
};

// Starts `executable` with `arguments`, the current environment plus
// `environment` (NAME, value; an empty value removes the variable), through
// scripts/start-app, the one way tests start the program: always on the
// drop-in virtual bus (an empty bus unless USBSIM_SCENARIO is given) and
// with a single-instance lock of the test process's own (VOKA_INSTANCE_LOCK),
// shared by the copies one test process starts.
AppProcess startApp(const std::string& executable, const std::string& logFolder,
                    const std::vector<std::pair<std::string, std::string>>& environment,
                    const std::vector<std::string>& arguments = {});
// Waits up to `seconds` for the process to end; its exit code, or -1 when it
// is still running (it is then killed) or died from a signal.
int waitForExit(AppProcess& app, double seconds);
void killApp(AppProcess& app);

std::string readWholeFile(const std::string& path);

// Writes X-Plane.ini into the program's settings folder (made if need be),
// naming a closed port of the loopback, unless the folder has one already: a
// program the tests start on this computer's network then listens for no
// beacon, and so never follows (and asks) an X-Plane of the network.
void keepXPlaneOnTheLoopback(const std::string& settingsFolder);
