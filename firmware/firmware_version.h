#pragma once
// Firmware version texts such as "1.2.0.7" read as lists of numbers, and
// which of two is newer.
#include <cstdint>
#include <string_view>
#include <vector>

// One number per "."-separated part. A part is read as a decimal integer
// after leading blanks and an optional sign, up to its first non-digit
// ("12a" is 12); a part without digits or outside 32 bits is 0. An empty
// text has no parts.
std::vector<std::int32_t> versionNumbers(std::string_view text);

// 1 when imageVersion is newer than deviceVersion, -1 when it is older, 0 when
// they are equal; the shorter list counts as padded with zeros.
int compareVersionTexts(std::string_view imageVersion, std::string_view deviceVersion);
