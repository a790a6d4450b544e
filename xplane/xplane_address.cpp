#include "xplane/xplane_address.h"

std::string describeIPv4(uint32_t ipv4) {
    return std::to_string(ipv4 >> 24) + "." + std::to_string((ipv4 >> 16) & 0xFF) + "." +
           std::to_string((ipv4 >> 8) & 0xFF) + "." + std::to_string(ipv4 & 0xFF);
}

std::string describeXPlaneAddress(const XPlaneAddress& address) {
    return describeIPv4(address.ipv4) + ":" + std::to_string(address.port);
}

bool parseIPv4(std::string_view text, uint32_t* ipv4) {
    uint32_t result = 0;
    int parts = 0;
    size_t at = 0;
    while (parts < 4) {
        size_t digits = 0;
        uint32_t part = 0;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9' && digits < 3) {
            part = part * 10 + uint32_t(text[at] - '0');
            ++at;
            ++digits;
        }
        if (digits == 0 || part > 255) return false;
        result = result << 8 | part;
        if (++parts < 4) {
            if (at >= text.size() || text[at] != '.') return false;
            ++at;
        }
    }
    if (at != text.size()) return false;
    *ipv4 = result;
    return true;
}
