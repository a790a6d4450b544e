// Scenario text: one device per line (format in README.md).
#include "testing/usbsim/bootloader.h"
#include "testing/usbsim/tiller.h"
#include "testing/usbsim/usbsim.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

// Splits a line into words; double quotes keep spaces inside a value.
static bool splitWords(const std::string& line, std::vector<std::string>& words, std::string& error) {
    // Words are rebuilt from scratch on each call. A quote toggles quoting and is itself dropped,
    // and it marks a word as started, so `""` yields one empty word. For example, `a "b c"d` gives
    // `a` and `b cd`.
    words.clear();
    std::string word;
    bool inWord = false, quoted = false;
    for (char c : line) {
        if (c == '"') {
            quoted = !quoted;
            inWord = true;
        } else if (!quoted && (c == ' ' || c == '\t' || c == '\r')) {
            if (inWord) words.push_back(word);
            word.clear();
            inWord = false;
        } else {
            word += c;
            inWord = true;
        }
    }
    // An odd count of quotes leaves `quoted` set at the end of the line. The line is rejected
    // rather than taking the rest of it as one value.
    if (quoted) {
        error = "unterminated quote";
        return false;
    }
    if (inWord) words.push_back(word);
    return true;
}

// Accepts decimal, `0x` hex or leading-zero octal, because the base passed to strtoul is 0. A
// value is rejected when trailing characters remain or when it is above `max`. An overflowing
// value comes back from strtoul as ULONG_MAX, which is above every `max` used here, so it is
// rejected too.
static bool number(const std::string& text, unsigned long max, unsigned long& out) {
    if (text.empty() || text[0] == '-') return false;
    char* end = nullptr;
    out = std::strtoul(text.c_str(), &end, 0);
    return *end == 0 && out <= max;
}

// Recognises only the three lowercase spellings of each truth value. Anything else leaves `out`
// untouched and fails.
static bool flag(const std::string& text, bool& out) {
    if (text == "1" || text == "yes" || text == "true") return out = true, true;
    if (text == "0" || text == "no" || text == "false") return out = false, true;
    return false;
}

// A boot-loader key; `serialKey` names the key that sets its serial number.
static bool bootLoaderKey(UsbsimBootLoaderOptions& o, bool& layoutsGiven, const std::string& key,
                          const std::string& value, const char* serialKey, std::string& error) {
    unsigned long n = 0;
    bool ok = true;
    // Each branch uses the comma operator: `ok` takes the parse result and the field is written
    // from `n` in either case. A failed parse then makes the whole scenario fail at its line.
    if (key == "transfer_size") ok = number(value, 0xFFFF, n), o.transferSize = uint16_t(n);
    else if (key == "poll_ms") ok = number(value, 0xFFFFFF, n), o.pollMs = uint32_t(n);
    else if (key == "erase_ms") ok = number(value, 0xFFFFFF, n), o.eraseMs = uint32_t(n);
    else if (key == "after_write_state") ok = number(value, 10, n), o.afterWriteState = int(n);
    else if (key == "busy") {
        // An unrecognised mode sets `ok` false. The mode falls back to hold, but the error return
        // stops it being used.
        ok = value == "hold" || value == "answer" || value == "stall";
        o.busyMode = value == "answer" ? UsbsimBusyMode::answer
                     : value == "stall" ? UsbsimBusyMode::stall : UsbsimBusyMode::hold;
    }
    else if (key == "manifest_ms") ok = number(value, 0xFFFFFF, n), o.manifestMs = uint32_t(n);
    else if (key == "reenum_ms") ok = number(value, 600000, n), o.reenumMs = uint32_t(n);
    else if (key == "attributes") ok = number(value, 0xFF, n), o.attributes = uint8_t(n);
    else if (key == "detach_timeout") ok = number(value, 0xFFFF, n), o.detachTimeout = uint16_t(n);
    else if (key == "dfu_version") ok = number(value, 0xFFFF, n), o.dfuVersion = uint16_t(n);
    else if (key == "flash_fill") ok = number(value, 0xFF, n), o.flashFill = uint8_t(n);
    else if (key == "read_protected") ok = number(value, 1, n), o.readProtected = n != 0;
    else if (key == "short_status") ok = number(value, 5, n), o.shortStatus = int(n);
    else if (key == "stays_busy") ok = flag(value, o.staysBusy);
    else if (key == "flash_dump") o.flashDumpPath = value;
    else if (key == "functional") {
        ok = value == "whole" || value == "missing" || value == "short" || value == "foreign";
        o.functional = value == "missing" ? UsbsimFunctional::missing
                       : value == "short" ? UsbsimFunctional::shortened
                       : value == "foreign" ? UsbsimFunctional::foreign : UsbsimFunctional::whole;
    }
    else if (key == serialKey) o.serial = value;
    else if (key == "layout") {
        // The first `layout` key on a line replaces the options' default layouts. Later ones on
        // the same line append. The flag lives per line in the callers, so each device starts
        // fresh.
        if (!layoutsGiven) o.layouts.clear();
        layoutsGiven = true;
        o.layouts.push_back(value);
    } else {
        error = "unknown key \"" + key + "\"";
        return false;
    }
    // The error text is set only on failure. An unknown key has already set its own message and
    // returned.
    if (!ok) error = "bad value \"" + value + "\" for " + key;
    return ok;
}

