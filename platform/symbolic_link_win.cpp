#include "platform/symbolic_link.h"

// Nothing the program reads through links exists on Windows.
std::string readSymbolicLink(const std::string&) { return {}; }
