/*
 * Checks that the built-in key is the 32 bytes of a hex text, and how firmwareKeyFromText reads
 * text. Odd-length text gives no key, and each character pair yields one byte, read as far as its
 * hexadecimal digits go.
 */
#include "firmware_test_support.h"

#include "firmware/firmware_key.h"

#include <gtest/gtest.h>

namespace {

TEST(FirmwareKey, BuiltInKeyIsThe32BytesOfItsText) {
    EXPECT_EQ(firmwareKey, fromHex("9a96a33f7b8f76e3d3f33f18c58d8c83d3d86d8c49c4c7f0227dc19d0d53c0a5"));
}

TEST(FirmwareKey, TextConversion) {
    struct Case {
        const char* text;
        Bytes key;
    };
    const Case cases[] = {
        {"", {}},
        {"abc", {}},                  // odd length: no key at all
        {"00ff7F80", {0x00, 0xFF, 0x7F, 0x80}},
        {"fz", {0x0F}},               // read as far as the hexadecimal digits go
        {"z1", {0x00}},
        {"0x", {0x00}},
        {"--12", {0x00, 0x12}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(firmwareKeyFromText(c.text), c.key);
    }
    // 63 is odd, so there is no key. 64 characters give the 32 bytes the envelope reader requires.
    EXPECT_EQ(firmwareKeyFromText(std::string(63, 'a')).size(), 0u);
    EXPECT_EQ(firmwareKeyFromText(std::string(64, 'a')), Bytes(32, 0xAA));
}

} // namespace