static bool tillerLine(const std::vector<std::string>& words, UsbsimTillerOptions& o, bool& descriptorFails,
                       std::string& error) {
    // The second word must name the model. Only then do key=value pairs follow, from the third
    // word on.
    if (words.size() < 2 || (words[1] != "cpt" && words[1] != "fo")) {
        error = "a tiller line starts with \"tiller cpt\" or \"tiller fo\"";
        return false;
    }
    o.model = words[1] == "cpt" ? UsbsimModel::cpt : UsbsimModel::fo;
    bool layoutsGiven = false;
    for (size_t i = 2; i < words.size(); ++i) {
        size_t eq = words[i].find('=');
        if (eq == std::string::npos) {
            error = "expected key=value, got \"" + words[i] + "\"";
            return false;
        }
        std::string key = words[i].substr(0, eq), value = words[i].substr(eq + 1);
        unsigned long n = 0;
        bool ok = true;
        // Tiller keys are matched first. `serial` therefore always means the tiller's serial, and
        // the boot loader's serial is reached as `dfu_serial`.
        if (key == "version") o.version = value;
        else if (key == "after") o.versionAfterUpdate = value;
        else if (key == "serial") o.serial = value;
        else if (key == "silent") ok = flag(value, o.silent);
        else if (key == "version_delay_ms") ok = number(value, 600000, n), o.versionDelayMs = uint32_t(n);
        else if (key == "status_hz") ok = number(value, 8000, n), o.statusHz = uint32_t(n);
        else if (key == "no_out") ok = flag(value, o.noOutEndpoint);
        else if (key == "out_later") ok = flag(value, o.outOnLaterInterface);
        else if (key == "ignore_switch") ok = flag(value, o.ignoresSwitch);
        else if (key == "switch_delay_ms") ok = number(value, 600000, n), o.switchDelayMs = uint32_t(n);
        else if (key == "hid_driver") ok = flag(value, o.hidDriverBound);
        else if (key == "port") ok = number(value, 255, n) && n > 0, o.port = uint8_t(n);
        else if (key == "pedal") ok = flag(value, o.pedalDisc);
        else if (key == "backlight") ok = number(value, 100, n), o.backlight = uint8_t(n);
        else if (key == "sweep_ms") ok = number(value, 3600000, n), o.axisSweepMs = uint32_t(n);
        else if (key == "pedal_ms") ok = number(value, 3600000, n), o.pedalPeriodMs = uint32_t(n);
        else if (key == "descriptor_fails") ok = flag(value, descriptorFails);
        else if (key == "axis" && value == "sweep") o.axisSweepMs = o.axisSweepMs ? o.axisSweepMs : 4000;
        else if (key == "axis") ok = number(value, 0xFFFF, n), o.axis = uint16_t(n);
        else if (!bootLoaderKey(o.bootLoader, layoutsGiven, key, value, "dfu_serial", error)) return false;
        // Only a tiller key can reach here with `ok` false. A boot-loader key that was accepted
        // leaves `ok` true.
        if (!ok) {
            error = "bad value \"" + value + "\" for " + key;
            return false;
        }
    }
    return true;
}

