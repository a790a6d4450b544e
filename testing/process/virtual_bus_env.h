#pragma once
// The environment for a program that tests start: the current one, with the
// program's libusb and hidapi taken from the drop-in virtual bus, so no test
// can reach a real USB device. A program linked to the system's libraries is
// only ever started with this.
#include <string>
#include <vector>

// "NAME=value" entries for exec: LD_LIBRARY_PATH is the drop-in folder,
// USBSIM_SCENARIO the given file (an empty bus when none is given), USBSIM_TRACE the given file or none; `extra` entries are
// added last and override the current environment's, but never the bus's.
std::vector<std::string> virtualBusEnvironment(const std::string& scenarioPath, const std::string& tracePath = "",
                                               const std::vector<std::string>& extra = {});
// Pointers into `entries` for execve or posix_spawn, ending in nullptr.
std::vector<char*> environmentPointers(std::vector<std::string>& entries);
