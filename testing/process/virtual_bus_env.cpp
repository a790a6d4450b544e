#include "testing/process/virtual_bus_env.h"
#include "testing/usbsim/dropin_dir.h"

extern char** environ;

static bool named(const std::string& entry, const std::string& name) { return entry.rfind(name + "=", 0) == 0; }

// What only this file sets: the inherited environment's are dropped too.
static bool busOwned(const std::string& entry) {
    return named(entry, "LD_LIBRARY_PATH") || named(entry, "LD_PRELOAD") || named(entry, "USBSIM_SCENARIO") ||
           named(entry, "USBSIM_TRACE");
}

std::vector<std::string> virtualBusEnvironment(const std::string& scenarioPath, const std::string& tracePath,
                                               const std::vector<std::string>& extra) {
    std::vector<std::string> entries;
    auto overridden = [&extra](const std::string& entry) {
        for (const std::string& e : extra)
            if (named(entry, e.substr(0, e.find('=')))) return true;
        return false;
    };
    for (char** e = environ; *e; ++e)
        if (!busOwned(*e) && std::string(*e).rfind("USBSIM_", 0) != 0 && !overridden(*e)) entries.push_back(*e);
    for (const std::string& e : extra)
        if (!busOwned(e)) entries.push_back(e);
    entries.push_back(std::string("LD_LIBRARY_PATH=") + USBSIM_DROPIN_DIR);
    entries.push_back("USBSIM_SCENARIO=" + (scenarioPath.empty() ? std::string("/dev/null") : scenarioPath));
    if (!tracePath.empty()) entries.push_back("USBSIM_TRACE=" + tracePath);
    return entries;
}

std::string virtualBusCommandPrefix() {
    return std::string("env LD_PRELOAD= LD_LIBRARY_PATH='") + USBSIM_DROPIN_DIR + "' USBSIM_SCENARIO=/dev/null ";
}

std::vector<char*> environmentPointers(std::vector<std::string>& entries) {
    std::vector<char*> pointers;
    for (std::string& e : entries) pointers.push_back(e.data());
    pointers.push_back(nullptr);
    return pointers;
}
