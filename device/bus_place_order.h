#pragma once
// The order in which devices are listed by where they are: a bus position
// ("BUS-PORTS", as 1-2.3) or a bus identity ("BUS@ADDRESS") read as numbers,
// part by part, so that port 2 comes before port 10.
#include <string>

// Whether `a` comes before `b`: bus first, then each port (or the address)
// as a number; a path that is the start of a longer one (a hub and a device
// behind it) comes first. Text that is not made of numbers and separators
// keeps the plain text order among itself, after every number.
bool busPlaceBefore(const std::string& a, const std::string& b);
