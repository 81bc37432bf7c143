// Conditional requests around a stored copy: which client conditions the
// copy answers, what the cache's revalidation sends upstream (the copy's
// validators, never the client's), which 304 confirms the copy, and the age
// a confirmed copy counts from.
#include <gtest/gtest.h>

#include <string.h>
#include <time.h>

#include <string>
#include <vector>

#include "cache/cache.h"
#include "cache/freshness.h"
#include "cache/validators.h"
#include "core/filebuf.h"
#include "core/http_date.h"
#include "http/header.h"
#include "http/header_io.h"
#include "support/cache_test_support.h"

using cachetest::CacheTest;
using cachetest::now_value;
using cachetest::response;

namespace {

const time_t STORED = 1700000000;
const char LM1[] = "Tue, 14 Nov 2023 20:13:20 GMT"; // STORED - 7200
const char LM2[] = "Tue, 14 Nov 2023 21:13:20 GMT"; // STORED - 3600

HEADER* request_with(const std::string& lines) {
    return http_header_parse_request(
        ("GET http://origin.test/page HTTP/1.1\r\nHost: origin.test\r\n" + lines + "\r\n").c_str());
}

CopyValidators copy_of(const std::string& etag, const std::string& last_modified) {
    CopyValidators copy;
    copy.etag = etag;
    copy.last_modified = last_modified;
    copy.last_modified_time = last_modified.empty() ? 0 : http_date_parse(last_modified.c_str());
    copy.stored = STORED;
    copy.modified = copy.last_modified_time != 0 ? copy.last_modified_time : STORED;
    return copy;
}

// The request as it goes to the origin: its header lines, without the
// request line and Host.
std::vector<std::string> upstream_lines(HEADER* request) {
    Filebuf out;
    header_serialise(&out, request, header_send_context_t(), HEADER_SEND_ORIGIN);
    std::string text(out.data, out.size);
    std::vector<std::string> lines;
    size_t at = text.find("\r\n") + 2;
    for (size_t end; (end = text.find("\r\n", at)) != std::string::npos && end > at; at = end + 2) {
        std::string line = text.substr(at, end - at);
        if (line.compare(0, 5, "Host:") != 0 && line.compare(0, 11, "Connection:") != 0)
            lines.push_back(line);
    }
    return lines;
}

// The client's conditions against the copy it would be served.
TEST(ClientHoldsCopy, ConditionsAgainstTheCopy) {
    const std::string since_lm1 = std::string("If-Modified-Since: ") + LM1 + "\r\n";
    const std::string since_lm2 = std::string("If-Modified-Since: ") + LM2 + "\r\n";
    const std::string before_lm1 = "If-Modified-Since: Tue, 14 Nov 2023 20:13:19 GMT\r\n";
    struct Case {
        const char* name;
        std::string lines;
        CopyValidators copy;
        bool holds;
    } cases[] = {
        {"no condition", "", copy_of("\"v1\"", LM1), false},
        {"its tag", "If-None-Match: \"v1\"\r\n", copy_of("\"v1\"", LM1), true},
        {"its tag, weak", "If-None-Match: W/\"v1\"\r\n", copy_of("\"v1\"", LM1), true},
        {"its weak tag, plain", "If-None-Match: \"v1\"\r\n", copy_of("W/\"v1\"", ""), true},
        {"another tag", "If-None-Match: \"v2\"\r\n", copy_of("\"v1\"", LM1), false},
        {"its tag in a list", "If-None-Match: \"a\", \"v1\"\r\n", copy_of("\"v1\"", ""), true},
        {"its tag on a second line", "If-None-Match: \"a\"\r\nIf-None-Match: \"v1\"\r\n",
         copy_of("\"v1\"", ""), true},
        {"a tag with a comma", "If-None-Match: \"v,1\"\r\n", copy_of("\"v,1\"", ""), true},
        {"a part of a tag with a comma", "If-None-Match: \"v,1\"\r\n", copy_of("\"v\"", ""), false},
        {"an unquoted tag", "If-None-Match: v1\r\n", copy_of("\"v1\"", ""), false},
        {"any tag", "If-None-Match: *\r\n", copy_of("", LM1), true},
        {"a tag for a copy without one", "If-None-Match: \"v1\"\r\n", copy_of("", LM1), false},
        // If-None-Match decides alone: If-Modified-Since is not looked at.
        {"another tag, a matching date", "If-None-Match: \"v2\"\r\n" + since_lm1,
         copy_of("\"v1\"", LM1), false},
        {"its tag, an earlier date", "If-None-Match: \"v1\"\r\n" + before_lm1,
         copy_of("\"v1\"", LM1), true},
        {"its date", since_lm1, copy_of("\"v1\"", LM1), true},
        {"a later date", since_lm2, copy_of("", LM1), true},
        {"an earlier date", before_lm1, copy_of("", LM1), false},
        {"not a date", "If-Modified-Since: yesterday\r\n", copy_of("", LM1), false},
        {"a date against the stored time", since_lm2, copy_of("\"v1\"", ""), false},
        {"its date twice", since_lm1 + since_lm2, copy_of("", LM1), false},
        {"a hop-by-hop tag", "Connection: If-None-Match\r\nIf-None-Match: \"v1\"\r\n",
         copy_of("\"v1\"", ""), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HEADER* request = request_with(c.lines);
        ASSERT_NE(request, nullptr);
        EXPECT_EQ(client_holds_copy(request, c.copy), c.holds);
        http_header_free(request);
    }
}

TEST(RequestNeedsOrigin, ConditionsOnlyTheOriginJudges) {
    struct Case {
        const char* lines;
        bool needs;
        bool conditional;
    } cases[] = {
        {"", false, false},
        {"If-None-Match: \"a\"\r\n", false, true},
        {"If-Modified-Since: Tue, 14 Nov 2023 20:13:20 GMT\r\n", false, true},
        {"If-Match: \"a\"\r\n", true, false},
        {"if-unmodified-since: Tue, 14 Nov 2023 20:13:20 GMT\r\n", true, false},
        {"If-Range: \"a\"\r\n", false, false},
        {"Connection: If-Match\r\nIf-Match: \"a\"\r\n", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lines);
        HEADER* request = request_with(c.lines);
        ASSERT_NE(request, nullptr);
        EXPECT_EQ(request_needs_origin(request), c.needs);
        EXPECT_EQ(request_is_conditional(request), c.conditional);
        http_header_free(request);
    }
}

// What the revalidation sends upstream: the copy's validators whatever the
// client asked with, whether or not a header filter rewrote the lines; and
// nothing conditional once it is withdrawn.
TEST(AskWithCopyValidators, TheCopysValidatorsOnly) {
    // (An If-Modified-Since given twice goes on as the client wrote it,
    // but not with the cache's own question.)
    const std::string client_conditions =
        "If-None-Match: \"v2\"\r\nIf-Modified-Since: Wed, 15 Nov 2023 00:00:00 GMT\r\n"
        "If-Range: \"v2\"\r\nX-Kept: 1\r\nIf-Modified-Since: Thu, 16 Nov 2023 00:00:00 GMT\r\n";
    const std::string stored_date = "If-Modified-Since: Tue, 14 Nov 2023 22:13:20 GMT";
    struct Case {
        const char* name;
        CopyValidators copy;
        std::vector<std::string> sent;
    } cases[] = {
        {"tag and date", copy_of("\"v1\"", LM1),
         {"X-Kept: 1", "If-None-Match: \"v1\"", std::string("If-Modified-Since: ") + LM1}},
        {"tag alone", copy_of("W/\"v1\"", ""), {"X-Kept: 1", "If-None-Match: W/\"v1\""}},
        {"date alone", copy_of("", LM1), {"X-Kept: 1", std::string("If-Modified-Since: ") + LM1}},
        {"neither", copy_of("", ""), {"X-Kept: 1", stored_date}},
    };
    for (bool filtered : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (filtered ? ", filtered" : ""));
            HEADER* request = request_with(client_conditions);
            ASSERT_NE(request, nullptr);
            if (filtered) {
                request->filtered_lines = request->lines;
                request->flags |= HEADER_FILTERED;
            }
            ask_with_copy_validators(request, c.copy);
            EXPECT_EQ(upstream_lines(request), c.sent);
            // The client's own conditions stay readable in the record.
            bool kept = false;
            for (const HTTP_HEADER& line : request->lines)
                kept = kept || (line.name == "If-None-Match" && line.value == "\"v2\"");
            EXPECT_TRUE(kept);
            ask_without_conditions(request);
            EXPECT_EQ(upstream_lines(request), std::vector<std::string>{"X-Kept: 1"});
            http_header_free(request);
        }
    }
}

