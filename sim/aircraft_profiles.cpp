#include "sim/aircraft_profiles.h"

#include "platform/ascii_case.h"
#include "platform/profile_file.h"
#include "platform/regular_file.h"
#include "platform/text_encoding.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

bool operator==(const AircraftProfile& a, const AircraftProfile& b) {
    return a.name == b.name && a.shortName == b.shortName && a.label == b.label &&
           a.detectVariable == b.detectVariable && a.detectUnit == b.detectUnit &&
           a.detectLogName == b.detectLogName && a.lightingVariable == b.lightingVariable &&
           a.lightingUnit == b.lightingUnit && a.fullScale == b.fullScale;
}

const std::vector<AircraftProfile>& builtInAircraftProfiles() {
    static const std::vector<AircraftProfile> table = {
        {"Fenix A320", "Fenix", "Fenix A3XX", "L:FNX_FLT_LOADED", "Number", "Fenix FNX_FLT_LOADED",
         "L:N_PED_LIGHTING_PEDESTAL", "Number", 2.0},
        {"FBW A32NX", "FBW", "FBW A32NX", "L:A32NX_IS_READY", "Bool", "FBW A32NX_IS_READY", "LIGHT POTENTIOMETER:85",
         "Number", 1.0},
    };
    return table;
}

// Text from the file goes into one diagnostic line: control bytes would break it.
static std::string printable(std::string text) {
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    return text;
}

bool labelCharacterDrawable(char32_t c) { return (c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xFF); }

// A character for a problem line: itself in quotes when it can be shown, and its code point.
static std::string describeCharacter(char32_t c) {
    char code[16];
    std::snprintf(code, sizeof code, "U+%04X", unsigned(c));
    if (c < 0x20 || (c >= 0x7F && c < 0xA0)) return code;
    std::string shown = "\"";
    appendUtf8(shown, c);
    return shown + "\" (" + code + ")";
}

// Why the header cannot show the label as it is written, and the kind of
// problem; an empty reason when it can.
struct LabelProblem {
    const char* kind = "";
    std::string reason;
};

static LabelProblem labelProblem(const std::string& label) {
    size_t at = 0, characters = 0;
    while (at < label.size()) {
        char32_t c = 0;
        if (!nextUtf8(label, &at, &c)) return {"label not UTF-8", "Label is not UTF-8 text (save the file as UTF-8)"};
        if (!labelCharacterDrawable(c))
            return {"label not drawn", "Label has " + describeCharacter(c) + ", which the window's font cannot draw"};
        ++characters;
    }
    if (characters > MAX_AIRCRAFT_LABEL_CHARS)
        return {"label too long", "Label is longer than " + std::to_string(MAX_AIRCRAFT_LABEL_CHARS) + " characters"};
    return {};
}

static bool parseFullScale(const std::string& text, double* value) {
    const char* end = text.data() + text.size();
    auto [at, error] = std::from_chars(text.data(), end, *value);
    return error == std::errc() && at == end && std::isfinite(*value) && *value > 0.0;
}

namespace {

// The problems of one read of the file, one line per kind: the first of a
// kind in full, with the count of the others. A file of many bad lines
// would otherwise fill the error stream at every connection.
struct ProblemLines {
    struct Kind {
        std::string kind, first;
        size_t count = 0;
    };
    std::vector<Kind> kinds;

    void add(const std::string& kind, std::string text) {
        for (Kind& k : kinds)
            if (k.kind == kind) {
                ++k.count;
                return;
            }
        kinds.push_back({kind, std::move(text), 1});
    }
    void handOver(std::vector<std::string>* out) const {
        if (!out) return;
        for (const Kind& k : kinds)
            out->push_back(k.count == 1 ? k.first : k.first + "; " + std::to_string(k.count - 1) + " more like it");
    }
};

enum Key { keyLabel, keyDetect, keyDetectUnit, keyLighting, keyLightingUnit, keyFullScale, keyCount };
const char* const keyNames[keyCount] = {"Label", "Detect", "DetectUnit", "Lighting", "LightingUnit", "FullScale"};

// One section as it is being read.
struct Entry {
    int line = 0;
    std::string name;
    int problemLine = 0;  // with the first problem found; the entry is skipped
    std::string problemKind, problem;
    bool seen[keyCount] = {};
    AircraftProfile profile;
};

}  // namespace

static void takeEntryLine(Entry& entry, const ProfileLine& line) {
    if (!entry.problem.empty()) return;
    auto fail = [&](const char* kind, const std::string& reason) {
        entry.problemLine = line.number;
        entry.problemKind = kind;
        entry.problem = reason;
    };
    if (!line.hasEquals) return fail("not key=value", "\"" + printable(line.name) + "\" is not a Key=Value line");
    int key = keyCount;
    for (int k = 0; k < keyCount; ++k)
        if (equalsIgnoringAsciiCase(line.name, keyNames[k])) key = k;
    if (key == keyCount) return fail("unknown key", "unknown key \"" + printable(line.name) + "\"");
    if (entry.seen[key]) return fail("given twice", std::string(keyNames[key]) + " given twice");
    entry.seen[key] = true;
    const std::string& value = line.value;
    if (value.empty()) return fail("empty", std::string(keyNames[key]) + " is empty");
    if (key == keyLabel) {
        LabelProblem problem = labelProblem(value);
        if (!problem.reason.empty()) return fail(problem.kind, problem.reason);
    }
    if (key != keyLabel && key != keyFullScale && value.size() > MAX_SIM_NAME_CHARS)
        return fail("name too long", std::string(keyNames[key]) + " is longer than " +
                                         std::to_string(MAX_SIM_NAME_CHARS) + " characters");
    AircraftProfile& p = entry.profile;
    switch (key) {
    case keyLabel: p.label = value; break;
    case keyDetect: p.detectVariable = value; break;
    case keyDetectUnit: p.detectUnit = value; break;
    case keyLighting: p.lightingVariable = value; break;
    case keyLightingUnit: p.lightingUnit = value; break;
    case keyFullScale:
        if (!parseFullScale(value, &p.fullScale))
            return fail("full scale", "FullScale \"" + printable(value) + "\" is not a number above 0");
        break;
    }
}

