#pragma once
// Registry values of the current user, read from the "user.reg" file of a
// Wine or Proton prefix (the file that holds HKEY_CURRENT_USER there).
// Prefixes are looked at in this order, and the first file that holds the
// value wins:
//   $WINEPREFIX, else ~/.wine;
//   the Steam Proton prefixes of the simulator (Steam apps 1250410 and
//   2537590) under ~/.steam/steam/steamapps/compatdata and
//   ~/.local/share/Steam/steamapps/compatdata.
// No prefix, no file, no key or no value: the value is absent.
#include <cstddef>
#include <string>
#include <vector>

// Reads the string value `name` of `keyPath` ("SOFTWARE\\...\\Key", any case)
// into `value`. Fails, like a fixed-size read, when the text with its
// terminating zero needs more than bufferBytes bytes, and for values that are
// not strings.
bool readUserRegistryString(const std::string& keyPath, const std::string& name, size_t bufferBytes,
                            std::string& value);

// The user.reg files in the order above (whether or not they exist).
std::vector<std::string> userRegistryFiles();

// One user.reg file on its own.
bool readRegistryFileString(const std::string& file, const std::string& keyPath, const std::string& name,
                            size_t bufferBytes, std::string& value);
