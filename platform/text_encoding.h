#pragma once
// Text files as editors save them: UTF-8 with or without a byte-order mark,
// or UTF-16 with one, in either byte order (Windows editors offer all three).
#include <string>
#include <string_view>

struct DecodedText {
    bool isText = false;
    std::string text;     // without the byte-order mark; UTF-16 comes out as UTF-8
    std::string problem;  // why it is not text, when it is not
};

// A file without a byte-order mark is taken as it is (UTF-8, or the 8-bit
// bytes of an older editor), unless it holds zero bytes: then it is UTF-16
// without a mark, or no text at all.
DecodedText decodeTextFile(std::string_view bytes);

// Appends the UTF-8 form of code point c.
void appendUtf8(std::string& out, char32_t c);
// The code point at text[*at], moving *at past it; false (and *at unchanged)
// when the bytes there are not well-formed UTF-8.
bool nextUtf8(std::string_view text, size_t* at, char32_t* c);
