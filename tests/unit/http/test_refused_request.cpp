// The access record of a refused header: the method and the URL its request
// line asked, as far as it came, cut and marked beyond what a served
// request's may hold; and the version word its page names.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/access_log.h"
#include "http/header.h"
#include "http/refused_request.h"

namespace {

struct RecordCase {
    const char* name;
    std::string text;
    std::string method;
    std::string url;
};

std::vector<RecordCase> record_cases()
{
    const std::string longest_target = "/" + std::string(HEADER_TARGET_MAX - 1, 't');
    const std::string longest_method(HEADER_METHOD_MAX, 'M');
    return {
        {"whole header", "GET http://h/p HTTP/1.1\r\nHost: h\r\n\r\n", "GET", "http://h/p"},
        {"bare LF", "GET /p HTTP/1.1\nHost: h\n\n", "GET", "/p"},
        {"runs of blanks and tabs", " \tGET \t /p\t HTTP/1.1\r\n", "GET", "/p"},
        {"no version", "GET /p\r\n", "GET", "/p"},
        {"no target", "GET\r\nHost: h\r\n", "GET", "-"},
        {"nothing", "", "-", "-"},
        {"blanks only", "  \r\n", "-", "-"},
        // A line the reader refused before its end came.
        {"cut short", "GET http://h/abc", "GET", "http://h/abc"},
        // What came stays as it came: a bare CR inside a word is part of
        // it (the log escapes it), and what follows on the line is no word
        // of the request line.
        {"bare CR before the version", "POST http://h/p-cr HTTP/1.1\rContent-Length: 76\r\n",
         "POST", "http://h/p-cr"},
        {"bare CR in the target", "GET http://h/a\rb HTTP/1.1\r\n", "GET", "http://h/a\rb"},
        {"bare CR in the method", "G\rET /p HTTP/1.1\r\n", "G\rET", "/p"},
        {"bare CR at the end", "GET /p\r\r\n", "GET", "/p\r"},
        // The longest words a served request may carry are kept whole, a
        // longer one is cut there and marked.
        {"longest target", "GET " + longest_target + " HTTP/1.1\r\n", "GET", longest_target},
        {"target one over", "GET " + longest_target + "u HTTP/1.1\r\n", "GET",
         longest_target + REFUSED_WORD_CUT_MARK},
        {"target cut short far over", "GET " + longest_target + std::string(60000, 'u'), "GET",
         longest_target + REFUSED_WORD_CUT_MARK},
        // Cut inside its user part, a URL keeps no part of its password.
        {"target cut inside its password",
         "GET ftp://u:" + std::string(HEADER_TARGET_MAX, 'p') + "@h/ HTTP/1.1\r\n", "GET",
         "ftp://u:***" + std::string(REFUSED_WORD_CUT_MARK)},
        {"target cut in its path after a password",
         "GET ftp://u:pw@h/" + std::string(HEADER_TARGET_MAX, 'q') + " HTTP/1.1\r\n", "GET",
         "ftp://u:pw@h/" + std::string(HEADER_TARGET_MAX - 13, 'q') + REFUSED_WORD_CUT_MARK},
        // A password that a blank, a tab, a '/' or a '#' keeps from
        // reading as one: what of it the target holds is hidden.
        {"a blank in the password", "GET ftp://u:secret E4@h/pub/ HTTP/1.1\r\n", "GET",
         "ftp://u:***"},
        {"a tab in the password", "GET ftp://u:secret\tE4@h/pub/ HTTP/1.1\r\n", "GET",
         "ftp://u:***"},
        {"a slash in the password", "GET ftp://u:se/cret@h/ HTTP/1.1\r\n", "GET",
         "ftp://u:***@h/"},
        {"a hash in the password", "GET ftp://u:se#cret@h/ HTTP/2.0\r\n", "GET",
         "ftp://u:***@h/"},
        {"a password cut short", "GET ftp://u:secr", "GET", "ftp://u:***"},
        {"a port stays", "GET http://h:8080/@a HTTP/2.0\r\n", "GET", "http://h:8080/@a"},
        {"longest method", longest_method + " /p HTTP/1.1\r\n", longest_method, "/p"},
        {"method one over", longest_method + "N /p HTTP/1.1\r\n",
         longest_method + REFUSED_WORD_CUT_MARK, "/p"},
        {"one word far over", std::string(70000, 'w'),
         std::string(HEADER_METHOD_MAX, 'w') + REFUSED_WORD_CUT_MARK, "-"},
    };
}

TEST(RefusedRequestRecord, NamesTheRequestLineAsFarAsItCame)
{
    for (const RecordCase& c : record_cases()) {
        SCOPED_TRACE(c.name);
        LogEntry record;
        // Whatever an earlier request of the connection left goes.
        record.method = "PUT";
        record.url = "http://earlier/";
        refused_request_record(record, c.text.data(), c.text.size());
        EXPECT_EQ(record.method, c.method);
        EXPECT_EQ(record.url, c.url);
    }
}

// Only the bytes given are read: a buffer holds more after them.
TEST(RefusedRequestRecord, ReadsNoFurtherThanItIsGiven)
{
    const std::string buffer = "GET http://h/abcdef HTTP/1.1\r\n";
    LogEntry record;
    refused_request_record(record, buffer.data(), 16);
    EXPECT_EQ(record.method, "GET");
    EXPECT_EQ(record.url, "http://h/abc");
    refused_request_record(record, nullptr, 0);
    EXPECT_EQ(record.method, "-");
    EXPECT_EQ(record.url, "-");
}

// The version word a refused request line asked for, as its page names it:
// the third word, cut and marked beyond the longest a request's may be.
TEST(RefusedRequestVersion, NamesTheThirdWordAsFarAsItCame)
{
    struct {
        const char* name;
        std::string text;
        size_t given; // bytes handed over; 0: all of them
        std::string version;
    } cases[] = {
        {"whole header", "GET http://h/p HTTP/2.0\r\nHost: h\r\n\r\n", 0, "HTTP/2.0"},
        {"bare LF", "GET /p HTTP/9.9\nHost: h\n\n", 0, "HTTP/9.9"},
        {"runs of blanks and tabs", " \tGET \t /p\t HTTP/3.0 \t\r\n", 0, "HTTP/3.0"},
        {"words after it", "GET /p HTTP/2.0 more words\r\n", 0, "HTTP/2.0"},
        {"no version", "GET /p\r\n", 0, ""},
        {"nothing", "", 0, ""},
        {"longest word", "GET /p HTTP/2.00\r\n", 0, "HTTP/2.00"},
        {"one over", "GET /p HTTP/2.000\r\n", 0,
         std::string("HTTP/2.00") + REFUSED_WORD_CUT_MARK},
        // A header line's words are never taken for the version.
        {"version on the next line", "GET /p\r\nHost: h\r\n", 0, ""},
        {"cut where the bytes end", "GET /p HTTP/2.0\r\n", 11, "HTTP"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        size_t length = c.given != 0 ? c.given : c.text.size();
        EXPECT_EQ(refused_request_version(c.text.data(), length), c.version);
    }
    EXPECT_EQ(refused_request_version(nullptr, 0), "");
}

} // namespace
