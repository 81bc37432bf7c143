// Chunk framing lines: the sizes taken and the lines refused, each a case of
// one table (a refused line must never be read as some other size, nor its
// bytes as anything but a broken body).
#include <gtest/gtest.h>

#include <ostream>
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

// A trailer line is a field line or the empty line that ends the body; a
// response's may also keep blanks before its ':' or fold onto the field line
// before it, as its header may. Anything else, above all the start line of
// a message that follows, breaks the body.
struct TrailerCase {
    const char* name;
    std::string line;
    TrailerLine request; // read from a client's body
    TrailerLine response; // read from a server's body, after a field line
};

// A failing case is named by its name, not by its bytes.
void PrintTo(const TrailerCase& c, std::ostream* os) { *os << c.name; }

class ChunkTrailerLine : public ::testing::TestWithParam<TrailerCase> {};

TEST_P(ChunkTrailerLine, TakesFieldLinesOnly) {
    const TrailerCase& c = GetParam();
    bool field_before = true;
    EXPECT_EQ(chunk_trailer_line(c.line.data(), c.line.size(), false, &field_before), c.request)
        << c.name;
    EXPECT_EQ(field_before, c.request == TRAILER_FIELD) << c.name;
    field_before = true;
    EXPECT_EQ(chunk_trailer_line(c.line.data(), c.line.size(), true, &field_before), c.response)
        << c.name;
    EXPECT_EQ(field_before, c.response == TRAILER_FIELD) << c.name;
}

constexpr TrailerLine END = TRAILER_END, FIELD = TRAILER_FIELD, BROKEN = TRAILER_BROKEN;

INSTANTIATE_TEST_SUITE_P(
    Lines, ChunkTrailerLine,
    ::testing::Values(
        TrailerCase{"empty line", "\r\n", END, END},
        TrailerCase{"line feed alone", "\n", END, END},
        TrailerCase{"field", "Checksum: abc\r\n", FIELD, FIELD},
        TrailerCase{"field, line feed alone", "Checksum: abc\n", FIELD, FIELD},
        TrailerCase{"empty value", "Checksum:\r\n", FIELD, FIELD},
        TrailerCase{"tab in the value", "Checksum:\ta\tb\r\n", FIELD, FIELD},
        TrailerCase{"token characters", "X-!#$%&'*+-.^_`|~9: v\r\n", FIELD, FIELD},
        TrailerCase{"byte above 0x7f in the value", "Name: caf\xc3\xa9\r\n", FIELD, FIELD},
        TrailerCase{"request line", "GET http://127.0.0.1:80/second HTTP/1.1\r\n", BROKEN,
                    BROKEN},
        TrailerCase{"origin-form request line", "GET /second HTTP/1.1\r\n", BROKEN, BROKEN},
        TrailerCase{"status line", "HTTP/1.1 200 OK\r\n", BROKEN, BROKEN},
        TrailerCase{"no colon", "Checksum abc\r\n", BROKEN, BROKEN},
        TrailerCase{"colon first", ": abc\r\n", BROKEN, BROKEN},
        TrailerCase{"blank before the colon", "Checksum : abc\r\n", BROKEN, FIELD},
        TrailerCase{"blank in the name", "Check sum: abc\r\n", BROKEN, BROKEN},
        TrailerCase{"folded onto the field before", " more\r\n", BROKEN, FIELD},
        TrailerCase{"folded with a tab", "\tmore\r\n", BROKEN, FIELD},
        TrailerCase{"carriage return in the line", "Name: a\rb\r\n", BROKEN, BROKEN},
        TrailerCase{"carriage return alone", "\r\r\n", BROKEN, BROKEN},
        TrailerCase{"NUL in the value", std::string("Name: a\0b\r\n", 11), BROKEN, BROKEN},
        TrailerCase{"DEL in the value", "Name: a\x7f\r\n", BROKEN, BROKEN},
        TrailerCase{"nothing", "", BROKEN, BROKEN}));

TEST(ChunkTrailerLine, AFoldNeedsAFieldLineBeforeIt) {
    bool field_before = false;
    EXPECT_EQ(chunk_trailer_line(" more\r\n", 7, true, &field_before), TRAILER_BROKEN);
    EXPECT_EQ(chunk_trailer_line("A: 1\r\n", 6, true, &field_before), TRAILER_FIELD);
    EXPECT_TRUE(field_before);
    EXPECT_EQ(chunk_trailer_line(" more\r\n", 7, true, &field_before), TRAILER_FIELD);
    EXPECT_EQ(chunk_trailer_line("\r\n", 2, true, &field_before), TRAILER_END);
    EXPECT_FALSE(field_before);
}

} // namespace
