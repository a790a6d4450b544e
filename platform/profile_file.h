#pragma once
// Reading ".cfg"/".ini" style files: "[Section]" headers and "Key=Value"
// lines. Section and key names match without regard to case, blanks around
// names and values are dropped, and one pair of quotes around a value is
// taken off. Lines starting with ';' are comments. A missing or unreadable
// file reads as empty.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// One line of a profile file that is neither blank nor a comment.
struct ProfileLine {
    int number = 0;              // counted from 1
    bool isSection = false;      // "[name]"; otherwise an entry
    bool sectionClosed = false;  // the section line has its ']'
    bool hasEquals = false;      // the entry line has a '='
    std::string name;            // the section's name, or the entry's key
    std::string value;           // the entry's value, unquoted
};

// Every section and entry line of `text`, in order. With inlineComments a ';'
// anywhere starts a comment; otherwise only at the start of a line.
std::vector<ProfileLine> parseProfileText(std::string_view text, bool inlineComments);

// Whether the file has the section with at least one entry in it.
bool profileSectionHasEntries(const std::string& path, const std::string& section);

// The key's value in the first section of that name, cut to maxChars
// characters; "" when there is none.
std::string readProfileString(const std::string& path, const std::string& section, const std::string& key,
                              size_t maxChars);
