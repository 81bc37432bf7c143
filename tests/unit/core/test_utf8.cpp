// Well-formedness of UTF-8: each boundary RFC 3629 draws, on both sides.
#include "core/utf8.h"

#include <gtest/gtest.h>

#include <string.h>

TEST(Utf8, TextIsValidExactlyWhenEverySequenceIsWellFormed) {
    const struct {
        const char* text;
        bool valid;
    } cases[] = {
        {"", true},
        {"plain ascii", true},
        {"Ren\xC3\xA9" "e", true},
        {"\xC2\x80", true},           // the first two-byte form
        {"\xC1\xBF", false},          // overlong
        {"\xE0\xA0\x80", true},       // the first three-byte form
        {"\xE0\x9F\xBF", false},      // overlong
        {"\xED\x9F\xBF", true},       // the last before the surrogates
        {"\xED\xA0\x80", false},      // a surrogate
        {"\xE2\x80\xA8", true},       // U+2028
        {"\xF0\x90\x80\x80", true},   // the first four-byte form
        {"\xF0\x8F\xBF\xBF", false},  // overlong
        {"\xF4\x8F\xBF\xBF", true},   // U+10FFFF
        {"\xF4\x90\x80\x80", false},  // beyond it
        {"\xF5\x80\x80\x80", false},
        {"\x80", false},              // a stray continuation byte
        {"a\xC3", false},             // cut at the end
        {"\xE2\x80" "a", false},      // cut in the middle
        {"\xFF", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(utf8_valid(c.text), c.valid) << testing::PrintToString(c.text);
}

TEST(Utf8, ASequenceGivesItsLengthAndCodePoint) {
    const struct {
        const char* bytes;
        size_t length;
        uint32_t code;
    } cases[] = {
        {"\xC2\x85", 2, 0x85},
        {"\xE2\x80\xA9", 3, 0x2029},
        {"\xF0\x9F\x98\x80", 4, 0x1F600},
        {"\xC2", 0, 0},  // its second byte missing
        {"A", 0, 0},     // ASCII is no multi-byte sequence
    };
    for (const auto& c : cases) {
        uint32_t code = 0;
        const size_t size = strlen(c.bytes);
        EXPECT_EQ(utf8_sequence(reinterpret_cast<const unsigned char*>(c.bytes), size, &code),
                  c.length)
            << testing::PrintToString(c.bytes);
        if (c.length != 0) {
            EXPECT_EQ(code, c.code);
        }
    }
}
