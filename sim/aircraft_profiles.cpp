#include "sim/aircraft_profiles.h"

#include "platform/ascii_case.h"
#include "platform/profile_file.h"
#include "platform/regular_file.h"
#include "platform/text_encoding.h"
#include "xplane/xplane_profiles.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

bool operator==(const AircraftProfile& a, const AircraftProfile& b) {
    return a.name == b.name && a.shortName == b.shortName && a.label == b.label &&
           a.detectVariable == b.detectVariable && a.detectUnit == b.detectUnit &&
           a.detectLogName == b.detectLogName && a.lightingVariable == b.lightingVariable &&
           a.lightingUnit == b.lightingUnit && a.fullScale == b.fullScale && a.icao == b.icao;
}

const std::vector<AircraftProfile>& builtInAircraftProfiles() {
    static const std::vector<AircraftProfile> table = {
        {"Fenix A320", "Fenix", "Fenix A3XX", "L:FNX_FLT_LOADED", "Number", "Fenix FNX_FLT_LOADED",
         "L:N_PED_LIGHTING_PEDESTAL", "Number", 2.0, ""},
        {"FBW A32NX", "FBW", "FBW A32NX", "L:A32NX_IS_READY", "Bool", "FBW A32NX_IS_READY", "LIGHT POTENTIOMETER:85",
         "Number", 1.0, ""},
    };
    return table;
}

// X-Plane's built-ins come from the X-Plane client's table, named once there.
static std::vector<AircraftProfile> xplaneBuiltIns() {
    std::vector<AircraftProfile> table;
    for (const XPlaneProfile& builtIn : builtInXPlaneProfiles()) {
        AircraftProfile profile;
        profile.name = profile.shortName = builtIn.name;
        profile.label = builtIn.label;
        profile.icao = builtIn.icao;
        profile.detectVariable = builtIn.detectDataref;
        profile.lightingVariable = builtIn.lightingDataref;
        profile.fullScale = builtIn.fullScale;
        table.push_back(profile);
    }
    return table;
}

const std::vector<AircraftProfile>& builtInAircraftProfiles(Simulator simulator) {
    static const std::vector<AircraftProfile> xplane = xplaneBuiltIns();
    return simulator == Simulator::xplane ? xplane : builtInAircraftProfiles();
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

// The keys of a section, and the simulators whose sections may use them.
enum Key { keyLabel, keyDetect, keyDetectUnit, keyLighting, keyLightingUnit, keyFullScale, keySimulator, keyIcao, keyCount };
struct KeyRule {
    const char* name;
    bool msfs, xplane;
};
const KeyRule keyRules[keyCount] = {
    {"Label", true, true},     {"Detect", true, true},    {"DetectUnit", true, false}, {"Lighting", true, true},
    {"LightingUnit", true, false}, {"FullScale", true, true}, {"Simulator", true, true}, {"ICAO", false, true},
};
constexpr size_t SIMULATORS = 2;

// One section as it is being read.
struct Entry {
    int line = 0;
    std::string name;
    int problemLine = 0;  // with the first problem found; the entry is skipped
    std::string problemKind, problem;
    bool seen[keyCount] = {};
    int keyLine[keyCount] = {};
    Simulator simulator = Simulator::msfs;
    AircraftProfile profile;
};

// Each simulator's table as the file fills it.
struct Tables {
    std::vector<AircraftProfile> table[SIMULATORS];
    std::vector<bool> replaced[SIMULATORS];  // a built-in's place taken by a section
    size_t userProfiles[SIMULATORS] = {};
};

}  // namespace

static size_t indexOf(Simulator simulator) { return simulator == Simulator::xplane ? 1 : 0; }

// Why `text` cannot be an X-Plane dataref ("a/b", or "a/b[n]" for an
// element of an array); "" when it can.
static std::string datarefProblem(const std::string& key, const std::string& text) {
    if (text.size() > MAX_DATAREF_CHARS)
        return key + " is longer than " + std::to_string(MAX_DATAREF_CHARS) + " characters";
    size_t open = text.find('[');
    std::string path = text.substr(0, open);
    for (char c : path)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F || c == ']')
            return key + " \"" + printable(text) + "\" is not a dataref (a path without blanks, \"[n]\" for an element)";
    bool element = open == std::string::npos;
    if (!element) {
        std::string index = text.substr(open + 1);
        element = !path.empty() && index.size() >= 2 && index.size() <= 7 && index.back() == ']' &&
                  index.find_first_not_of("0123456789") == index.size() - 1;
    }
    if (!element)
        return key + " \"" + printable(text) + "\" is not a dataref (a path without blanks, \"[n]\" for an element)";
    return "";
}

