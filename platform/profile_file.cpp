#include "platform/profile_file.h"

#include "platform/ascii_case.h"

#include <fstream>

static std::string trim(const std::string& text) {
    size_t start = text.find_first_not_of(" \t\r\n");
    if (start == std::string::npos) return "";
    size_t end = text.find_last_not_of(" \t\r\n");
    return text.substr(start, end - start + 1);
}

// Calls visit(line) for each non-empty, non-comment line of the first section
// named `section`, until visit returns true.
template <typename Visit>
static bool visitSection(const std::string& path, const std::string& section, Visit visit) {
    std::ifstream in(path);
    if (!in) return false;
    std::string raw;
    bool inside = false, seen = false;
    while (std::getline(in, raw)) {
        std::string line = trim(raw);
        if (line.empty() || line[0] == ';') continue;
        if (line[0] == '[') {
            if (inside) return false;  // only the first section of that name counts
            size_t close = line.find(']');
            std::string name = trim(line.substr(1, close == std::string::npos ? std::string::npos : close - 1));
            inside = !seen && equalsIgnoringAsciiCase(name, section);
            seen = seen || inside;
            continue;
        }
        if (inside && visit(line)) return true;
    }
    return false;
}

bool profileSectionHasEntries(const std::string& path, const std::string& section) {
    return visitSection(path, section, [](const std::string&) { return true; });
}

std::string readProfileString(const std::string& path, const std::string& section, const std::string& key,
                              size_t maxChars) {
    std::string value;
    visitSection(path, section, [&](const std::string& line) {
        size_t equals = line.find('=');
        if (equals == std::string::npos || !equalsIgnoringAsciiCase(trim(line.substr(0, equals)), key)) return false;
        value = trim(line.substr(equals + 1));
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        return true;
    });
    if (value.size() > maxChars) value.resize(maxChars);
    return value;
}