// Which 304 confirms the copy it was asked about.
TEST(AnswerConfirmsCopy, ValidatorsOfThe304) {
    struct Case {
        const char* name;
        std::string lines;
        CopyValidators copy;
        bool confirms;
    } cases[] = {
        {"nothing said", "", copy_of("\"v1\"", LM1), true},
        {"its tag", "ETag: \"v1\"\r\n", copy_of("\"v1\"", LM1), true},
        {"its tag, weak", "ETag: W/\"v1\"\r\n", copy_of("\"v1\"", ""), true},
        // A strong tag selects only a copy stored under that same strong
        // tag: a copy stored weak holds other bytes than the ones it names.
        {"its weak tag, weak", "ETag: W/\"v1\"\r\n", copy_of("W/\"v1\"", ""), true},
        {"its weak tag made strong", "ETag: \"v1\"\r\n", copy_of("W/\"v1\"", LM1), false},
        {"another weak tag", "ETag: W/\"v2\"\r\n", copy_of("W/\"v1\"", ""), false},
        {"another tag", "ETag: \"v2\"\r\n", copy_of("\"v1\"", LM1), false},
        {"a tag for a copy without one", "ETag: \"v2\"\r\n", copy_of("", LM1), true},
        {"its date", std::string("Last-Modified: ") + LM1 + "\r\n", copy_of("", LM1), true},
        {"another date", std::string("Last-Modified: ") + LM2 + "\r\n", copy_of("", LM1), false},
        {"a date for a copy without one", std::string("Last-Modified: ") + LM1 + "\r\n",
         copy_of("\"v1\"", ""), false},
        {"an unreadable date", "Last-Modified: soon\r\n", copy_of("", LM1), true},
        {"its tag, another date", std::string("ETag: \"v1\"\r\nLast-Modified: ") + LM2 + "\r\n",
         copy_of("\"v1\"", LM1), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HEADER* answer =
            http_header_parse_response(("HTTP/1.1 304 Not Modified\r\n" + c.lines + "\r\n").c_str());
        ASSERT_NE(answer, nullptr);
        EXPECT_EQ(answer_confirms_copy(answer, c.copy), c.confirms);
        http_header_free(answer);
    }
}

// Whether a client holds the copy under the weak form of a strong tag:
// every form of If-None-Match against every form of the tag, and the
// lines a client does not pass on.
TEST(ClientHoldsTagWeak, IfNoneMatchAgainstTheTag) {
    struct Case {
        const char* name;
        std::string lines;
        std::string tag;
        bool weak;
    } cases[] = {
        {"weak form alone", "If-None-Match: W/\"v1\"\r\n", "\"v1\"", true},
        {"weak form in a list", "If-None-Match: \"a\", W/\"v1\"\r\n", "\"v1\"", true},
        {"weak form on a second line", "If-None-Match: \"a\"\r\nIf-None-Match: W/\"v1\"\r\n",
         "\"v1\"", true},
        {"the strong form", "If-None-Match: \"v1\"\r\n", "\"v1\"", false},
        {"both forms", "If-None-Match: W/\"v1\", \"v1\"\r\n", "\"v1\"", false},
        {"both forms on two lines", "If-None-Match: \"v1\"\r\nIf-None-Match: W/\"v1\"\r\n",
         "\"v1\"", false},
        {"another tag weak", "If-None-Match: W/\"v2\"\r\n", "\"v1\"", false},
        {"any", "If-None-Match: *\r\n", "\"v1\"", false},
        // Tags compare byte for byte: w/ is no weakness mark.
        {"lower-case mark", "If-None-Match: w/\"v1\"\r\n", "\"v1\"", false},
        {"a weak tag already", "If-None-Match: W/\"v1\"\r\n", "W/\"v1\"", false},
        {"no tag", "If-None-Match: W/\"v1\"\r\n", "", false},
        {"a value that is no tag", "If-None-Match: W/\"v1\"\r\n", "v1", false},
        {"no condition", "", "\"v1\"", false},
        {"If-Match is no holding", "If-Match: W/\"v1\"\r\n", "\"v1\"", false},
        // A hop-by-hop line is not the client's condition.
        {"named by Connection", "Connection: If-None-Match\r\nIf-None-Match: W/\"v1\"\r\n",
         "\"v1\"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HEADER* request = request_with(c.lines);
        ASSERT_NE(request, nullptr);
        EXPECT_EQ(client_holds_tag_weak(request, c.tag), c.weak);
        http_header_free(request);
    }
    EXPECT_FALSE(client_holds_tag_weak(nullptr, "\"v1\""));
}

// The validators of a stored copy, read from its header.
TEST_F(CacheTest, CopyValidatorsOfAStoredCopy) {
    struct Case {
        std::string lines;
        std::string etag;
        std::string last_modified;
        time_t modified;
    } cases[] = {
        {"ETag: \"v1\"\r\n", "\"v1\"", "", STORED},
        {std::string("Last-Modified: ") + LM1 + "\r\n", "", LM1, STORED - 7200},
        {std::string("etag: W/\"x\"\r\nDate: ") + LM2 + "\r\n", "W/\"x\"", "", STORED - 3600},
        {std::string("Date: ") + LM2 + "\r\nLast-Modified: " + LM1 + "\r\n", "", LM1,
         STORED - 7200},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lines);
        now_value = STORED;
        std::string url = "http://origin.test:80/v" + std::to_string(n++);
        ASSERT_TRUE(store(url, response("Cache-Control: max-age=60\r\n" + c.lines), "body"));
        CACHEMAP* object = lookup(url);
        ASSERT_NE(object, nullptr);
        CopyValidators copy;
        ASSERT_TRUE(cache->copy_validators(object, &copy));
        EXPECT_EQ(copy.etag, c.etag);
        EXPECT_EQ(copy.last_modified, c.last_modified);
        EXPECT_EQ(copy.modified, c.modified);
        EXPECT_EQ(copy.stored, STORED);
        cache->cache_close(object, false);
    }
}

// The Age of a hit: the age the copy arrived with plus its time here; a
// copy the origin confirmed counts from the 304's Age, also one withdrawn
// (by an unsafe method) while its revalidation was under way, which still
// answers the request that revalidated it.
TEST_F(CacheTest, CurrentAgeCountsTheArrivedAge) {
    struct Case {
        const char* stored_age;
        const char* answer_age; // NULL: not revalidated
        time_t held;
        int64_t age;
        bool withdrawn = false;
    } cases[] = {
        {"Age: 50\r\n", "", 5, 5, true},
        {"Age: 50\r\n", "Age: 7\r\n", 5, 12, true},
        {"", nullptr, 0, 0},
        {"", nullptr, 30, 30},
        {"Age: 50\r\n", nullptr, 0, 50},
        {"Age: 50\r\n", nullptr, 30, 80},
        // Two Age lines are one list: its first member counts.
        {"Age: 50\r\nAge: 70\r\n", nullptr, 1, 51},
        {"Age: 70, 50\r\n", nullptr, 1, 71},
        {"Age: 50\r\n", "", 5, 5},
        {"Age: 50\r\n", "Age: 7\r\n", 5, 12},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.stored_age) + " / " + (c.answer_age ? c.answer_age : "-"));
        now_value = STORED;
        std::string url = "http://origin.test:80/age" + std::to_string(n++);
        ASSERT_TRUE(store(url, response("Cache-Control: max-age=3600\r\n" + std::string(c.stored_age)),
                          "body"));
        now_value = STORED + 100;
        CACHEMAP* object = lookup(url);
        ASSERT_NE(object, nullptr);
        if (c.answer_age != nullptr) {
            HEADER* answer = http_header_parse_response(
                (std::string("HTTP/1.1 304 Not Modified\r\n") + c.answer_age + "\r\n").c_str());
            ASSERT_NE(answer, nullptr);
            if (c.withdrawn) {
                EXPECT_EQ(cache->invalidate_key(url.c_str()), 1);
            }
            EXPECT_EQ(cache->revalidated(object, answer), !c.withdrawn);
            http_header_free(answer);
            now_value += c.held;
        } else {
            now_value = STORED + c.held;
        }
        EXPECT_EQ(cache->current_age(object), c.age);
        cache->cache_close(object, false);
    }
}

} // namespace
