#include "xplane/xplane_setting.h"

#include "platform/ascii_case.h"
#include "platform/profile_file.h"
#include "platform/regular_file.h"
#include "xplane/xplane_wire.h"

#include <cerrno>
#include <cstring>

// Control characters of a value shown in a problem line.
static std::string printable(const std::string& text) {
    std::string shown;
    for (char c : text) shown.push_back(static_cast<unsigned char>(c) < 0x20 ? '?' : c);
    return shown;
}

static bool parsePort(const std::string& text, uint16_t* port) {
    if (text.empty() || text.size() > 5) return false;
    uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + uint32_t(c - '0');
    }
    if (value == 0 || value > 65535) return false;
    *port = uint16_t(value);
    return true;
}

bool isHostName(std::string_view text) {
    if (text.empty() || text.size() > 253) return false;
    if (text.find_first_not_of("0123456789.") == std::string_view::npos) return false;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('.', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view label = text.substr(start, end - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        for (char c : label) {
            bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
            if (!allowed) return false;
        }
        start = end + 1;
    }
    return true;
}

XPlaneSetting parseXPlaneSetting(std::string_view text, const std::string& fileName,
                                 std::vector<std::string>* problems) {
    auto problem = [&](int line, const std::string& reason) {
        if (problems) problems->push_back(fileName + ":" + std::to_string(line) + ": " + reason);
    };
    bool inSection = false, sectionSeen = false;
    int hostLine = 0, portLine = 0;
    std::string host, port;
    for (const ProfileLine& line : parseProfileText(text, true)) {
        if (line.isSection) {
            // Only the first [X-Plane] section counts, as in the other settings files.
            inSection = !sectionSeen && equalsIgnoringAsciiCase(line.name, XPLANE_SETTING_SECTION);
            sectionSeen = sectionSeen || inSection;
            continue;
        }
        if (!inSection) continue;
        if (equalsIgnoringAsciiCase(line.name, "Host") && hostLine == 0) {
            host = line.value;
            hostLine = line.number;
        } else if (equalsIgnoringAsciiCase(line.name, "Port") && portLine == 0) {
            port = line.value;
            portLine = line.number;
        } else if (!equalsIgnoringAsciiCase(line.name, "Host") && !equalsIgnoringAsciiCase(line.name, "Port")) {
            problem(line.number, "unknown key \"" + printable(line.name) + "\"; line skipped");
        }
    }
    XPlaneSetting setting;
    setting.address.port = XPLANE_DEFAULT_PORT;
    if (portLine != 0 && !parsePort(port, &setting.address.port)) {
        problem(portLine, "Port \"" + printable(port) + "\" is not a number from 1 to 65535; X-Plane is found by its beacon");
        return XPlaneSetting{};
    }
    if (hostLine == 0 || host.empty()) {
        if (portLine != 0) problem(portLine, "Port without Host; X-Plane is found by its beacon");
        return XPlaneSetting{};
    }
    if (equalsIgnoringAsciiCase(host, "localhost")) {
        setting.address.ipv4 = 0x7F000001;
    } else if (isHostName(host)) {
        setting.hostName = host;
    } else if (!parseIPv4(host, &setting.address.ipv4)) {
        bool numeric = host.find_first_not_of("0123456789.") == std::string::npos;
        problem(hostLine, "Host \"" + printable(host) + "\" is " +
                              (numeric ? "not an IPv4 address" : "neither an IPv4 address nor a computer's name") +
                              "; X-Plane is found by its beacon");
        return XPlaneSetting{};
    }
    setting.useBeacon = false;
    return setting;
}

XPlaneSetting readXPlaneSetting(const std::string& path, std::vector<std::string>* problems) {
    if (path.empty()) return XPlaneSetting{};
    WholeFile file = readWholeRegularFile(path, MAX_XPLANE_SETTING_FILE_BYTES);
    if (file.error == ENOENT) return XPlaneSetting{};
    if (!file.ok()) {
        std::string reason = file.notRegular       ? "not a regular file"
                             : file.error == EFBIG ? "larger than " + std::to_string(MAX_XPLANE_SETTING_FILE_BYTES) + " bytes"
                                                   : std::strerror(file.error);
        if (problems) problems->push_back(path + ":0: cannot be read (" + reason + "); X-Plane is found by its beacon");
        return XPlaneSetting{};
    }
    std::string_view text(reinterpret_cast<const char*>(file.bytes.data()), file.bytes.size());
    return parseXPlaneSetting(text, path, problems);
}
