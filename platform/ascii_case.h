#pragma once
// Case folding of ASCII letters only, as Windows compares configuration
// section and key names, registry paths and pipe names; other bytes (UTF-8
// included) compare as they are, whatever the locale.
#include <string>
#include <string_view>

constexpr char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

std::string asciiLowered(std::string text);
bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b);
