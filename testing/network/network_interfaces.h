#pragma once
// The network interfaces this process sees: a suite that sends X-Plane's
// beacon runs only where the loopback is the one (a network namespace of
// its own, tests/xplane/run_in_netns.sh).
#include <set>
#include <string>

std::set<std::string> networkInterfaceNames();