static bool isIcaoCode(const std::string& text) {
    if (text.empty() || text.size() > MAX_ICAO_CHARS) return false;
    for (char c : text)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
    return true;
}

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
        if (equalsIgnoringAsciiCase(line.name, keyRules[k].name)) key = k;
    if (key == keyCount) return fail("unknown key", "unknown key \"" + printable(line.name) + "\"");
    const std::string name = keyRules[key].name;
    if (entry.seen[key]) return fail("given twice", name + " given twice");
    entry.seen[key] = true;
    entry.keyLine[key] = line.number;
    const std::string& value = line.value;
    if (value.empty()) return fail("empty", name + " is empty");
    AircraftProfile& p = entry.profile;
    switch (key) {
    case keyLabel: {
        LabelProblem problem = labelProblem(value);
        if (!problem.reason.empty()) return fail(problem.kind, problem.reason);
        p.label = value;
        break;
    }
    case keyDetect: p.detectVariable = value; break;
    case keyDetectUnit: p.detectUnit = value; break;
    case keyLighting: p.lightingVariable = value; break;
    case keyLightingUnit: p.lightingUnit = value; break;
    case keyFullScale:
        if (!parseFullScale(value, &p.fullScale))
            return fail("full scale", "FullScale \"" + printable(value) + "\" is not a number above 0");
        break;
    case keySimulator:
        if (equalsIgnoringAsciiCase(value, "X-Plane"))
            entry.simulator = Simulator::xplane;
        else if (!equalsIgnoringAsciiCase(value, "MSFS"))
            return fail("unknown simulator", "Simulator \"" + printable(value) + "\" is neither MSFS nor X-Plane");
        break;
    case keyIcao:
        if (!isIcaoCode(value))
            return fail("not an ICAO code", "ICAO \"" + printable(value) + "\" is not an ICAO type code (1 to " +
                                                std::to_string(MAX_ICAO_CHARS) + " letters and digits)");
        p.icao = value;
        break;
    }
}

namespace {
struct LineProblem {
    int line = 0;
    std::string kind, reason;
};
}  // namespace

// The first problem, by line, that only the section's simulator shows: a key
// of the other simulator, a name its simulator cannot take.
static LineProblem simulatorProblem(const Entry& entry) {
    bool xplane = entry.simulator == Simulator::xplane;
    LineProblem first;
    auto note = [&](int key, const char* kind, const std::string& reason) {
        if (first.line == 0 || entry.keyLine[key] < first.line) first = {entry.keyLine[key], kind, reason};
    };
    for (int key = 0; key < keyCount; ++key) {
        if (!entry.seen[key] || (xplane ? keyRules[key].xplane : keyRules[key].msfs)) continue;
        note(key, "other simulator's key",
             std::string(keyRules[key].name) +
                 (xplane ? " has no meaning for X-Plane (datarefs carry no unit)" : " is for X-Plane profiles (Simulator=X-Plane)"));
    }
    const AircraftProfile& p = entry.profile;
    const std::pair<int, const std::string*> names[] = {{keyDetect, &p.detectVariable}, {keyDetectUnit, &p.detectUnit},
                                                        {keyLighting, &p.lightingVariable},
                                                        {keyLightingUnit, &p.lightingUnit}};
    for (const auto& [key, value] : names) {
        if (!entry.seen[key] || value->empty()) continue;
        if (xplane) {
            if (key != keyDetect && key != keyLighting) continue;
            std::string problem = datarefProblem(keyRules[key].name, *value);
            if (!problem.empty()) note(key, "not a dataref", problem);
        } else if (value->size() > MAX_SIM_NAME_CHARS) {
            note(key, "name too long",
                 std::string(keyRules[key].name) + " is longer than " + std::to_string(MAX_SIM_NAME_CHARS) + " characters");
        }
    }
    return first;
}