static bool bootLoaderLine(const std::vector<std::string>& words, UsbsimBootLoaderOptions& o, bool& descriptorFails,
                           std::string& error) {
    bool layoutsGiven = false;
    // Key=value pairs start right after the `bootloader` word, since there is no model word.
    for (size_t i = 1; i < words.size(); ++i) {
        size_t eq = words[i].find('=');
        if (eq == std::string::npos) {
            error = "expected key=value, got \"" + words[i] + "\"";
            return false;
        }
        std::string key = words[i].substr(0, eq), value = words[i].substr(eq + 1);
        if (key == "returns") {
            if (value == "cpt" || value == "fo") {
                o.returnsAs = UsbsimKind::tiller;
                o.returnsModel = value == "cpt" ? UsbsimModel::cpt : UsbsimModel::fo;
            } else if (value == "bootloader") {
                o.returnsAs = UsbsimKind::bootLoader;
            } else if (value == "none") {
                o.returnsAs = UsbsimKind::none;
            } else {
                error = "bad value \"" + value + "\" for returns (cpt, fo, bootloader or none)";
                return false;
            }
        } else if (key == "returns_version") {
            o.returnsVersion = value;
        } else if (key == "port" || key == "appear_ms") {
            unsigned long n = 0;
            // `port` must be 1 to 255, where 0 is rejected. `appear_ms` may be 0 to 600000.
            if (key == "port" ? !number(value, 255, n) || n == 0 : !number(value, 600000, n)) {
                error = "bad value \"" + value + "\" for " + key;
                return false;
            }
            if (key == "port") o.port = uint8_t(n);
            else o.appearMs = uint32_t(n);
        } else if (key == "descriptor_fails") {
            if (!flag(value, descriptorFails)) {
                error = "bad value \"" + value + "\" for descriptor_fails";
                return false;
            }
        } else if (!bootLoaderKey(o, layoutsGiven, key, value, "serial", error)) {
            return false;
        }
    }
    return true;
}

