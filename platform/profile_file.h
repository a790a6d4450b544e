#pragma once
// Reading ".cfg"/".ini" style files: "[Section]" headers and "Key=Value"
// lines. Section and key names match without regard to case, blanks around
// names and values are dropped, and one pair of quotes around a value is
// taken off. Lines starting with ';' are comments. A missing or unreadable
// file reads as empty. A byte-order mark is skipped, and a file saved as
// UTF-16 (with its mark) reads as its UTF-8 text.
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
// anywhere starts a comment, except inside the quotes of a quoted value;
// otherwise only at the start of a line.
std::vector<ProfileLine> parseProfileText(std::string_view text, bool inlineComments);

// The text of the file at `path`, decoded (platform/text_encoding.h): empty
// when there is no file; empty with `problem` set when it is not text.
struct ProfileText {
    std::string text;
    std::string problem;
};
ProfileText readProfileText(const std::string& path);

// The same questions as below, asked of lines already parsed.
bool profileSectionHasEntries(const std::vector<ProfileLine>& lines, const std::string& section);
std::string profileString(const std::vector<ProfileLine>& lines, const std::string& section, const std::string& key,
                          size_t maxChars);

// Whether the file has the section with at least one entry in it.
bool profileSectionHasEntries(const std::string& path, const std::string& section);

// The key's value in the first section of that name, cut to maxChars
// characters; "" when there is none.
std::string readProfileString(const std::string& path, const std::string& section, const std::string& key,
                              size_t maxChars);
