#include "platform/wine_registry.h"

#include "platform/ascii_case.h"
#include "platform/documents_folders.h"

#include <cstdlib>
#include <fstream>

std::vector<std::string> userRegistryFiles() {
    std::vector<std::string> files;
    std::string home = homeFolder();
    const char* prefix = std::getenv("WINEPREFIX");
    if (prefix && prefix[0])
        files.push_back(joinPath(prefix, "user.reg"));
    else if (!home.empty())
        files.push_back(joinPath(home, ".wine/user.reg"));
    if (home.empty()) return files;
    for (const char* steam : {".steam/steam/steamapps/compatdata", ".local/share/Steam/steamapps/compatdata"})
        for (const char* app : {"1250410", "2537590"})
            files.push_back(joinPath(home, std::string(steam) + "/" + app + "/pfx/user.reg"));
    return files;
}

static int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads a quoted, backslash-escaped string starting at text[at] == '"'.
// Returns the position after the closing quote, or npos when malformed.
static size_t readQuoted(const std::string& text, size_t at, std::string& out) {
    out.clear();
    if (at >= text.size() || text[at] != '"') return std::string::npos;
    for (size_t i = at + 1; i < text.size(); ++i) {
        char c = text[i];
        if (c == '"') return i + 1;
        if (c != '\\') {
            out += c;
            continue;
        }
        if (++i >= text.size()) return std::string::npos;
        switch (text[i]) {
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case '0': out += '\0'; break;
        case 'x': {
            int code = 0, digits = 0;
            while (digits < 4 && i + 1 < text.size() && hexDigit(text[i + 1]) >= 0) code = code * 16 + hexDigit(text[++i]), ++digits;
            out += char(code);
            break;
        }
        default: out += text[i]; break;
        }
    }
    return std::string::npos;
}

bool readRegistryFileString(const std::string& file, const std::string& keyPath, const std::string& name,
                            size_t bufferBytes, std::string& value) {
    std::ifstream in(file);
    if (!in) return false;
    const std::string wantKey = asciiLowered(keyPath), wantName = asciiLowered(name);
    std::string line, text;
    bool inKey = false;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        if (line[0] == '[') {
            // "[Key\\Path] timestamp": the key name has its backslashes doubled.
            size_t close = line.find(']');
            if (close == std::string::npos) {
                inKey = false;
                continue;
            }
            std::string key;
            for (size_t i = 1; i < close; ++i) {
                if (line[i] == '\\' && i + 1 < close && line[i + 1] == '\\') ++i;
                key += line[i];
            }
            inKey = asciiLowered(key) == wantKey;
            continue;
        }
        if (!inKey || line[0] != '"') continue;
        size_t after = readQuoted(line, 0, text);
        if (after == std::string::npos || asciiLowered(text) != wantName) continue;
        if (after >= line.size() || line[after] != '=') return false;
        size_t data = after + 1;
        if (line.compare(data, 4, "str(") == 0) {
            size_t colon = line.find("):", data);
            if (colon == std::string::npos) return false;
            data = colon + 2;
        }
        std::string result;
        if (readQuoted(line, data, result) == std::string::npos) return false;  // not a string value
        if (result.size() + 1 > bufferBytes) return false;
        value = result;
        return true;
    }
    return false;
}
