// Max-Forwards: the values acted on and those passed by, the methods it
// governs, and the reflection a TRACE gets without its secrets.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "http/header.h"
#include "http/max_forwards.h"

namespace {

struct HeaderDeleter {
    void operator()(HEADER* header) const { http_header_free(header); }
};
using HeaderPtr = std::unique_ptr<HEADER, HeaderDeleter>;

HeaderPtr request(const std::string& method, const std::string& lines)
{
    std::string text = method + " http://h/ HTTP/1.1\r\n" + lines + "\r\n";
    HEADER* header = http_header_parse_request(text.c_str());
    EXPECT_NE(header, nullptr) << text;
    return HeaderPtr(header);
}

} // namespace

TEST(MaxForwards, ValuesAreOneLineOfDigits)
{
    const struct {
        const char* lines;
        int64_t value;
    } cases[] = {
        {"", MAX_FORWARDS_ABSENT},
        {"Max-Forwards: 0\r\n", 0},
        {"Max-Forwards: 5\r\n", 5},
        {"max-forwards:\t7 \r\n", 7},
        {"Max-Forwards: 007\r\n", 7},
        {"Max-Forwards: 9223372036854775807\r\n", 9223372036854775807LL},
        {"Max-Forwards: 9223372036854775808\r\n", MAX_FORWARDS_INVALID},
        {"Max-Forwards: 99999999999999999999999\r\n", MAX_FORWARDS_INVALID},
        {"Max-Forwards: -1\r\n", MAX_FORWARDS_INVALID},
        {"Max-Forwards: +1\r\n", MAX_FORWARDS_INVALID},
        {"Max-Forwards: 1.5\r\n", MAX_FORWARDS_INVALID},
        {"Max-Forwards: 0x10\r\n", MAX_FORWARDS_INVALID},
        {"Max-Forwards: abc\r\n", MAX_FORWARDS_INVALID},
        {"Max-Forwards: 1 2\r\n", MAX_FORWARDS_INVALID},
        {"Max-Forwards: 3, 3\r\n", MAX_FORWARDS_INVALID},
        {"Max-Forwards: 3\r\nMax-Forwards: 3\r\n", MAX_FORWARDS_INVALID},
        {"Max-Forwards: 0\r\nMax-Forwards: 9\r\n", MAX_FORWARDS_INVALID},
        // A line with nothing after its colon is no line at all.
        {"Max-Forwards:\r\n", MAX_FORWARDS_ABSENT},
        {"Max-Forwards-Not: 0\r\n", MAX_FORWARDS_ABSENT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lines);
        HeaderPtr header = request("OPTIONS", c.lines);
        EXPECT_EQ(max_forwards_read(header.get()), c.value);
    }
}

TEST(MaxForwards, GovernsOptionsAndTraceOnly)
{
    const struct {
        const char* method;
        bool governs;
    } cases[] = {
        {"OPTIONS", true}, {"TRACE", true}, {"GET", false}, {"POST", false},
        {"options", false}, {"Trace", false}, {"TRACK", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(max_forwards_governs(request(c.method, "Max-Forwards: 0\r\n").get()),
                  c.governs)
            << c.method;
}

// The reflection is the text as received, every byte of it, but for the
// lines that carry credentials or cookies, whatever their spelling.
TEST(MaxForwards, TraceReflectsTheRequestWithoutItsSecrets)
{
    const struct {
        std::string received;
        std::string reflected;
    } cases[] = {
        {"TRACE http://h/ HTTP/1.1\r\nHost: h\r\nMax-Forwards: 0\r\n\r\n",
         "TRACE http://h/ HTTP/1.1\r\nHost: h\r\nMax-Forwards: 0\r\n\r\n"},
        {"TRACE http://h/ HTTP/1.1\r\nCookie: sid=1\r\nX-A: a\r\n"
         "Authorization: Basic dTpw\r\nproxy-authorization: Basic cDpx\r\nCOOKIE2: c\r\n\r\n",
         "TRACE http://h/ HTTP/1.1\r\nX-A: a\r\n\r\n"},
        {"TRACE / HTTP/1.0\r\nHost: h\r\n\r\n", "TRACE / HTTP/1.0\r\nHost: h\r\n\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.received);
        std::string reflected = trace_reflection(c.received.c_str());
        EXPECT_EQ(reflected, c.reflected);
        for (const char* secret : {"sid=1", "dTpw", "cDpx"})
            EXPECT_EQ(reflected.find(secret), std::string::npos) << secret;
    }
}
