// Range values read and answered from a whole body: one table of values
// against bodies of several sizes (the part sent, 416, or the whole body for
// what is not read or asks for several parts), and one of If-Range
// validators against a response's ETag, Last-Modified and Date.
#include <gtest/gtest.h>

#include <string>

#include "http/byte_range.h"

namespace {

// One row of the Range table: the header value, the body size it is answered against, the kind
// expected, and, for a part, its start and byte count. Rows of another kind carry 0, 0 in the last
// two fields, and those fields are never compared.
struct RangeCase {
    const char* name;
    // A std::string rather than a C string, so the two rows with an embedded NUL keep every byte
    // after it.
    std::string value;
    // Body length in bytes. The rows use 0, 1, 40 and 6000000000, the last above the 32-bit range.
    uint64_t size;
    int kind;
    // Offset of the first byte sent. With a body of SIZE, "bytes=-10" gives 40 - 10 = 30.
    uint64_t first;
    // A count of bytes, not a last position: "bytes=0-28" gives 29, and "bytes=10-999999" on 40
    // bytes stops at byte 39 and gives 30.
    uint64_t length;
};

// Lets gtest name a failing parameter by its label instead of dumping the value's bytes.
std::ostream& operator<<(std::ostream& out, const RangeCase& c) {
    return out << c.name;
}

// Empty fixture: it only gives TEST_P a parameter type to read.
class RangeAnswer : public ::testing::TestWithParam<RangeCase> {};

TEST_P(RangeAnswer, PartWholeOrUnsatisfiable) {
    const RangeCase& c = GetParam();
    // The value is passed by pointer and length, not as a C string, so a NUL inside it reaches the
    // parser. The parse result goes straight into the answer with the body size.
    range_answer_t answer = byte_range_answer(byte_range_parse(c.value.data(), c.value.size()),
                                              c.size);
    EXPECT_EQ(answer.kind, c.kind);
    // The start and length are checked only for a part. The other kinds are compared by kind
    // alone.
    if (c.kind == RANGE_PART) {
        EXPECT_EQ(answer.first, c.first);
        EXPECT_EQ(answer.length, c.length);
    }
}

// With 40 bytes the last position is 39. So "bytes=39-39" is one byte, while "bytes=40-" and
// "bytes=40-50" start at the end and are unsatisfiable.
const uint64_t SIZE = 40; // a page whose two halves are 0-28 and 29-39
// Short int aliases keep the table rows on one line and match the int type of RangeCase::kind.
const int WHOLE = RANGE_WHOLE, PART = RANGE_PART, UNSATISFIABLE = RANGE_UNSATISFIABLE;

// Any value with more than one spec is answered with the whole body, even when every spec is
// satisfiable. So is any value not read.
INSTANTIATE_TEST_SUITE_P(
    Values, RangeAnswer,
    ::testing::Values(
        // One range, within and across the end of the body.
        RangeCase{"first half", "bytes=0-28", SIZE, PART, 0, 29},
        RangeCase{"second half, open", "bytes=29-", SIZE, PART, 29, 11},
        RangeCase{"suffix", "bytes=-10", SIZE, PART, 30, 10},
        RangeCase{"one byte", "bytes=5-5", SIZE, PART, 5, 1},
        RangeCase{"last byte", "bytes=39-39", SIZE, PART, 39, 1},
        RangeCase{"from the start", "bytes=0-", SIZE, PART, 0, SIZE},
        RangeCase{"last-pos past the end", "bytes=10-999999", SIZE, PART, 10, 30},
        RangeCase{"suffix longer than the body", "bytes=-100", SIZE, PART, 0, SIZE},
        RangeCase{"unit in capitals", "BYTES=0-1", SIZE, PART, 0, 2},
        RangeCase{"leading zeros", "bytes=007-0008", SIZE, PART, 7, 2},
        RangeCase{"empty list elements", "bytes=, 0-1 ,", SIZE, PART, 0, 2},
        RangeCase{"last-pos over 64 bits reaches the end", "bytes=0-99999999999999999999999",
                  SIZE, PART, 0, SIZE},
        RangeCase{"first-pos at the end", "bytes=40-", SIZE, UNSATISFIABLE, 0, 0},
        RangeCase{"wholly past the end", "bytes=40-50", SIZE, UNSATISFIABLE, 0, 0},
        RangeCase{"empty suffix", "bytes=-0", SIZE, UNSATISFIABLE, 0, 0},
        RangeCase{"first-pos over 64 bits", "bytes=99999999999999999999999-", SIZE,
                  UNSATISFIABLE, 0, 0},
        // Several ranges: the whole body, satisfiable or not.
        RangeCase{"two ranges", "bytes=0-1,5-6", SIZE, WHOLE, 0, 0},
        RangeCase{"two ranges, one past the end", "bytes=0-1, 50-60", SIZE, WHOLE, 0, 0},
        RangeCase{"two ranges past the end", "bytes=50-60,70-", SIZE, WHOLE, 0, 0},
        // Values not read.
        RangeCase{"last-pos before first-pos", "bytes=5-2", SIZE, WHOLE, 0, 0},
        RangeCase{"letters", "bytes=a-b", SIZE, WHOLE, 0, 0},
        RangeCase{"blank before '='", "bytes =0-1", SIZE, WHOLE, 0, 0},
        RangeCase{"blank inside a spec", "bytes=0 -1", SIZE, WHOLE, 0, 0},
        RangeCase{"sign", "bytes=+1-2", SIZE, WHOLE, 0, 0},
        RangeCase{"two dashes", "bytes=--5", SIZE, WHOLE, 0, 0},
        RangeCase{"hexadecimal", "bytes=0x1-2", SIZE, WHOLE, 0, 0},
        RangeCase{"no dash", "bytes=5", SIZE, WHOLE, 0, 0},
        RangeCase{"text after a spec", "bytes=0-1;x", SIZE, WHOLE, 0, 0},
        RangeCase{"one bad spec in a list", "bytes=0-1,x", SIZE, WHOLE, 0, 0},
        RangeCase{"no spec", "bytes=", SIZE, WHOLE, 0, 0},
        RangeCase{"only commas", "bytes=, ,", SIZE, WHOLE, 0, 0},
        RangeCase{"another unit", "items=0-5", SIZE, WHOLE, 0, 0},
        RangeCase{"unit without '='", "bytes", SIZE, WHOLE, 0, 0},
        RangeCase{"empty value", "", SIZE, WHOLE, 0, 0},
        RangeCase{"NUL in a spec", std::string("bytes=0\0-1", 10), SIZE, WHOLE, 0, 0},
        RangeCase{"NUL in the unit", std::string("byt\0s=0-1", 9), SIZE, WHOLE, 0, 0},
        // Other body sizes.
        RangeCase{"empty body, from the start", "bytes=0-", 0, WHOLE, 0, 0},
        RangeCase{"empty body, suffix", "bytes=-5", 0, WHOLE, 0, 0},
        RangeCase{"one-byte body, its byte", "bytes=0-0", 1, PART, 0, 1},
        RangeCase{"one-byte body, past it", "bytes=1-", 1, UNSATISFIABLE, 0, 0},
        RangeCase{"large body, far part", "bytes=5000000000-5000000009", 6000000000ull, PART,
                  5000000000ull, 10}));

// One If-Range row. Each header field is a C string, and nullptr stands for a header the request
// or response lacks.
struct IfRangeCase {
    const char* name;
    const char* if_range;
    const char* etag;
    const char* last_modified;
    const char* date;
    // True when the range may be honoured. The "no If-Range" row expects true whatever the
    // validators hold.
    bool matches;
};

// MODIFIED and SAME_SECOND are the same text. A Last-Modified equal to the response's Date is
// expected not to match, while one a second before LATER is expected to match.
const char* const MODIFIED = "Tue, 01 Sep 2020 10:00:00 GMT";
const char* const LATER = "Tue, 01 Sep 2020 10:00:01 GMT";
const char* const SAME_SECOND = "Tue, 01 Sep 2020 10:00:00 GMT";

// Only strong validators match. A weak tag on either side fails, as does a date when the response
// has no Date or no Last-Modified, or when its Last-Modified is not earlier than its Date.
TEST(IfRange, StrongValidatorsOnly) {
    const IfRangeCase cases[] = {
        {"no If-Range", nullptr, "\"a\"", MODIFIED, LATER, true},
        {"same entity-tag", "\"abc\"", "\"abc\"", nullptr, nullptr, true},
        {"other entity-tag", "\"abc\"", "\"abd\"", MODIFIED, LATER, false},
        {"weak ETag of the response", "\"abc\"", "W/\"abc\"", nullptr, nullptr, false},
        {"weak If-Range", "W/\"abc\"", "W/\"abc\"", nullptr, nullptr, false},
        {"weak If-Range, strong ETag", "W/\"abc\"", "\"abc\"", nullptr, nullptr, false},
        {"no ETag", "\"abc\"", nullptr, MODIFIED, LATER, false},
        {"unclosed entity-tag", "\"abc", "\"abc", nullptr, nullptr, false},
        {"blank in an entity-tag", "\"a c\"", "\"a c\"", nullptr, nullptr, false},
        {"entity-tag with text after it", "\"abc\"x", "\"abc\"x", nullptr, nullptr, false},
        {"date of a strong Last-Modified", MODIFIED, "\"abc\"", MODIFIED, LATER, true},
        {"date in the second of the response", MODIFIED, nullptr, MODIFIED, SAME_SECOND, false},
        {"date without a response Date", MODIFIED, nullptr, MODIFIED, nullptr, false},
        {"date without Last-Modified", MODIFIED, nullptr, nullptr, LATER, false},
        {"other date", LATER, nullptr, MODIFIED, "Wed, 02 Sep 2020 10:00:00 GMT", false},
        // Every form of a date is read as the date it names.
        {"date in the RFC 850 form", "Tuesday, 01-Sep-20 10:00:00 GMT", nullptr, MODIFIED, LATER,
         true},
        {"date in the asctime form", "Tue Sep  1 10:00:00 2020", nullptr, MODIFIED, LATER, true},
        {"date with a one-digit hour", "Tue, 01 Sep 2020 1:00:00 GMT", nullptr,
         "Tue, 01 Sep 2020 01:00:00 GMT", LATER, false},
        {"no validator at all", "yesterday", "\"abc\"", MODIFIED, LATER, false},
        {"empty If-Range", "", "\"\"", MODIFIED, LATER, false},
    };
    // A plain loop instead of a parameterized suite. SCOPED_TRACE attaches each row's name to any
    // failure inside it.
    for (const IfRangeCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Any of the four arguments may be nullptr, as the rows show.
        EXPECT_EQ(if_range_matches(c.if_range, c.etag, c.last_modified, c.date), c.matches);
    }
}

} // namespace

// The complete length a 206's Content-Range states, which tells whether
// the whole body would be decoded for a client.
TEST(ContentRange, CompleteLength) {
    // The expected complete length is -1 when it is '*', missing, not all digits, above the
    // int64_t range, or when the value, the unit or the pointer is unusable.
    struct Case {
        const char* value;
        int64_t length;
    } cases[] = {
        {"bytes 0-99/7524", 7524},
        {"BYTES 10-20/30", 30},
        {"bytes */7524", 7524},
        {"bytes 0-99/*", -1},
        {"bytes 0-99/", -1},
        {"bytes 0-99/12x", -1},
        {"bytes 0-99/ 12", -1},
        {"bytes 0-99", -1},
        {"items 0-99/7524", -1},
        {"bytes 0-9/99999999999999999999", -1},
        {"", -1},
        {nullptr, -1},
    };
    for (const Case& c : cases) {
        // The nullptr row needs a printable label, so "(null)" stands in for it in the trace.
        SCOPED_TRACE(c.value != nullptr ? c.value : "(null)");
        // The function is called on a null pointer too, and is expected to return -1 for it.
        EXPECT_EQ(content_range_complete_length(c.value), c.length);
    }
}
