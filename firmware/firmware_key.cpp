#include "firmware/firmware_key.h"

namespace {

const char* const builtInKeyText = "9a96a33f7b8f76e3d3f33f18c58d8c83d3d86d8c49c4c7f0227dc19d0d53c0a5";

int hexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

std::vector<std::uint8_t> firmwareKeyFromText(std::string_view text) {
    std::vector<std::uint8_t> key;
    if (text.size() % 2 != 0)
        return key;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        int high = hexDigit(text[i]);
        int low = hexDigit(text[i + 1]);
        if (high < 0)
            key.push_back(0);
        else if (low < 0)
            key.push_back(static_cast<std::uint8_t>(high));
        else
            key.push_back(static_cast<std::uint8_t>(high << 4 | low));
    }
    return key;
}

std::vector<std::uint8_t> firmwareKey = firmwareKeyFromText(builtInKeyText);