bool usbsimLoadScenario(const std::string& text, std::string* error) {
    std::istringstream in(text);
    std::string line;
    std::vector<std::string> words;
    int lineNumber = 0;
    // Captures `lineNumber` by reference. Resetting it in the plugging pass makes later errors
    // name the line of the failing device.
    auto failAt = [&](const std::string& message) {
        if (error) *error = "line " + std::to_string(lineNumber) + ": " + message;
        return false;
    };
    // Check every line before plugging anything, so a bad file leaves the bus as it was.
    struct Entry {
        bool tiller;
        UsbsimTillerOptions tillerOptions;
        UsbsimBootLoaderOptions bootOptions;
        bool descriptorFails = false;
        int line;
    };
    std::vector<Entry> entries;
    bool noUsb = false, noPorts = false;
    while (std::getline(in, line)) {
        ++lineNumber;
        size_t hash = line.find('#');
        // `#` starts a comment only when no quote comes before it on the line. When a quote does,
        // as in `serial="a#b"`, the whole line is kept. A line without quotes gets npos from find,
        // which is larger than any position.
        if (hash != std::string::npos && line.find('"') > hash) line.erase(hash);
        std::string message;
        if (!splitWords(line, words, message)) return failAt(message);
        // Blank and comment-only lines are skipped but still counted.
        if (words.empty()) continue;
        // Value-initialised per line, so each device starts from its option types' defaults.
        Entry entry{};
        entry.line = lineNumber;
        // `no_usb` and `no_ports` count only as a line on their own. With anything after them they
        // fall to the unknown-device error.
        if (words[0] == "no_usb" && words.size() == 1) {
            noUsb = true;
            continue;
        }
        if (words[0] == "no_ports" && words.size() == 1) {
            noPorts = true;
            continue;
        }
        if (words[0] == "tiller") {
            entry.tiller = true;
            if (!tillerLine(words, entry.tillerOptions, entry.descriptorFails, message)) return failAt(message);
        } else if (words[0] == "bootloader") {
            entry.tiller = false;
            if (!bootLoaderLine(words, entry.bootOptions, entry.descriptorFails, message)) return failAt(message);
        } else {
            return failAt("unknown device \"" + words[0] + "\" (tiller, bootloader, no_usb or no_ports)");
        }
        // Versions are checked here, with their parsed bytes thrown away, so that plugging cannot
        // fail on them later.
        uint8_t version[4];
        BootLoaderModel boot;
        // A tiller's own version is always parsed. An empty or missing version fails here.
        if (entry.tiller && !parseVersion(entry.tillerOptions.version, version))
            return failAt("bad version \"" + entry.tillerOptions.version + "\"");
        if (entry.tiller && !entry.tillerOptions.versionAfterUpdate.empty() &&
            !parseVersion(entry.tillerOptions.versionAfterUpdate, version))
            return failAt("bad version \"" + entry.tillerOptions.versionAfterUpdate + "\"");
        // `returns_version` matters only when the boot loader comes back as a tiller. Otherwise it
        // is not checked.
        if (!entry.tiller && entry.bootOptions.returnsAs == UsbsimKind::tiller &&
            !parseVersion(entry.bootOptions.returnsVersion, version))
            return failAt("bad version \"" + entry.bootOptions.returnsVersion + "\"");
        // A scratch boot-loader model is built only to validate the boot-loader options. For a
        // tiller these are the options of the loader it switches into.
        if (!bootLoaderCreate(boot, entry.tiller ? entry.tillerOptions.bootLoader : entry.bootOptions, &message))
            return failAt(message);
        entries.push_back(entry);
    }
    // Devices are plugged in file order, each reporting errors under its own line.
    for (const Entry& entry : entries) {
        lineNumber = entry.line;
        std::string message;
        int slot = entry.tiller ? usbsimPlugTiller(entry.tillerOptions, &message)
                                : usbsimPlugBootLoader(entry.bootOptions, &message);
        if (slot < 0) return failAt(message);
        // The descriptor fault is set on the slot returned by the plug, so it takes effect after
        // the device is on the bus.
        if (entry.descriptorFails) usbsimSetDescriptorFails(slot, true);
    }
    // Both bus-wide flags are applied only after every device has been plugged, wherever they
    // appeared in the file.
    if (noUsb) usbsimSetUsbUnavailable(true);
    if (noPorts) usbsimSetNoPortNumbers(true);
    return true;
}

bool usbsimLoadScenarioFile(const std::string& path, std::string* error) {
    std::ifstream in(path);
    if (!in) {
        if (error) *error = "cannot open " + path;
        return false;
    }
    std::stringstream text;
    text << in.rdbuf();
    // Only `bad()` counts as a read failure here. An empty file reads as an empty scenario, which
    // loads nothing and succeeds.
    if (in.bad()) {
        if (error) *error = "cannot read " + path;
        return false;
    }
    std::string message;
    if (!usbsimLoadScenario(text.str(), &message)) {
        // Parse errors arrive as `line N: ...` and get the path put in front.
        if (error) *error = path + ": " + message;
        return false;
    }
    return true;
}
