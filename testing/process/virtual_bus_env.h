#pragma once
// The environment for a program that tests start: the current one, with the
// program's libusb and hidapi taken from the drop-in virtual bus, so no test
// can reach a real USB device. A program linked to the system's libraries is
// only ever started with this.
#include <string>
#include <vector>

// "NAME=value" entries for exec: LD_LIBRARY_PATH is the drop-in folder,
// USBSIM_SCENARIO the given file (an empty bus when none is given),
// USBSIM_TRACE the given file or none. The bus's other settings (such as
// USBSIM_CONTROL) come only from `extra`, whose entries are added last and
// override the current environment's, but never the ones above.
std::vector<std::string> virtualBusEnvironment(const std::string& scenarioPath, const std::string& tracePath = "",
                                               const std::vector<std::string>& extra = {});
// For a command line run through the shell: "env NAME=value ... " that puts
// the command on an empty virtual bus.
std::string virtualBusCommandPrefix();
// Pointers into `entries` for execve or posix_spawn, ending in nullptr.
std::vector<char*> environmentPointers(std::vector<std::string>& entries);
