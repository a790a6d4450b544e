#pragma once
// Reading ".cfg"/".ini" style files: "[Section]" headers and "Key=Value"
// lines. Section and key names match without regard to case, blanks around
// names and values are dropped, and one pair of quotes around a value is
// taken off. Lines starting with ';' are comments. A missing or unreadable
// file reads as empty.
#include <cstddef>
#include <string>

// Whether the file has the section with at least one entry in it.
bool profileSectionHasEntries(const std::string& path, const std::string& section);

// The key's value in the first section of that name, cut to maxChars
// characters; "" when there is none.
std::string readProfileString(const std::string& path, const std::string& section, const std::string& key,
                              size_t maxChars);
