#pragma once
// Reading where a symbolic link points. The device link reads sysfs this way
// to find where a hidraw node sits on the bus; Windows has no sysfs, so there
// it reads nothing and the caller falls back to hidapi's own order.
#include <string>

// The link's target as stored; empty when the path is not a link or cannot be read.
std::string readSymbolicLink(const std::string& path);