// Checks a whole section and adds it to its simulator's table, or says why not.
static void finishEntry(Entry& entry, Tables& tables, const std::string& fileName, ProblemLines& problems) {
    auto skipAt = [&](int line, const std::string& kind, const std::string& reason) {
        problems.add(kind, fileName + ":" + std::to_string(line) + ": " + reason + "; profile \"" +
                               printable(entry.name) + "\" skipped");
    };
    auto skip = [&](const char* kind, const std::string& reason) { skipAt(entry.line, kind, reason); };
    // The first problem by line: the keys before a line's problem were all taken.
    LineProblem first = simulatorProblem(entry);
    if (!entry.problem.empty() && (first.line == 0 || entry.problemLine <= first.line))
        first = {entry.problemLine, entry.problemKind, entry.problem};
    if (first.line != 0) return skipAt(first.line, first.kind, first.reason);
    bool xplane = entry.simulator == Simulator::xplane;
    const char* missing = !entry.seen[keyLabel] ? "Label" : !entry.seen[keyLighting] ? "Lighting"
                        : !entry.seen[keyFullScale] ? "FullScale" : nullptr;
    if (missing) return skip("missing key", std::string("no ") + missing);
    if (entry.seen[keyDetectUnit] && !entry.seen[keyDetect])
        return skip("unit without detect", "DetectUnit without Detect");
    if (entry.seen[keyIcao] && entry.seen[keyDetect])
        return skipAt(std::max(entry.keyLine[keyIcao], entry.keyLine[keyDetect]), "icao and detect",
                      "ICAO and Detect both given (a profile is recognised by one of them)");

    AircraftProfile& p = entry.profile;
    p.name = entry.name;
    p.shortName = entry.name;
    if (!xplane) {
        if (p.detectUnit.empty()) p.detectUnit = "Number";
        if (p.lightingUnit.empty()) p.lightingUnit = "Number";
        if (!p.detectVariable.empty()) p.detectLogName = entry.name + " " + p.detectVariable;
    }

    size_t which = indexOf(entry.simulator);
    std::vector<AircraftProfile>& table = tables.table[which];
    std::vector<bool>& replaced = tables.replaced[which];
    size_t place = table.size();
    for (size_t i = 0; i < table.size(); ++i)
        if (equalsIgnoringAsciiCase(table[i].name, entry.name)) place = i;
    size_t builtIns = replaced.size();
    if ((place < builtIns && replaced[place]) || (place >= builtIns && place < table.size()))
        return skip("second section", "a second section of that name");
    if (isFallbackProfile(p)) {
        for (size_t i = 0; i < table.size(); ++i)
            if (i != place && isFallbackProfile(table[i]))
                return skip("second fallback", std::string("a second profile without ") +
                                                   (xplane ? "ICAO or Detect" : "Detect") + " (\"" +
                                                   printable(table[i].name) + "\" is the fallback)");
    }
    if (place < builtIns) {
        table[place] = p;
        replaced[place] = true;
        return;
    }
    if (tables.userProfiles[which] >= MAX_USER_AIRCRAFT_PROFILES)
        return skip("too many", "more than " + std::to_string(MAX_USER_AIRCRAFT_PROFILES) + " profiles");
    table.push_back(p);
    ++tables.userProfiles[which];
}

std::vector<AircraftProfile> parseAircraftProfiles(std::string_view text, const std::string& fileName,
                                                   std::vector<std::string>* problems, Simulator simulator) {
    Tables tables;
    for (Simulator each : {Simulator::msfs, Simulator::xplane}) {
        tables.table[indexOf(each)] = builtInAircraftProfiles(each);
        tables.replaced[indexOf(each)].assign(tables.table[indexOf(each)].size(), false);
    }
    ProblemLines found;
    Entry entry;
    bool inSection = false;
    for (const ProfileLine& line : parseProfileText(text, true)) {
        if (line.isSection) {
            if (inSection) finishEntry(entry, tables, fileName, found);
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
    if (inSection) finishEntry(entry, tables, fileName, found);
    found.handOver(problems);
    return tables.table[indexOf(simulator)];
}

std::vector<AircraftProfile> readAircraftProfiles(const std::string& path, std::vector<std::string>* problems,
                                                  Simulator simulator) {
    const std::vector<AircraftProfile>& builtIns = builtInAircraftProfiles(simulator);
    if (path.empty()) return builtIns;
    WholeFile file = readWholeRegularFile(path, MAX_AIRCRAFT_FILE_BYTES);
    if (file.error == ENOENT) return builtIns;
    if (!file.ok()) {
        std::string reason = file.notRegular        ? "not a regular file"
                             : file.error == EFBIG ? "larger than " + std::to_string(MAX_AIRCRAFT_FILE_BYTES) + " bytes"
                                                   : std::strerror(file.error);
        if (problems) problems->push_back(path + ":0: cannot be read (" + reason + "); only the built-in profiles apply");
        return builtIns;
    }
    DecodedText text = decodeTextFile({reinterpret_cast<const char*>(file.bytes.data()), file.bytes.size()});
    if (!text.isText) {
        if (problems)
            problems->push_back(path + ":0: is not a text file (" + text.problem + "); only the built-in profiles apply");
        return builtIns;
    }
    return parseAircraftProfiles(text.text, path, problems, simulator);
}
