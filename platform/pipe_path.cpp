#include "platform/pipe_path.h"

#include "platform/ascii_case.h"

#include <sys/un.h>

#include <cstdlib>

std::string pipeSocketFolder() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::string folder = runtime && runtime[0] ? runtime : "/tmp";
    return folder + "/voka-pipe";
}

static bool isPlainByte(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
}

static bool startsWithPipe(const std::string& text, size_t at) {
    return at <= text.size() && equalsIgnoringAsciiCase(std::string_view(text).substr(at, 5), "pipe\\");
}

std::string pipeSocketPath(const std::string& pipeName) {
    if (pipeName.size() < 2 || pipeName[0] != '\\' || pipeName[1] != '\\') return "";
    size_t machineEnd = pipeName.find('\\', 2);
    if (machineEnd == std::string::npos) return "";
    std::string machine = pipeName.substr(2, machineEnd - 2);
    if (!machine.empty() && machine != ".") return "";
    if (!startsWithPipe(pipeName, machineEnd + 1)) return "";
    std::string name = pipeName.substr(machineEnd + 1 + 5);
    if (name.empty()) return "";

    static const char hex[] = "0123456789ABCDEF";
    std::string path = pipeSocketFolder() + "/";
    for (unsigned char c : name) {
        if (isPlainByte(c)) {
            path += char(c);
        } else {
            path += '%';
            path += hex[c >> 4];
            path += hex[c & 15];
        }
    }
    if (path.size() >= sizeof(sockaddr_un{}.sun_path)) return "";
    return path;
}
