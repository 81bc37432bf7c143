// Chunk framing lines: the sizes taken and the lines refused, each a case of
// one table (a refused line must never be read as some other size, nor its
// bytes as anything but a broken body).
#include <gtest/gtest.h>

#include <string>

#include "http/chunk_framing.h"

namespace {

struct SizeCase {
    const char* name;
    std::string line;
    int size;
};

class ChunkSizeLine : public ::testing::TestWithParam<SizeCase> {};

TEST_P(ChunkSizeLine, ParsesOnlyTheStrictForm) {
    const SizeCase& c = GetParam();
    EXPECT_EQ(chunk_size_parse(c.line.data(), c.line.size()), c.size) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Lines, ChunkSizeLine,
    ::testing::Values(
        SizeCase{"lower-case digits", "1a\r\n", 26}, SizeCase{"upper-case digits", "FF\r\n", 255},
        SizeCase{"last chunk", "0\r\n", 0}, SizeCase{"leading zeros", "0005\r\n", 5},
        SizeCase{"extension", "5;name=value\r\n", 5},
        SizeCase{"blanks before the extension", "5 \t;a=\"b c\"\r\n", 5},
        SizeCase{"blanks before the line end", "5  \r\n", 5}, SizeCase{"line feed alone", "5\n", 5},
        SizeCase{"no line end (as far as read)", "5", 5},
        SizeCase{"largest size", "7fffffff\r\n", 2147483647},
        SizeCase{"hexadecimal prefix", "0x5\r\n", -1}, SizeCase{"plus sign", "+5\r\n", -1},
        SizeCase{"minus sign", "-1\r\n", -1}, SizeCase{"leading blank", " 5\r\n", -1},
        SizeCase{"leading tab", "\t5\r\n", -1}, SizeCase{"empty line", "\r\n", -1},
        SizeCase{"nothing", "", -1}, SizeCase{"letter first", "x1\r\n", -1},
        SizeCase{"text after the size", "5 garbage\r\n", -1}, SizeCase{"letter after", "5g\r\n", -1},
        SizeCase{"above the int range", "80000000\r\n", -1},
        SizeCase{"overflow", "ffffffffffffffffffff\r\n", -1},
        SizeCase{"carriage return alone", "5\rX\n", -1},
        SizeCase{"bytes after the line end", "5\r\nGET", -1},
        SizeCase{"NUL after the size", std::string("5\0\r\n", 4), -1},
        SizeCase{"NUL in the extension", std::string("5;a\0b\r\n", 7), -1}));

TEST(ChunkDataEnd, OnlyALineEnd) {
    struct Case {
        std::string line;
        bool end;
    } cases[] = {
        {"\r\n", true}, {"\n", true}, {"", false}, {"\r", false},
        {"\rX\n", false}, {"X\r\n", false}, {"\r\n\r\n", false}, {" \r\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(chunk_data_end(c.line.data(), c.line.size()), c.end);
    }
}

} // namespace
