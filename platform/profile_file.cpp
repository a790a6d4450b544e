#include "platform/profile_file.h"

#include "platform/ascii_case.h"
#include "platform/text_encoding.h"

#include <fstream>
#include <iterator>

static std::string_view trim(std::string_view text) {
    size_t start = text.find_first_not_of(" \t\r\n");
    if (start == std::string_view::npos) return {};
    size_t end = text.find_last_not_of(" \t\r\n");
    return text.substr(start, end - start + 1);
}

static std::string unquoted(std::string_view value) {
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
        value = value.substr(1, value.size() - 2);
    return std::string(value);
}

// Where the comment of an entry line starts: the first ';' that is not inside
// the quotes around its value ("Label=\"A;B\" ; note" keeps A;B).
static size_t commentStart(std::string_view line) {
    size_t from = 0;
    size_t equals = line.find('=');
    if (equals != std::string_view::npos && equals < line.find(';')) {
        size_t value = line.find_first_not_of(" \t", equals + 1);
        if (value != std::string_view::npos && (line[value] == '"' || line[value] == '\'')) {
            size_t close = line.find(line[value], value + 1);
            if (close != std::string_view::npos) from = close + 1;
        }
    }
    return line.find(';', from);
}

std::vector<ProfileLine> parseProfileText(std::string_view text, bool inlineComments) {
    std::vector<ProfileLine> lines;
    int number = 0;
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view raw = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        ++number;
        if (inlineComments) raw = raw.substr(0, commentStart(raw));
        std::string_view line = trim(raw);
        if (line.empty() || line[0] == ';') continue;
        ProfileLine parsed;
        parsed.number = number;
        if (line[0] == '[') {
            size_t close = line.find(']');
            parsed.isSection = true;
            parsed.sectionClosed = close != std::string_view::npos;
            parsed.name = std::string(trim(line.substr(1, parsed.sectionClosed ? close - 1 : std::string_view::npos)));
        } else {
            size_t equals = line.find('=');
            parsed.hasEquals = equals != std::string_view::npos;
            parsed.name = std::string(trim(line.substr(0, equals)));
            if (parsed.hasEquals) parsed.value = unquoted(trim(line.substr(equals + 1)));
        }
        lines.push_back(std::move(parsed));
    }
    return lines;
}

ProfileText readProfileText(const std::string& path) {
    ProfileText result;
    std::ifstream in(path, std::ios::binary);
    if (!in) return result;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    DecodedText decoded = decodeTextFile(bytes);
    if (decoded.isText) result.text = std::move(decoded.text);
    else result.problem = decoded.problem;
    return result;
}

// Calls visit(line) for each entry line of the first section named
// `section`, until visit returns true.
template <typename Visit>
static bool visitSection(const std::vector<ProfileLine>& lines, const std::string& section, Visit visit) {
    bool inside = false, seen = false;
    for (const ProfileLine& line : lines) {
        if (line.isSection) {
            if (inside) return false;  // only the first section of that name counts
            inside = !seen && equalsIgnoringAsciiCase(line.name, section);
            seen = seen || inside;
            continue;
        }
        if (inside && visit(line)) return true;
    }
    return false;
}

bool profileSectionHasEntries(const std::vector<ProfileLine>& lines, const std::string& section) {
    return visitSection(lines, section, [](const ProfileLine&) { return true; });
}

std::string profileString(const std::vector<ProfileLine>& lines, const std::string& section, const std::string& key,
                          size_t maxChars) {
    std::string value;
    visitSection(lines, section, [&](const ProfileLine& line) {
        if (!line.hasEquals || !equalsIgnoringAsciiCase(line.name, key)) return false;
        value = line.value;
        return true;
    });
    if (value.size() > maxChars) value.resize(maxChars);
    return value;
}

static std::vector<ProfileLine> fileLines(const std::string& path) {
    return parseProfileText(readProfileText(path).text, false);
}

bool profileSectionHasEntries(const std::string& path, const std::string& section) {
    return profileSectionHasEntries(fileLines(path), section);
}

std::string readProfileString(const std::string& path, const std::string& section, const std::string& key,
                              size_t maxChars) {
    return profileString(fileLines(path), section, key, maxChars);
}
