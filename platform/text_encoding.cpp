#include "platform/text_encoding.h"

void appendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += char(c);
    } else if (c < 0x800) {
        out += char(0xC0 | (c >> 6));
        out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += char(0xE0 | (c >> 12));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    } else {
        out += char(0xF0 | (c >> 18));
        out += char(0x80 | ((c >> 12) & 0x3F));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    }
}

bool nextUtf8(std::string_view text, size_t* at, char32_t* c) {
    size_t i = *at;
    if (i >= text.size()) return false;
    auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char first = byte(i);
    size_t length;
    char32_t value;
    if (first < 0x80) {
        length = 1;
        value = first;
    } else if (first >= 0xC2 && first <= 0xDF) {
        length = 2;
        value = first & 0x1F;
    } else if (first >= 0xE0 && first <= 0xEF) {
        length = 3;
        value = first & 0x0F;
    } else if (first >= 0xF0 && first <= 0xF4) {
        length = 4;
        value = first & 0x07;
    } else {
        return false;
    }
    if (text.size() - i < length) return false;
    for (size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return false;
        value = (value << 6) | (byte(i + k) & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    static const char32_t smallest[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (value < smallest[length] || (value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF) return false;
    *at = i + length;
    *c = value;
    return true;
}

static DecodedText notText(std::string problem) {
    DecodedText result;
    result.problem = std::move(problem);
    return result;
}

static DecodedText fromUtf16(std::string_view bytes, bool bigEndian) {
    if (bytes.size() % 2 != 0) return notText("UTF-16 with an odd number of bytes");
    auto unit = [&](size_t i) {
        auto a = static_cast<unsigned char>(bytes[i]), b = static_cast<unsigned char>(bytes[i + 1]);
        return char32_t(bigEndian ? (a << 8) | b : (b << 8) | a);
    };
    DecodedText result;
    result.text.reserve(bytes.size() / 2);
    for (size_t i = 0; i < bytes.size(); i += 2) {
        char32_t c = unit(i);
        if (c >= 0xD800 && c <= 0xDBFF && i + 3 < bytes.size() && unit(i + 2) >= 0xDC00 && unit(i + 2) <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (unit(i + 2) - 0xDC00);
            i += 2;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            return notText("UTF-16 with half a character pair");
        }
        if (c == 0) return notText("UTF-16 holding a zero character");
        appendUtf8(result.text, c);
    }
    result.isText = true;
    return result;
}

DecodedText decodeTextFile(std::string_view bytes) {
    auto startsWith = [&](std::string_view mark) { return bytes.substr(0, mark.size()) == mark; };
    if (startsWith("\xEF\xBB\xBF")) bytes.remove_prefix(3);
    else if (startsWith("\xFF\xFE")) return fromUtf16(bytes.substr(2), false);
    else if (startsWith("\xFE\xFF")) return fromUtf16(bytes.substr(2), true);
    if (bytes.find('\0') != std::string_view::npos)
        return notText("it holds zero bytes: UTF-16 without a byte-order mark, or no text at all");
    DecodedText result;
    result.isText = true;
    result.text = std::string(bytes);
    return result;
}
