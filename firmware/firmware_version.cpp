#include "firmware/firmware_version.h"

#include <algorithm>
#include <limits>

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::int32_t partNumber(std::string_view part) {
    std::size_t i = 0;
    while (i < part.size() && isBlank(part[i]))
        ++i;
    bool negative = false;
    if (i < part.size() && (part[i] == '+' || part[i] == '-'))
        negative = part[i++] == '-';
    std::int64_t value = 0;
    bool anyDigit = false;
    for (; i < part.size() && part[i] >= '0' && part[i] <= '9'; ++i) {
        anyDigit = true;
        value = value * 10 + (part[i] - '0');
        // Far enough past the 32-bit range to decide; stop before 64 bits overflow.
        if (value > std::int64_t(std::numeric_limits<std::int32_t>::max()) + 1)
            return 0;
    }
    if (!anyDigit)
        return 0;
    if (negative)
        value = -value;
    if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max())
        return 0;
    return std::int32_t(value);
}

} // namespace

std::vector<std::int32_t> versionNumbers(std::string_view text) {
    std::vector<std::int32_t> numbers;
    if (text.empty())
        return numbers;
    for (;;) {
        std::size_t dot = text.find('.');
        numbers.push_back(partNumber(text.substr(0, dot)));
        if (dot == std::string_view::npos)
            return numbers;
        text.remove_prefix(dot + 1);
    }
}

int compareVersionTexts(std::string_view imageVersion, std::string_view deviceVersion) {
    std::vector<std::int32_t> image = versionNumbers(imageVersion), device = versionNumbers(deviceVersion);
    std::size_t length = std::max(image.size(), device.size());
    image.resize(length, 0);
    device.resize(length, 0);
    for (std::size_t i = 0; i < length; ++i)
        if (image[i] != device[i])
            return image[i] > device[i] ? 1 : -1;
    return 0;
}