// Checks a whole section and adds it to the table, or says why not.
static void finishEntry(Entry& entry, std::vector<AircraftProfile>& table, size_t* userProfiles,
                        std::vector<bool>& replaced, const std::string& fileName, ProblemLines& problems) {
    auto skipAt = [&](int line, const std::string& kind, const std::string& reason) {
        problems.add(kind, fileName + ":" + std::to_string(line) + ": " + reason + "; profile \"" +
                               printable(entry.name) + "\" skipped");
    };
    auto skip = [&](const char* kind, const std::string& reason) { skipAt(entry.line, kind, reason); };
    if (!entry.problem.empty()) return skipAt(entry.problemLine, entry.problemKind, entry.problem);
    const char* missing = !entry.seen[keyLabel] ? "Label" : !entry.seen[keyLighting] ? "Lighting"
                        : !entry.seen[keyFullScale] ? "FullScale" : nullptr;
    if (missing) return skip("missing key", std::string("no ") + missing);
    if (entry.seen[keyDetectUnit] && !entry.seen[keyDetect])
        return skip("unit without detect", "DetectUnit without Detect");

    AircraftProfile& p = entry.profile;
    p.name = entry.name;
    p.shortName = entry.name;
    if (p.detectUnit.empty()) p.detectUnit = "Number";
    if (p.lightingUnit.empty()) p.lightingUnit = "Number";
    if (!p.detectVariable.empty()) p.detectLogName = entry.name + " " + p.detectVariable;

    size_t place = table.size();
    for (size_t i = 0; i < table.size(); ++i)
        if (equalsIgnoringAsciiCase(table[i].name, entry.name)) place = i;
    size_t builtIns = builtInAircraftProfiles().size();
    if ((place < builtIns && replaced[place]) || (place >= builtIns && place < table.size()))
        return skip("second section", "a second section of that name");
    if (isFallbackProfile(p)) {
        for (size_t i = 0; i < table.size(); ++i)
            if (i != place && isFallbackProfile(table[i]))
                return skip("second fallback", "a second profile without Detect (\"" + printable(table[i].name) +
                                    "\" is the fallback)");
    }
    if (place < builtIns) {
        table[place] = p;
        replaced[place] = true;
        return;
    }
    if (*userProfiles >= MAX_USER_AIRCRAFT_PROFILES)
        return skip("too many", "more than " + std::to_string(MAX_USER_AIRCRAFT_PROFILES) + " profiles");
    table.push_back(p);
    ++*userProfiles;
}

std::vector<AircraftProfile> parseAircraftProfiles(std::string_view text, const std::string& fileName,
                                                   std::vector<std::string>* problems) {
    std::vector<AircraftProfile> table = builtInAircraftProfiles();
    std::vector<bool> replaced(table.size(), false);
    size_t userProfiles = 0;
    ProblemLines found;
    Entry entry;
    bool inSection = false;
    for (const ProfileLine& line : parseProfileText(text, true)) {
        if (line.isSection) {
            if (inSection) finishEntry(entry, table, &userProfiles, replaced, fileName, found);
            entry = Entry();
            entry.line = line.number;
            entry.name = line.name;
            inSection = true;
            entry.problemLine = line.number;
            if (!line.sectionClosed) {
                entry.problemKind = "section unclosed";
                entry.problem = "the section line has no ']'";
            } else if (line.name.empty()) {
                entry.problemKind = "section unnamed";
                entry.problem = "the section has no name";
            }
            continue;
        }
        if (!inSection) {
            found.add("before any section", fileName + ":" + std::to_string(line.number) + ": \"" +
                                                printable(line.name) + "\" stands before any [profile] section; line skipped");
            continue;
        }
        takeEntryLine(entry, line);
    }
    if (inSection) finishEntry(entry, table, &userProfiles, replaced, fileName, found);
    found.handOver(problems);
    return table;
}

std::vector<AircraftProfile> readAircraftProfiles(const std::string& path, std::vector<std::string>* problems) {
    if (path.empty()) return builtInAircraftProfiles();
    WholeFile file = readWholeRegularFile(path, MAX_AIRCRAFT_FILE_BYTES);
    if (file.error == ENOENT) return builtInAircraftProfiles();
    if (!file.ok()) {
        std::string reason = file.notRegular        ? "not a regular file"
                             : file.error == EFBIG ? "larger than " + std::to_string(MAX_AIRCRAFT_FILE_BYTES) + " bytes"
                                                   : std::strerror(file.error);
        if (problems) problems->push_back(path + ":0: cannot be read (" + reason + "); only the built-in profiles apply");
        return builtInAircraftProfiles();
    }
    DecodedText text = decodeTextFile({reinterpret_cast<const char*>(file.bytes.data()), file.bytes.size()});
    if (!text.isText) {
        if (problems)
            problems->push_back(path + ":0: is not a text file (" + text.problem + "); only the built-in profiles apply");
        return builtInAircraftProfiles();
    }
    return parseAircraftProfiles(text.text, path, problems);
}
