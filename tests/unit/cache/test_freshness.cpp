// Freshness and cacheability: which exchanges are stored, when a stored
// response is stale by its own headers and the Refresh numbers, and when a
// request's Cache-Control demands revalidation. The clock is injected.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <time.h>

#include <string>
#include <vector>

#include "cache/cache.h"
#include "cache/freshness.h"
#include "core/http_date.h"
#include "core/misc_time.h"
#include "http/header.h"
#include "support/cache_test_support.h"

using cachetest::CacheTest;
using cachetest::http_date;
using cachetest::now_value;
using cachetest::refresh_rule;
using cachetest::response;

namespace {

// Base key for stored copies. Looping tests append a counter or a suffix to it, so each case
// stores under its own key and never finds a copy left by an earlier case.
const std::string URL = "http://origin.test:80/fresh";
// The second the injected clock reads when a copy is stored. Case ages are offsets from it, and
// http_date(STORED ± n) builds header dates on the same scale, so lifetimes and ages compare
// directly.
const time_t STORED = 1700000000;

// Each case is parsed as a request or a response, depending on `request`, and then judged by
// cacheable(). In these cases the only requests expected cacheable are exactly-capitalised GETs
// with an absolute URL and no Authorization or Range. An ftp URL qualifies only with the user name
// written as Anonymous. The only responses expected cacheable are 200s with no private or no-store
// on any Cache-Control line, and with a Vary that names nothing but Accept-Encoding.
TEST(Cacheable, RequestsAndResponses) {
    struct Case {
        const char* text;
        bool request;
        bool expected;
    } cases[] = {
        {"GET http://a.test/x HTTP/1.1\r\nHost: a.test\r\n\r\n", true, true},
        // Methods are case-sensitive: these are unknown methods.
        {"get http://a.test/x HTTP/1.1\r\nHost: a.test\r\n\r\n", true, false},
        {"Get http://a.test/x HTTP/1.1\r\nHost: a.test\r\n\r\n", true, false},
        {"gEt http://a.test/x HTTP/1.1\r\nHost: a.test\r\n\r\n", true, false},
        {"HEAD http://a.test/x HTTP/1.1\r\nHost: a.test\r\n\r\n", true, false},
        {"POST http://a.test/x HTTP/1.1\r\nHost: a.test\r\nContent-Length: 0\r\n\r\n", true, false},
        {"GET http://a.test/x HTTP/1.1\r\nHost: a.test\r\nAuthorization: Basic eDp5\r\n\r\n", true,
         false},
        {"GET http://a.test/x HTTP/1.1\r\nHost: a.test\r\nRange: bytes=0-1\r\n\r\n", true, false},
        {"GET ftp://bob:pw@f.test/x HTTP/1.1\r\nHost: f.test\r\n\r\n", true, false},
        {"GET ftp://Anonymous:me@f.test/x HTTP/1.1\r\nHost: f.test\r\n\r\n", true, true},
        {"GET /x HTTP/1.1\r\nHost: a.test\r\n\r\n", true, false},
        {"HTTP/1.1 200 OK\r\n\r\n", false, true},
        {"HTTP/1.1 200 OK\r\nCache-Control: public, max-age=60\r\n\r\n", false, true},
        {"HTTP/1.1 206 Partial Content\r\n\r\n", false, false},
        {"HTTP/1.1 304 Not Modified\r\n\r\n", false, false},
        {"HTTP/1.1 404 Not Found\r\n\r\n", false, false},
        {"HTTP/1.1 200 OK\r\nCache-Control: private\r\n\r\n", false, false},
        {"HTTP/1.1 200 OK\r\nCache-Control: max-age=60, Private\r\n\r\n", false, false},
        {"HTTP/1.1 200 OK\r\nCache-Control: private=\"Set-Cookie\"\r\n\r\n", false, false},
        {"HTTP/1.1 200 OK\r\nCache-Control: public,no-store\r\n\r\n", false, false},
        {"HTTP/1.1 200 OK\r\nCache-Control: no-store\r\nCache-Control: max-age=60\r\n\r\n", false,
         false},
        {"HTTP/1.1 200 OK\r\nCache-Control: private\r\nCache-Control: max-age=600\r\n\r\n", false,
         false},
        {"HTTP/1.1 200 OK\r\nCache-Control: max-age=600\r\ncache-control: PRIVATE\r\n\r\n", false,
         false},
        {"HTTP/1.1 200 OK\r\nCache-Control: max-age=600,,  , no-store  \r\n\r\n", false, false},
        // A directive's quoted value is one element, commas and all.
        {"HTTP/1.1 200 OK\r\nCache-Control: ext=\"a, private\", max-age=60\r\n\r\n", false, true},
        {"HTTP/1.1 200 OK\r\nCache-Control: ext=\"a\\\", private\", max-age=60\r\n\r\n", false,
         true},
        {"HTTP/1.1 200 OK\r\nCache-Control: private=\"Set-Cookie, X-Secret\"\r\n\r\n", false,
         false},
        // Kept by URL alone: a response chosen by more of the request than
        // its coding is never stored.
        {"HTTP/1.1 200 OK\r\nVary: Accept-Encoding\r\n\r\n", false, true},
        {"HTTP/1.1 200 OK\r\nVary: accept-encoding ,Accept-Encoding\r\n\r\n", false, true},
        {"HTTP/1.1 200 OK\r\nVary:\r\n\r\n", false, true},
        {"HTTP/1.1 200 OK\r\nVary: Cookie\r\n\r\n", false, false},
        {"HTTP/1.1 200 OK\r\nVary: Accept-Encoding, Accept-Language\r\n\r\n", false, false},
        {"HTTP/1.1 200 OK\r\nVary: *\r\n\r\n", false, false},
        {"HTTP/1.1 200 OK\r\nVary: Accept-Encoding\r\nvary: User-Agent\r\n\r\n", false, false},
        {"HTTP/1.1 200 OK\r\nVary: Accept-Encodings\r\n\r\n", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The same parser pair is used as in the other tests. A text that fails to parse stops the
        // whole test through the ASSERT below, not only this case.
        HEADER* header = c.request ? http_header_parse_request(c.text)
                                   : http_header_parse_response(c.text);
        ASSERT_NE(header, nullptr);
        // The case-insensitive checks reach across lines. "cache-control: PRIVATE" on a second
        // line still refuses the response. "Vary: Accept-Encoding" plus a second "vary:
        // User-Agent" line refuses it too, because the lines are read as one list.
        EXPECT_EQ(cacheable(header), c.expected);
        http_header_free(header);
    }
    // A null header is answered with false instead of being dereferenced.
    EXPECT_FALSE(cacheable(nullptr));
}

// A list value read element by element: names, values (unquoted), the
// commas that split and those that do not.
TEST(ListEach, ElementsNamesAndValues) {
    // Each element is recorded as "name" or "name=value", depending on has_value. This keeps
    // "max-age=" (a value present but empty) apart from a bare "max-age".
    struct Case {
        const char* value;
        std::vector<std::string> elements; // "name" or "name=value"
    } cases[] = {
        {"", {}},
        {" , ,, ", {}},
        {"no-cache", {"no-cache"}},
        {"public, max-age=60", {"public", "max-age=60"}},
        {"public,max-age=60 ,\tprivate\t", {"public", "max-age=60", "private"}},
        {"max-age=\"60\"", {"max-age=60"}},
        {"private=\"Set-Cookie, X-Secret\", max-age=5", {"private=Set-Cookie, X-Secret", "max-age=5"}},
        {"ext=\"a\\\"b, c\", no-store", {"ext=a\\\"b, c", "no-store"}},
        {"ext=\"unclosed, max-age=0", {"ext=unclosed, max-age=0"}},
        {"\"v1\", W/\"v2\", *", {"\"v1\"", "W/\"v2\"", "*"}},
        {"\"a,b\",\"c=d\"", {"\"a,b\"", "\"c=d\""}},
        {"max-age=", {"max-age="}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        std::vector<std::string> seen;
        // A captureless lambda converts to the plain function pointer list_each takes, so the
        // output vector travels through the void* argument. The cases show four behaviours. Empty
        // elements and surrounding blanks or tabs are dropped. A quoted value after '=' loses its
        // quotes but keeps its backslash escapes as written. An unclosed quote runs to the end of
        // the value. A quoted string with no name keeps its quotes.
        list_each(c.value, [](const ListElement& element, void* argument) {
            // The name is the first name_length bytes of element.text. The value has its own
            // pointer and length, so neither is NUL-terminated and both must be copied by length.
            std::string text(element.text, element.name_length);
            if (element.has_value)
                text += "=" + std::string(element.value, element.value_length);
            static_cast<std::vector<std::string>*>(argument)->push_back(text);
        }, &seen);
        EXPECT_EQ(seen, c.elements);
    }
}

// The seconds of a directive: any case, quoted or not, and what is not a
// number.
TEST(DirectiveSeconds, NumbersAndTheRest) {
    // Expected results fall into three kinds. The first is a non-negative count, clamped to
    // INT64_MAX on overflow. The second is DIRECTIVE_UNREADABLE for a missing, empty, negative,
    // suffixed or empty-quoted value. The third is DIRECTIVE_OTHER when the name differs from the
    // one asked for: names are compared whole, so "max-ages" is another directive, not a prefix
    // match.
    struct Case {
        const char* value;
        int64_t seconds;
    } cases[] = {
        {"max-age=60", 60},
        {"MAX-AGE=60", 60},
        {"max-age=\"60\"", 60},
        {"max-age=0", 0},
        {"max-age=99999999999999999999999", INT64_MAX},
        {"max-age", DIRECTIVE_UNREADABLE},
        {"max-age=", DIRECTIVE_UNREADABLE},
        {"max-age=-1", DIRECTIVE_UNREADABLE},
        {"max-age=60s", DIRECTIVE_UNREADABLE},
        {"max-age=\"\"", DIRECTIVE_UNREADABLE},
        {"s-maxage=60", DIRECTIVE_OTHER},
        {"max-ages=60", DIRECTIVE_OTHER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        // The starting value matches no expected result. If the callback never ran, the check
        // fails instead of passing by coincidence.
        int64_t seconds = DIRECTIVE_OTHER - 100;
        // Every value here holds exactly one element, so the callback runs once and its result is
        // the one compared.
        list_each(c.value, [](const ListElement& element, void* argument) {
            *static_cast<int64_t*>(argument) = directive_seconds(element, "max-age");
        }, &seconds);
        EXPECT_EQ(seconds, c.seconds);
    }
}

// The storing and answering directives of a request, however written.
TEST(RequestDirectives, NoStoreAndOnlyIfCached) {
    struct Case {
        const char* lines;
        bool no_store;
        bool only_if_cached;
    } cases[] = {
        {"", false, false},
        {"Cache-Control: no-store\r\n", true, false},
        {"Cache-Control: max-age=0, NO-STORE\r\n", true, false},
        {"Cache-Control: max-age=0\r\nCache-Control: no-store\r\n", true, false},
        {"Cache-Control: ext=\"no-store\"\r\n", false, false},
        {"Pragma: no-store\r\n", false, false},
        {"Cache-Control: only-if-cached\r\n", false, true},
        {"Cache-Control: Only-If-Cached, no-store\r\n", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lines);
        // The case's lines go between Host and the blank line that ends the header. An empty
        // string gives a request with no cache directives.
        HEADER* request = http_header_parse_request(
            (std::string("GET http://a.test/x HTTP/1.1\r\nHost: a.test\r\n") + c.lines + "\r\n")
                .c_str());
        ASSERT_NE(request, nullptr);
        EXPECT_EQ(request_forbids_storing(request), c.no_store);
        EXPECT_EQ(request_only_if_cached(request), c.only_if_cached);
        http_header_free(request);
    }
}

// A 304 that confirms a stored copy: whether its header says less than the
// stored one about sharing and keeping the copy, crossing what the stored
// header gave (a lifetime, an Expires, neither) with what the 304 says.
TEST(AnswerNarrowsCopy, WhatA304SaysAgainstTheStoredHeader) {
    // Expires dates 60 s and 3600 s after STORED, the same second the object's mtime is set to
    // below. This puts the stored lifetime and the answer's lifetime on one clock.
    const std::string soon = "Expires: " + http_date(STORED + 60) + "\r\n";
    const std::string later = "Expires: " + http_date(STORED + 3600) + "\r\n";
    // Two examples from the cases. A stored Expires 3600 s ahead against an answer Expires 60 s
    // ahead narrows, because the lifetime shrinks from 3600 to 60. A stored max-age=60 against an
    // answer carrying only an Expires 60 s ahead does not, because the stored lifetime governs and
    // the answer's Expires is not weighed against it.
    struct Case {
        std::string stored;
        std::string answer;
        bool narrows;
    } cases[] = {
        // Shared no longer, whatever the stored header said.
        {"Cache-Control: max-age=60\r\n", "Vary: Cookie\r\n", true},
        {"Cache-Control: max-age=60\r\n", "vary: accept-encoding, *\r\n", true},
        {"Cache-Control: max-age=60\r\n", "Vary: Accept-Encoding\r\nVary: Accept-Language\r\n",
         true},
        {"Vary: Accept-Encoding\r\n", "Vary:  Accept-Encoding ,accept-encoding\r\n", false},
        {"", "Cache-Control: private\r\n", true},
        {"", "Cache-Control: max-age=60,\r\n no-store\r\n", true},
        // Demands the stored header lacks.
        {"Cache-Control: max-age=60\r\n", "Cache-Control: max-age=60, must-revalidate\r\n", true},
        {"Cache-Control: max-age=60\r\n", "Cache-Control: proxy-revalidate, max-age=60\r\n", true},
        {"Cache-Control: max-age=60\r\n", "Cache-Control: no-cache, max-age=60\r\n", true},
        {"Cache-Control: max-age=60, must-revalidate\r\n",
         "Cache-Control: max-age=60, MUST-REVALIDATE\r\n", false},
        {"Cache-Control: max-age=60, must-revalidate\r\n", "Cache-Control: max-age=60\r\n", false},
        // Lifetimes: s-maxage in place of max-age.
        {"Cache-Control: max-age=3600\r\n", "Cache-Control: s-maxage=0, max-age=3600\r\n", true},
        {"Cache-Control: s-maxage=60\r\n", "Cache-Control: s-maxage=60, max-age=0\r\n", false},
        {"Cache-Control: max-age=3600\r\n", "Cache-Control: max-age=60\r\n", true},
        {"Cache-Control: max-age=60\r\n", "Cache-Control: max-age=3600\r\n", false},
        {"Cache-Control: max-age=60\r\n", "Cache-Control: public\r\n", true},
        {later, "Cache-Control: max-age=60\r\n", true},
        {"", "Cache-Control: max-age=60\r\n", true},
        // Expires counts where no lifetime does.
        {"Cache-Control: max-age=60\r\n", soon, false},
        {"Cache-Control: max-age=60\r\n" + later, "Cache-Control: max-age=60\r\n" + soon, false},
        {later, soon, true},
        {soon, later, false},
        {"", soon, true},
        {soon, "Expires: yesterday\r\n", true},
        {"Cache-Control: max-age=60\r\n", "Cache-Control: max-age=60\r\nExpires: 0\r\n", false},
        {"Cache-Control: max-age=60\r\n" + later,
         "Cache-Control: max-age=3600\r\nExpires: yesterday\r\n", false},
        // Nothing said keeps what was stored.
        {"Cache-Control: max-age=60\r\n", "", false},
        {"", "", false},
        {"Cache-Control: no-cache\r\n", "ETag: \"x\"\r\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("stored: " + c.stored + " answer: " + c.answer);
        HEADER* stored = http_header_parse_response(("HTTP/1.1 200 OK\r\n" + c.stored + "\r\n").c_str());
        HEADER* answer =
            http_header_parse_response(("HTTP/1.1 304 Not Modified\r\n" + c.answer + "\r\n").c_str());
        ASSERT_NE(stored, nullptr);
        ASSERT_NE(answer, nullptr);
        // The object is zero-initialised, so every field freshness_read leaves alone starts empty.
        // Its mtime is set before the read because the stored header's Expires dates are built
        // from STORED.
        CACHEMAP object = {};
        object.mtime = STORED;
        // freshness_read records what the stored header says about lifetime and demands in the
        // object. answer_narrows_copy then sees only the answer and that record, never the stored
        // header itself.
        freshness_read(stored, &object);
        // A stored header with no lifetime at all is narrowed by any answer that brings one: ""
        // against max-age=60 is true. An answer with nothing to say leaves the copy as it was.
        EXPECT_EQ(answer_narrows_copy(answer, &object), c.narrows);
        http_header_free(stored);
        http_header_free(answer);
    }
}

// Each case stores a response at STORED under its own rule, moves the clock by `age`, looks the
// copy up, and reads the CACHE_EXPIRED and CACHE_VIOLATION flags that the lookup leaves on it.
TEST_F(CacheTest, ResponseFreshnessByHeadersAndRule) {
    struct Case {
        const char* name;
        std::string lines;
        std::string rule;
        time_t age;
        bool expired;
        bool violation;
    } cases[] = {
        // Fresh while the lifetime is greater than the age: stale once the
        // age reaches it.
        {"max-age a second before its end", "Cache-Control: max-age=60\r\n", refresh_rule(), 59,
         false, false},
        {"max-age at its end", "Cache-Control: max-age=60\r\n", refresh_rule(), 60, true, false},
        {"max-age past its end", "Cache-Control: max-age=60\r\n", refresh_rule(), 61, true, false},
        {"max-age after a comma and blank", "Cache-Control: public, max-age=60\r\n",
         refresh_rule(), 59, false, false},
        {"max-age after a comma", "Cache-Control: public,max-age=60\r\n", refresh_rule(), 59,
         false, false},
        {"max-age across two lines", "Cache-Control: public\r\nCache-Control: max-age=60\r\n",
         refresh_rule(), 30, false, false},
        // Freshness information given twice where it counts is stale at once.
        {"max-age twice on one line", "Cache-Control: max-age=1, max-age=300\r\n", refresh_rule(),
         0, true, false},
        {"max-age twice, the same value", "Cache-Control: max-age=300,max-age=300\r\n",
         refresh_rule(), 0, true, false},
        {"max-age on two lines", "Cache-Control: max-age=300\r\nCache-Control: max-age=300\r\n",
         refresh_rule(), 0, true, false},
        {"s-maxage twice", "Cache-Control: s-maxage=300, max-age=600, s-maxage=300\r\n",
         refresh_rule(), 0, true, false},
        {"max-age twice under one s-maxage",
         "Cache-Control: s-maxage=300, max-age=1\r\nCache-Control: max-age=2\r\n", refresh_rule(),
         30, false, false},
        {"Expires on two lines", "Expires: " + http_date(STORED + 100) + "\r\nExpires: " +
         http_date(STORED + 100) + "\r\n", refresh_rule(), 0, true, false},
        {"Expires on two lines under one max-age", "Cache-Control: max-age=600\r\nExpires: " +
         http_date(STORED + 100) + "\r\nExpires: 0\r\n", refresh_rule(), 30, false, false},
        {"Date on two lines", "Date: " + http_date(STORED) + "\r\nDate: " + http_date(STORED) +
         "\r\nCache-Control: max-age=600\r\n", refresh_rule(), 0, true, false},
        {"max-age beyond the rule's maximum", "Cache-Control: max-age=600\r\n",
         refresh_rule(300), 301, true, false},
        {"max-age replaces Expires",
         "Expires: " + http_date(STORED + 10) + "\r\nCache-Control: max-age=60\r\n",
         refresh_rule(), 30, false, false},
        {"no dates at all", "", refresh_rule(), 0, true, false},
        {"Expires ahead", "Expires: " + http_date(STORED + 100) + "\r\n", refresh_rule(), 99,
         false, false},
        {"Expires reached", "Expires: " + http_date(STORED + 100) + "\r\n", refresh_rule(), 100,
         true, false},
        {"Expires passed", "Expires: " + http_date(STORED + 100) + "\r\n", refresh_rule(), 101,
         true, false},
        {"Expires not a date", "Expires: 0\r\n", refresh_rule(), 0, true, false},
        {"Expires with a one-digit hour", "Expires: Thu, 18 Aug 2050 2:01:18 GMT\r\n",
         refresh_rule(), 0, true, false},
        {"Expires with a blank too many", "Expires: Thu, 18 Aug 2050  02:01:18 GMT\r\n",
         refresh_rule(), 0, true, false},
        {"Expires in the RFC 850 form", "Expires: Tuesday, 14-Nov-23 22:15:00 GMT\r\n",
         refresh_rule(), 99, false, false},
        {"Expires in the asctime form", "Expires: Tue Nov 14 22:15:00 2023\r\n", refresh_rule(),
         99, false, false},
        {"Expires in the asctime form, reached", "Expires: Tue Nov 14 22:15:00 2023\r\n",
         refresh_rule(), 100, true, false},
        // Expires counts from Date, on the origin's clock.
        {"origin clock ahead: Expires 10 s after Date", "Date: " + http_date(STORED + 1000) +
         "\r\nExpires: " + http_date(STORED + 1010) + "\r\n", refresh_rule(), 9, false, false},
        {"origin clock ahead: 10 s later", "Date: " + http_date(STORED + 1000) + "\r\nExpires: " +
         http_date(STORED + 1010) + "\r\n", refresh_rule(), 10, true, false},
        {"origin clock behind: Expires 1000 s after Date", "Date: " + http_date(STORED - 3000) +
         "\r\nExpires: " + http_date(STORED - 2000) + "\r\n", refresh_rule(), 0, true, false},
        {"Expires equal to Date", "Date: " + http_date(STORED + 5) + "\r\nExpires: " +
         http_date(STORED + 5) + "\r\n", refresh_rule(), 0, true, false},
        {"Expires before Date", "Date: " + http_date(STORED) + "\r\nExpires: " +
         http_date(STORED - 1) + "\r\n", refresh_rule(), 0, true, false},
        {"stale on arrival: Age beyond Expires less Date", "Date: " + http_date(STORED - 10) +
         "\r\nExpires: " + http_date(STORED + 10) + "\r\nAge: 25\r\n", refresh_rule(), 0, true,
         false},
        {"Date not a date: Expires counts from arrival", "Date: yesterday\r\nExpires: " +
         http_date(STORED + 100) + "\r\n", refresh_rule(), 99, false, false},
        // The time since Date counts in the age.
        {"Date 595 s old, max-age 600, 4 s later", "Date: " + http_date(STORED - 595) +
         "\r\nCache-Control: max-age=600\r\n", refresh_rule(), 4, false, false},
        {"Date 595 s old, max-age 600, 5 s later", "Date: " + http_date(STORED - 595) +
         "\r\nCache-Control: max-age=600\r\n", refresh_rule(), 5, true, false},
        {"Date older than max-age", "Date: " + http_date(STORED - 700) +
         "\r\nCache-Control: max-age=600\r\n", refresh_rule(), 0, true, false},
        {"Date ahead of the clock is no age", "Date: " + http_date(STORED + 500) +
         "\r\nCache-Control: max-age=60\r\n", refresh_rule(), 59, false, false},
        {"Age larger than the time since Date", "Date: " + http_date(STORED - 10) +
         "\r\nAge: 55\r\nCache-Control: max-age=60\r\n", refresh_rule(), 6, true, false},
        {"Last-Modified factor within",
         "Last-Modified: " + http_date(STORED - 1000) + "\r\n", refresh_rule(), 99, false, false},
        {"Last-Modified factor reached",
         "Last-Modified: " + http_date(STORED - 1000) + "\r\n", refresh_rule(), 100, true, false},
        {"Last-Modified too recent for the minimum age",
         "Cache-Control: max-age=600\r\nLast-Modified: " + http_date(STORED - 30) + "\r\n",
         refresh_rule(86400, 3600, 10, 60), 0, true, false},
        {"no expiry, within the validate age",
         "Last-Modified: " + http_date(STORED - 100000) + "\r\n", refresh_rule(86400, 50), 49,
         false, false},
        {"no expiry at the validate age",
         "Last-Modified: " + http_date(STORED - 100000) + "\r\n", refresh_rule(86400, 50), 50, true,
         false},
        // For this shared cache s-maxage takes the place of max-age, in
        // either order and whether shorter or longer.
        {"s-maxage 0 with a long max-age", "Cache-Control: s-maxage=0, max-age=3600\r\n",
         refresh_rule(), 0, true, false},
        {"s-maxage before max-age, before its end", "Cache-Control: max-age=3600, s-maxage=60\r\n",
         refresh_rule(), 59, false, false},
        {"s-maxage before max-age, at its end", "Cache-Control: max-age=3600, s-maxage=60\r\n",
         refresh_rule(), 60, true, false},
        {"s-maxage longer than max-age", "Cache-Control: max-age=10, s-maxage=600\r\n",
         refresh_rule(), 300, false, false},
        {"s-maxage replaces Expires",
         "Expires: " + http_date(STORED + 1000) + "\r\nCache-Control: s-maxage=10\r\n",
         refresh_rule(), 11, true, false},
        {"max-age 0 is stale at once", "Cache-Control: max-age=0\r\n", refresh_rule(), 0, true,
         false},
        // Revalidation demands count once the copy is stale.
        {"must-revalidate while fresh", "Cache-Control: max-age=60, must-revalidate\r\n",
         refresh_rule(), 0, false, false},
        {"must-revalidate once stale", "Cache-Control: max-age=60, must-revalidate\r\n",
         refresh_rule(), 61, true, false},
        {"proxy-revalidate while fresh", "Cache-Control: proxy-revalidate, max-age=60\r\n",
         refresh_rule(), 59, false, false},
        {"no-cache", "Cache-Control: max-age=60, no-cache\r\n", refresh_rule(), 0, true, true},
        {"no rule at all", "Cache-Control: max-age=60\r\n", "", 1, true, false},
        // Any spelling of a directive, a quoted value, the blanks around it.
        {"max-age in capitals", "Cache-Control: MAX-AGE=60\r\n", refresh_rule(), 59, false, false},
        {"quoted max-age", "Cache-Control: max-age=\"60\"\r\n", refresh_rule(), 59, false, false},
        {"max-age among blanks and empty elements", "Cache-Control: , public ,,\tmax-age=60 ,\r\n",
         refresh_rule(), 59, false, false},
        {"max-age inside another directive's quoted value",
         "Cache-Control: ext=\"x, max-age=0\", max-age=60\r\n", refresh_rule(), 59, false, false},
        {"unreadable max-age is stale", "Expires: " + http_date(STORED + 100) +
         "\r\nCache-Control: max-age=6O\r\n", refresh_rule(), 0, true, false},
        {"max-age without a value is stale", "Cache-Control: max-age\r\n", refresh_rule(), 0, true,
         false},
        {"no-cache naming a field", "Cache-Control: max-age=60, no-cache=\"Set-Cookie\"\r\n",
         refresh_rule(), 0, true, true},
        {"no-cache in capitals", "Cache-Control: max-age=60, No-Cache\r\n", refresh_rule(), 0,
         true, true},
        // The age the response arrived with counts.
        {"arrived far older than max-age", "Cache-Control: max-age=60\r\nAge: 100000\r\n",
         refresh_rule(), 0, true, false},
        {"arrived exactly at max-age", "Cache-Control: max-age=60\r\nAge: 60\r\n", refresh_rule(),
         0, true, false},
        {"arrived younger, fresh for the rest", "Cache-Control: max-age=60\r\nAge: 50\r\n",
         refresh_rule(), 9, false, false},
        {"arrived younger, stale after the rest", "Cache-Control: max-age=60\r\nAge: 50\r\n",
         refresh_rule(), 10, true, false},
        // A list Age is read by its first member (the lines count as one
        // list), and a first member that is no number leaves no Age.
        {"first of two Age lines", "Cache-Control: max-age=60\r\nAge: 10\r\nAge: 55\r\n",
         refresh_rule(), 6, false, false},
        {"first of two Age lines, the larger",
         "Cache-Control: max-age=60\r\nAge: 55\r\nAge: 10\r\n", refresh_rule(), 6, true, false},
        {"unreadable Age is none", "Cache-Control: max-age=60\r\nAge: soon\r\n", refresh_rule(),
         59, false, false},
        {"arrived age against s-maxage", "Cache-Control: s-maxage=100, max-age=3600\r\nAge: 100\r\n",
         refresh_rule(), 0, true, false},
        {"arrived age against the rule's maximum", "Cache-Control: max-age=600\r\nAge: 200\r\n",
         refresh_rule(300), 101, true, false},
        {"arrived age against the Last-Modified factor",
         "Last-Modified: " + http_date(STORED - 1000) + "\r\nAge: 60\r\n", refresh_rule(), 41,
         true, false},
    };
    // The counter gives every case a fresh URL, so a copy stored by one case is never looked up by
    // the next.
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Reconfigured per case because the rule differs. The "no rule at all" case passes an
        // empty rule and expects its max-age=60 copy to be stale after one second.
        configure("<serve_violations>true</serve_violations>", c.rule);
        // The store happens at STORED, so every Date, Expires and Last-Modified built from STORED
        // lies at a known distance from arrival.
        now_value = STORED;
        std::string url = URL + std::to_string(n++);
        ASSERT_TRUE(store(url, response(c.lines), "body"));
        // The clock moves forward before the lookup, so the freshness judgement uses the case's
        // age.
        now_value = STORED + c.age;
        CACHEMAP* object = lookup(url);
        ASSERT_NE(object, nullptr);
        // Four traces from the cases. "Date 595 s old, max-age 600, 5 s later": 595 + 5 = 600
        // reaches the lifetime, so the copy is stale. "Age larger than the time since Date": Age
        // 55 beats 10, and 55 + 6 = 61 > 60. "Arrived age against the rule's maximum": the
        // lifetime is capped at 300, and 200 + 101 = 301. "Origin clock behind": Expires less Date
        // gives 1000 s, but 3000 s have passed since Date.
        EXPECT_EQ((cache->flag_get(object) & CACHE_EXPIRED) != 0, c.expired);
        // Among these cases, CACHE_VIOLATION is expected only on responses carrying no-cache,
        // whether bare, naming a field, or in capitals. The flag comes together with
        // CACHE_EXPIRED.
        EXPECT_EQ((cache->flag_get(object) & CACHE_VIOLATION) != 0, c.violation);
        // Copies opened for reading are closed with false throughout, and writers with true.
        cache->cache_close(object, false);
    }
}

// The Age a hit is sent with: the corrected initial age (the larger of the
// time from Date to arrival and Age plus the request's delay), growing by
// the seconds since arrival, whatever a 304 or a completing close does to
// the stored time meanwhile.
TEST_F(CacheTest, HitAgeGrowsFromTheCorrectedInitialAge) {
    // `initial` is the corrected initial age in seconds, as current_age reports it straight after
    // the response arrives at STORED.
    struct Case {
        const char* name;
        std::string lines;
        time_t delay; // seconds from sending the request to the response
        int64_t initial;
    } cases[] = {
        {"nothing: 0", "", 0, 0},
        {"Age alone", "Age: 30\r\n", 0, 30},
        {"Age and the delay", "Age: 30\r\n", 4, 34},
        {"the delay alone counts only with Age", "", 4, 4},
        {"Date 100 s before arrival", "Date: " + http_date(STORED - 100) + "\r\n", 4, 100},
        {"Date beats Age plus delay", "Date: " + http_date(STORED - 100) + "\r\nAge: 50\r\n", 4,
         100},
        {"Age plus delay beats Date", "Date: " + http_date(STORED - 100) + "\r\nAge: 99\r\n", 4,
         103},
        {"Date ahead of arrival", "Date: " + http_date(STORED + 100) + "\r\nAge: 7\r\n", 0, 7},
        {"Date in the RFC 850 form", "Date: Tuesday, 14-Nov-23 22:11:40 GMT\r\n", 0, 100},
        {"Date not a date", "Date: Tue, 14 Nov 2023 22:11:40 UTC\r\n", 0, 0},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        now_value = STORED;
        std::string url = URL + std::to_string(n++);
        std::string header = response(c.lines + "Cache-Control: max-age=86400\r\n");
        // The last argument is the request's send time in milliseconds, placed `delay` seconds
        // before arrival. For "Age plus delay beats Date": Date is 100 s before arrival, and Age
        // 99 + 4 = 103 > 100, giving 103. For "Date beats Age plus delay": 50 + 4 = 54 < 100,
        // giving 100.
        CACHEMAP* writer =
            cache->cache_open(conn.get(), url.c_str(), header.c_str(), CACHE_WRITING,
                              (STORED - c.delay) * 1000);
        ASSERT_NE(writer, nullptr);
        // The age is already the corrected initial age while the writer is still open, before any
        // body arrives.
        EXPECT_EQ(cache->current_age(writer), c.initial);
        now_value = STORED + 7; // the body takes its time: the stored time moves, the age does not
        // The body is added 7 s after arrival, and the completing close follows at that time.
        ASSERT_EQ(cache->add(writer, "body", 4), 0);
        cache->cache_close(writer, true);
        now_value = STORED + 10;
        CACHEMAP* object = lookup(url);
        ASSERT_NE(object, nullptr);
        // Ten seconds after arrival the age is initial + 10. It counts from the response's
        // arrival, not from STORED + 7 when the body finished.
        EXPECT_EQ(cache->current_age(object), c.initial + 10);
        // received_time still reports the arrival second after the body and the close moved the
        // stored time on.
        EXPECT_EQ(cache->received_time(object), STORED);
        cache->cache_close(object, false);
    }
}

// The Age of a response as a cache reads it: the first member of the list
// its lines make, the whole field ignored when that member is no number.
TEST(HeaderAge, FirstMemberOfTheList) {
    // Each case is a set of Age lines under a 200 status line. An empty string means the response
    // has no Age at all, which reads as 0.
    struct Case {
        const char* lines;
        int64_t seconds;
    } cases[] = {
        {"", 0},
        {"Age: 7200\r\n", 7200},
        {"Age: 0, 7200\r\n", 0},
        {"Age: 7200, 0\r\n", 7200},
        {"Age: 0\r\nAge: 7200\r\n", 0},
        {"Age: 7200\r\nage: 0\r\n", 7200},
        {"Age: 12 , 7\r\n", 12},
        {"Age: , ,5, 9\r\n", 5},
        {"Age: abc, 7200\r\n", 0},
        {"Age: soon\r\nAge: 7200\r\n", 0},
        {"Age: -5\r\n", 0},
        {"Age: 5.5\r\n", 0},
        {"Age: 5s, 9\r\n", 0},
        {"Age: \"5\"\r\n", 0},
        {"Age: 0010\r\n", 10},
        {"Age: 99999999999999999999\r\n", INT64_MAX},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lines);
        HEADER* header =
            http_header_parse_response((std::string("HTTP/1.1 200 OK\r\n") + c.lines + "\r\n")
                                           .c_str());
        ASSERT_NE(header, nullptr);
        // Five traces. "Age: abc, 7200" gives 0 because the first member is no number, so the
        // whole field is dropped. "Age: 7200\r\nage: 0" gives 7200 because the lines are joined
        // into one list and only its first member counts. " , ,5, 9" gives 5 because empty members
        // are skipped. "0010" reads as 10. A value beyond int64_t clamps to INT64_MAX.
        EXPECT_EQ(header_age(header), c.seconds);
        http_header_free(header);
    }
}

// The corrected initial age to the millisecond: the time since Date (a
// whole second) against Age plus the request's delay.
TEST(CorrectedInitialAge, Milliseconds) {
    // `at` is STORED in milliseconds. Header dates are whole seconds, so a Date-based age is
    // always a whole number of seconds measured from the Date's second.
    const int64_t at = static_cast<int64_t>(STORED) * 1000;
    struct Case {
        const char* name;
        std::string lines;
        int64_t request_ms;
        int64_t response_ms;
        int64_t age_ms;
    } cases[] = {
        {"Date of the same second", "Date: " + http_date(STORED) + "\r\n", at + 850, at + 900, 900},
        {"delay beyond the time since Date", "Date: " + http_date(STORED + 1) + "\r\n", at + 990,
         at + 1010, 20},
        {"Date of the second before", "Date: " + http_date(STORED - 1) + "\r\n", 0, at + 1, 1001},
        {"Age and the delay", "Age: 10\r\n", at + 300, at + 900, 10600},
        {"list Age by its first member", "Age: 0, 7200\r\n", at + 300, at + 900, 600},
        {"Age beats Date", "Date: " + http_date(STORED - 5) + "\r\nAge: 10\r\n", at + 300, at + 900,
         10600},
        {"Date beats Age", "Date: " + http_date(STORED - 20) + "\r\nAge: 10\r\n", at + 300,
         at + 900, 20900},
        {"Date ahead", "Date: " + http_date(STORED + 5) + "\r\n", at, at + 900, 900},
        {"request not known", "Age: 3\r\n", 0, at + 900, 3000},
        {"request after the response", "Age: 3\r\n", at + 950, at + 900, 3000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HEADER* header =
            http_header_parse_response(("HTTP/1.1 200 OK\r\n" + c.lines + "\r\n").c_str());
        ASSERT_NE(header, nullptr);
        // The expected value is the larger of two quantities. The first is the response time less
        // Date, floored at 0. The second is Age × 1000 plus the response time less the request
        // time. The delay counts only when the request time is known and not after the response.
        // Traces: "Date ahead" gives max(0, 0 + 900) = 900. "Date beats Age" gives max(20900,
        // 10000 + 600) = 20900. "Request after the response" counts no delay, giving 3000.
        EXPECT_EQ(corrected_initial_age(header, c.request_ms, c.response_ms), c.age_ms);
        http_header_free(header);
    }
}

// A copy is fresh while its lifetime is greater than its age, to the
// millisecond: fresh a millisecond before its age reaches the lifetime,
// stale at that moment and after, whichever field or rule gives the
// lifetime and whatever part of a second the response arrived in. The Age
// a fresh hit goes out with stays below the lifetime; a stale one says its
// age.
TEST_F(CacheTest, FreshUntilTheAgeReachesTheLifetime) {
    // The same `at` scale as the test above. born_ms and stale_ms are absolute milliseconds on the
    // clock that set_clock drives.
    const int64_t at = static_cast<int64_t>(STORED) * 1000;
    // A Date header at exactly STORED, so the copies that use it are 0 s old at `at`, whatever
    // part of the second they arrive in.
    const std::string dated = "Date: " + http_date(STORED) + "\r\n";
    struct Case {
        const char* name;
        std::string lines;
        std::string rule;
        int64_t request_ms; // 0: not known
        int64_t arrival_ms; // when the response arrived
        int64_t born_ms;    // when the copy was 0 s old
        int64_t stale_ms;   // the first moment the copy is stale
    } cases[] = {
        // Date is a whole second: the copy is as old as the time since.
        {"max-age from Date", dated + "Cache-Control: max-age=60\r\n", refresh_rule(), at + 850,
         at + 900, at, at + 60000},
        {"max-age without Date, from arrival", "Cache-Control: max-age=60\r\n", refresh_rule(), 0,
         at + 900, at + 900, at + 60900},
        {"max-age, Age and the delay", "Date: " + http_date(STORED - 5) +
         "\r\nAge: 10\r\nCache-Control: max-age=60\r\n", refresh_rule(), at + 300, at + 900,
         at - 9700, at + 50300},
        {"max-age, list Age", dated + "Age: 0, 7200\r\nCache-Control: max-age=60\r\n",
         refresh_rule(), at + 100, at + 900, at, at + 60000},
        {"s-maxage over max-age", dated + "Cache-Control: max-age=600, s-maxage=30\r\n",
         refresh_rule(), at + 100, at + 250, at, at + 30000},
        {"Expires less Date", dated + "Expires: " + http_date(STORED + 60) + "\r\n",
         refresh_rule(), at + 850, at + 900, at, at + 60000},
        {"Expires without Date: at Expires", "Expires: " + http_date(STORED + 60) + "\r\n",
         refresh_rule(), 0, at + 900, at + 900, at + 60000},
        {"Last-Modified factor", dated + "Last-Modified: " + http_date(STORED - 1000) + "\r\n",
         refresh_rule(), at + 850, at + 900, at, at + 100000},
        {"rule's max_age", dated + "Cache-Control: max-age=600\r\n", refresh_rule(30), at + 400,
         at + 500, at, at + 30000},
        {"rule's max_age_no_expiry", dated + "Last-Modified: " + http_date(STORED - 100000) +
         "\r\n", refresh_rule(86400, 50), at + 400, at + 500, at, at + 50000},
    };
    // set_clock splits one millisecond value across the injected clock: whole seconds go into
    // now_value and the remainder into now_ms_past. Every later read then sees the same instant.
    auto set_clock = [](int64_t ms) {
        now_value = static_cast<time_t>(ms / 1000);
        cachetest::now_ms_past = ms % 1000;
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Configured without serve_violations. No response here carries no-cache, so every copy
        // can still be looked up.
        configure("", c.rule);
        std::string url = URL + "/boundary" + std::to_string(n++);
        set_clock(c.arrival_ms);
        // Opened at the arrival moment. The case's request time drives the delay term of the
        // corrected initial age. For "max-age, Age and the delay", max(5900, 10000 + 600) = 10600
        // ms at at + 900 gives born at − 9700 and stale at + 50300.
        CACHEMAP* writer = cache->cache_open(conn.get(), url.c_str(), response(c.lines).c_str(),
                                             CACHE_WRITING, c.request_ms);
        ASSERT_NE(writer, nullptr);
        ASSERT_EQ(cache->add(writer, "body", 4), 0);
        cache->cache_close(writer, true);
        // Each copy is probed a second before the boundary, a millisecond before it, at it, and a
        // millisecond after it. An off-by-one in seconds or in milliseconds changes at least one
        // of the four results.
        for (int64_t asked : {c.stale_ms - 1000, c.stale_ms - 1, c.stale_ms, c.stale_ms + 1}) {
            SCOPED_TRACE(asked - c.stale_ms);
            set_clock(asked);
            // Each lookup judges freshness afresh on the current clock, so the same stored copy
            // can come back fresh at one probe and stale at the next.
            CACHEMAP* object = lookup(url);
            ASSERT_NE(object, nullptr);
            bool fresh = asked < c.stale_ms;
            EXPECT_EQ((cache->flag_get(object) & CACHE_EXPIRED) == 0, fresh);
            // The age in whole seconds, rounded down.
            EXPECT_EQ(cache->current_age(object), (asked - c.born_ms) / 1000);
            // Sent half a second after the lifetime ended: a hit judged
            // fresh still says an age below it, a stale one its age.
            set_clock(c.stale_ms + 500);
            // Trace for "max-age from Date" (born at, stale at + 60000). A probe one millisecond
            // early is judged fresh, so at stale + 500 it reports (60000 − 1) / 1000 = 59 and
            // never claims the full lifetime. A probe at the boundary is stale and reports 60500 /
            // 1000 = 60.
            EXPECT_EQ(cache->current_age(object),
                      fresh ? (c.stale_ms - c.born_ms - 1) / 1000
                            : (c.stale_ms + 500 - c.born_ms) / 1000);
            cache->cache_close(object, false);
        }
    }
}

// The request's limits to the millisecond: max-age=N takes an age of N s
// and no more, min-fresh=N a copy fresh for N s more at least, max-stale=N
// one stale for N s at most.
TEST_F(CacheTest, RequestLimitsAtTheirBoundary) {
    // The same millisecond scale. A single copy is stored once, and each case asks about it at a
    // different moment.
    const int64_t at = static_cast<int64_t>(STORED) * 1000;
    // Stored at `at` + 400 with a Date of `at`: 0 s old at `at`, stale from
    // `at` + 100 s.
    const std::string lines = "Date: " + http_date(STORED) + "\r\nCache-Control: max-age=100\r\n";
    struct Case {
        const char* directive;
        int64_t asked_ms;
        bool validate;
    } cases[] = {
        {"max-age=30", at + 30000, false},
        {"max-age=30", at + 30001, true},
        {"max-age=0", at + 400, true},
        {"min-fresh=40", at + 60000, false},
        {"min-fresh=40", at + 60001, true},
        {"max-stale=20", at + 99999, false},
        {"max-stale=20", at + 120000, false},
        {"max-stale=20", at + 120001, true},
        {"max-stale=0", at + 100000, false},
        {"max-stale=0", at + 100001, true},
        {"", at + 99999, false},
        {"", at + 100000, true},
    };
    // One configuration and one stored copy serve every case below. The cases change only the
    // clock and the request.
    configure("", refresh_rule());
    now_value = STORED;
    // Arrival is at + 400 and the request went out at at + 350. Date gives 400 ms and Age 0 plus
    // the delay gives 50 ms, so the copy is 400 ms old on arrival and 0 s old at `at`.
    cachetest::now_ms_past = 400;
    CACHEMAP* writer = cache->cache_open(conn.get(), URL.c_str(), response(lines).c_str(),
                                         CACHE_WRITING, at + 350);
    ASSERT_NE(writer, nullptr);
    ASSERT_EQ(cache->add(writer, "body", 4), 0);
    cache->cache_close(writer, true);
    // Each case moves the clock and builds a new request against the same stored URL. Nothing is
    // stored again between cases.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.directive) + " at " + std::to_string(c.asked_ms - at));
        now_value = static_cast<time_t>(c.asked_ms / 1000);
        cachetest::now_ms_past = c.asked_ms % 1000;
        // An empty directive leaves the request without Cache-Control, so only the copy's own
        // staleness decides.
        std::string text = "GET " + URL + " HTTP/1.1\r\nHost: origin.test\r\n" +
                           (*c.directive != '\0' ? "Cache-Control: " + std::string(c.directive) +
                                                       "\r\n"
                                                 : std::string()) +
                           "\r\n";
        HEADER* request = http_header_parse_request(text.c_str());
        ASSERT_NE(request, nullptr);
        CACHEMAP* object = lookup(URL);
        ASSERT_NE(object, nullptr);
        // check() is true when the request needs revalidation first. Three traces. max-age=30 at
        // at + 30000 sees an age of exactly 30 s and passes, and one millisecond later it fails.
        // min-fresh=40 at at + 60000 leaves exactly 40 s of the 100 s lifetime. max-stale=20 at at
        // + 120000 is 20 s past staleness at at + 100000.
        EXPECT_EQ(cache->check(request), c.validate);
        cache->cache_close(object, false);
        http_header_free(request);
    }
}

TEST_F(CacheTest, LastModifiedFactorIsSixtyFourBit) {
    // Fifty years since the last change with a factor of 1000 %: the
    // product passes 32 bits and still lands 500 years ahead.
    configure("", refresh_rule(0x7fffffff, 0x7fffffff, 1000));
    // The literal is long long, so the seconds are multiplied in 64 bits: 50 × 365 × 86400 =
    // 1,576,800,000 s.
    time_t age = 50LL * 365 * 86400;
    now_value = STORED;
    // The response carries only Last-Modified. Its lifetime comes from the rule's factor applied
    // to the time since that date.
    ASSERT_TRUE(store(URL, response("Last-Modified: " + http_date(STORED - age) + "\r\n"), "b"));
    CACHEMAP* object = lookup(URL);
    ASSERT_NE(object, nullptr);
    // A factor of 1000 % makes the lifetime ten times the span, 15,768,000,000 s. That is beyond
    // 2^32, and it is added to STORED and scaled to milliseconds.
    EXPECT_EQ(object->lmexpires_ms, (STORED + age * 10) * 1000);
    // With the expiry that far ahead, the copy is still fresh at the moment it is stored.
    EXPECT_FALSE(cache->flag_get(object) & CACHE_EXPIRED);
    cache->cache_close(object, false);
}

// Each case stores a copy at STORED, waits `age` seconds, and asks check() whether this request
// demands revalidation. The negative age sets the clock back before the copy's time.
TEST_F(CacheTest, RequestCacheControlDemandsRevalidation) {
    struct Case {
        const char* name;
        std::string object_lines;
        time_t age;
        const char* request_lines;
        bool validate;
    } cases[] = {
        // Expires 100 s after storing, asked 200 s after: expired 100 s ago.
        {"expired, no demand", "Expires: " + http_date(STORED + 100) + "\r\n", 200, "", true},
        {"expired, max-stale covers it", "Expires: " + http_date(STORED + 100) + "\r\n", 200,
         "Cache-Control: max-stale=3600\r\n", false},
        {"expired, max-stale too short", "Expires: " + http_date(STORED + 100) + "\r\n", 200,
         "Cache-Control: max-stale=50\r\n", true},
        {"max-stale undoes no-cache", "Expires: " + http_date(STORED + 100) + "\r\n", 200,
         "Cache-Control: no-cache, max-stale=3600\r\n", false},
        {"fresh, no-cache", "Cache-Control: max-age=600\r\n", 20, "Cache-Control: no-cache\r\n",
         true},
        // HTTP/1.0's Pragma counts where the request has no Cache-Control.
        {"fresh, Pragma no-cache", "Cache-Control: max-age=600\r\n", 20, "Pragma: no-cache\r\n",
         true},
        {"fresh, Pragma no-cache among others", "Cache-Control: max-age=600\r\n", 20,
         "Pragma: x-a=1, No-Cache\r\n", true},
        {"fresh, Pragma beside Cache-Control", "Cache-Control: max-age=600\r\n", 20,
         "Pragma: no-cache\r\nCache-Control: max-stale=10\r\n", false},
        {"fresh, other Pragma", "Cache-Control: max-age=600\r\n", 20, "Pragma: x-nothing\r\n",
         false},
        {"fresh, no-cache in capitals", "Cache-Control: max-age=600\r\n", 20,
         "Cache-Control: NO-CACHE\r\n", true},
        {"fresh, max-age 0 within the second", "Cache-Control: max-age=600\r\n", 0,
         "Cache-Control: max-age=0\r\n", true},
        {"fresh, max-age equal to the age", "Cache-Control: max-age=600\r\n", 20,
         "Cache-Control: max-age=20\r\n", false},
        {"fresh, quoted max-age", "Cache-Control: max-age=600\r\n", 20,
         "Cache-Control: max-age=\"10\"\r\n", true},
        {"fresh, unreadable max-age", "Cache-Control: max-age=600\r\n", 20,
         "Cache-Control: max-age=ten\r\n", true},
        {"arrived age against the request's max-age", "Cache-Control: max-age=600\r\nAge: 100\r\n",
         0, "Cache-Control: max-age=50\r\n", true},
        {"arrived age against min-fresh", "Cache-Control: max-age=600\r\nAge: 500\r\n", 0,
         "Cache-Control: min-fresh=150\r\n", true},
        // An Age beyond every count is the largest age, not one that wraps
        // to a negative number and passes every limit.
        {"arrived age beyond count, max-age after max-stale",
         "Expires: " + http_date(STORED + 100000) + "\r\nAge: 99999999999999999999\r\n", 20,
         "Cache-Control: max-stale=3600, max-age=50\r\n", true},
        // A clock set back before the copy's time makes it no younger than 0.
        {"clock set back, max-age 0", "Cache-Control: max-age=600\r\n", -5,
         "Cache-Control: max-age=0\r\n", true},
        {"only-if-cached asks nothing more", "Cache-Control: max-age=600\r\n", 20,
         "Cache-Control: only-if-cached\r\n", false},
        {"fresh, younger than max-age", "Cache-Control: max-age=600\r\n", 20,
         "Cache-Control: max-age=30\r\n", false},
        {"fresh, older than max-age", "Cache-Control: max-age=600\r\n", 20,
         "Cache-Control: max-age=10\r\n", true},
        {"fresh for less than min-fresh", "Cache-Control: max-age=600\r\n", 550,
         "Cache-Control: min-fresh=100\r\n", true},
        {"fresh for more than min-fresh", "Cache-Control: max-age=600\r\n", 400,
         "Cache-Control: min-fresh=100\r\n", false},
        {"min-fresh by Last-Modified",
         "Last-Modified: " + http_date(STORED - 1000) + "\r\n", 50,
         "Cache-Control: min-fresh=60\r\n", true},
        // A copy the response forbids serving stale: a client's max-stale
        // does not spare the revalidation.
        {"stale must-revalidate, max-stale", "Cache-Control: max-age=100, must-revalidate\r\n",
         200, "Cache-Control: max-stale=3600\r\n", true},
        {"stale proxy-revalidate, max-stale", "Cache-Control: max-age=100, proxy-revalidate\r\n",
         200, "Cache-Control: max-stale=3600\r\n", true},
        {"stale by s-maxage, max-stale", "Cache-Control: s-maxage=100, max-age=3600\r\n", 200,
         "Cache-Control: max-stale=3600\r\n", true},
        {"s-maxage 0, no demand", "Cache-Control: s-maxage=0, max-age=3600\r\n", 0, "", true},
        {"fresh must-revalidate, no demand", "Cache-Control: max-age=600, must-revalidate\r\n",
         20, "", false},
        {"stale max-age 0, max-stale covers it", "Cache-Control: max-age=0\r\n", 0,
         "Cache-Control: max-stale=3600\r\n", false},
        {"expired, max-stale without a value", "Expires: " + http_date(STORED + 100) + "\r\n",
         100000, "Cache-Control: max-stale\r\n", false},
        {"expired, unreadable max-stale", "Expires: " + http_date(STORED + 100) + "\r\n", 200,
         "Cache-Control: max-stale=soon\r\n", true},
        {"stale must-revalidate, max-stale without a value",
         "Cache-Control: max-age=100, must-revalidate\r\n", 200, "Cache-Control: max-stale\r\n",
         true},
        // A response whose Expires lies a day before its Date was stale a
        // day before it arrived: its staleness counts that day.
        {"Expires a day before Date, max-stale of an hour", "Date: " + http_date(STORED) +
         "\r\nExpires: " + http_date(STORED - 86400) + "\r\n", 10,
         "Cache-Control: max-stale=3600\r\n", true},
        {"Expires a day before Date, max-stale of two days", "Date: " + http_date(STORED) +
         "\r\nExpires: " + http_date(STORED - 86400) + "\r\n", 10,
         "Cache-Control: max-stale=172800\r\n", false},
        {"Expires in 1970, max-stale of an hour", "Date: " + http_date(STORED) +
         "\r\nExpires: Thu, 01 Jan 1970 00:00:00 GMT\r\n", 10,
         "Cache-Control: max-stale=3600\r\n", true},
        {"Expires in 1970, max-stale without a value", "Date: " + http_date(STORED) +
         "\r\nExpires: Thu, 01 Jan 1970 00:00:00 GMT\r\n", 10, "Cache-Control: max-stale\r\n",
         false},
        // An Expires that is no date is expired when the response arrives.
        {"Expires not a date, max-stale covers it", "Expires: 0\r\n", 10,
         "Cache-Control: max-stale=3600\r\n", false},
        {"Expires not a date, max-stale too short", "Expires: 0\r\n", 10,
         "Cache-Control: max-stale=5\r\n", true},
        // A no-cache response is never served without the origin's word,
        // however stale the client would take it.
        {"no-cache copy, max-stale", "Cache-Control: max-age=600, no-cache\r\n", 20,
         "Cache-Control: max-stale\r\n", true},
    };
    // Copies of no-cache responses are looked up, as a cache that serves
    // violations does.
    configure("<serve_violations>true</serve_violations>");
    // The counter gives each case its own URL, so copies never carry over.
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        now_value = STORED;
        std::string url = URL + std::to_string(n++);
        // The store happens at STORED, and the request is then built for the same URL at STORED +
        // age.
        ASSERT_TRUE(store(url, response(c.object_lines), "body"));
        now_value = STORED + c.age;
        std::string text = "GET " + url + " HTTP/1.1\r\nHost: origin.test\r\n" +
                           c.request_lines + "\r\n";
        HEADER* request = http_header_parse_request(text.c_str());
        ASSERT_NE(request, nullptr);
        CACHEMAP* object = lookup(url);
        ASSERT_NE(object, nullptr);
        // Three traces. Expires 100 s after storing, asked at 200 s, is 100 s stale:
        // max-stale=3600 covers it and 50 does not. Expires a day before Date counts 86400 + 10 s
        // stale, so 3600 fails and 172800 passes. An unreadable max-stale gives no allowance.
        EXPECT_EQ(cache->check(request), c.validate);
        // The demand is this request's: the shared object is not marked.
        EXPECT_FALSE(cache->flag_get(object) & CACHE_VALIDATE);
        cache->cache_close(object, false);
        http_header_free(request);
    }
}

// A demand the origin left on a copy still being written (a 304 that
// narrowed the stored header) holds for every next request, whatever it
// would accept.
TEST_F(CacheTest, RevalidationMarkOfTheOriginHoldsForEveryRequest) {
    // The writer stays open through the test. The narrowing answer is applied while the copy is
    // still being written.
    CACHEMAP* writer = create(URL, response("Cache-Control: max-age=600\r\n"));
    ASSERT_NE(writer, nullptr);
    HEADER* narrowing = http_header_parse_response(
        "HTTP/1.1 304 Not Modified\r\nCache-Control: private\r\n\r\n");
    ASSERT_NE(narrowing, nullptr);
    // revalidated() returns false for a 304 whose private directive narrows the stored header. The
    // expectation below shows that this leaves a revalidation demand on the copy.
    EXPECT_FALSE(cache->revalidated(writer, narrowing));
    for (const char* lines : {"", "Cache-Control: max-stale\r\n"}) {
        SCOPED_TRACE(lines);
        HEADER* request = http_header_parse_request(
            ("GET " + URL + " HTTP/1.1\r\nHost: o\r\n" + lines + "\r\n").c_str());
        ASSERT_NE(request, nullptr);
        // Both requests are told to revalidate, even the one that takes any staleness, because the
        // demand sits on the copy rather than coming from the request.
        EXPECT_TRUE(cache->check(request));
        http_header_free(request);
    }
    // The writer is closed only after the requests, so the mark is checked while writing is still
    // under way.
    cache->cache_close(writer, true);
    http_header_free(narrowing);
}

TEST_F(CacheTest, PrefetchedObjectIsServedAsStored) {
    // A prefetched copy with an empty extra header, closed as complete straight away.
    CACHEMAP* object = create(URL, response(), CACHE_WRITING | CACHE_PREFETCHED);
    ASSERT_NE(object, nullptr);
    cache->cache_close(object, true);
    // Thirty seconds later. The response gives no lifetime, and the request below carries
    // no-cache.
    now_value += 30;
    HEADER* request = http_header_parse_request(
        ("GET " + URL + " HTTP/1.1\r\nHost: o\r\nCache-Control: no-cache\r\n\r\n").c_str());
    ASSERT_NE(request, nullptr);
    CACHEMAP* found = lookup(URL);
    ASSERT_NE(found, nullptr);
    // Neither the request's no-cache nor the copy's staleness makes a prefetched copy revalidate
    // here.
    EXPECT_FALSE(cache->check(request));
    cache->cache_close(found, false);
    http_header_free(request);
}

// Within its window a prefetched copy is spared the request's demands and
// its own staleness, but not what its response demands of a shared cache
// once stale: whoever fetched it, the next client's request asks first.
TEST_F(CacheTest, PrefetchedObjectKeepsItsResponsesDemandOnceStale) {
    // The expectations show a pattern. A stale copy is sent to the origin when its response used
    // s-maxage, must-revalidate or proxy-revalidate. A fresh copy is not, and neither is one whose
    // staleness comes only from max-age or from no lifetime. A no-cache response always is.
    struct Case {
        std::string lines;
        time_t age;
        const char* request_lines;
        bool validate;
    } cases[] = {
        {"Cache-Control: max-age=0\r\n", 10, "", false},
        {"Cache-Control: max-age=0\r\n", 10, "Cache-Control: no-cache\r\n", false},
        {"", 10, "", false},
        {"Cache-Control: s-maxage=0, max-age=3600\r\n", 0, "", true},
        {"Cache-Control: max-age=0, must-revalidate\r\n", 10, "", true},
        {"Cache-Control: proxy-revalidate, max-age=5\r\n", 10, "", true},
        {"Cache-Control: max-age=600, must-revalidate\r\n", 10, "", false},
        {"Cache-Control: s-maxage=600\r\n", 10, "Cache-Control: no-cache\r\n", false},
        // A no-cache response is never used without the origin's word.
        {"Cache-Control: max-age=600, no-cache\r\n", 10, "", true},
    };
    // Copies of no-cache responses are looked up, as a cache that serves
    // violations does.
    configure("<serve_violations>true</serve_violations>");
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lines + " / " + c.request_lines);
        now_value = STORED;
        std::string url = URL + std::to_string(n++);
        // Created with CACHE_WRITING | CACHE_PREFETCHED at STORED, then given a four-byte body and
        // closed complete, so the lookup finds a finished prefetched copy.
        CACHEMAP* object = create(url, response(c.lines), CACHE_WRITING | CACHE_PREFETCHED);
        ASSERT_NE(object, nullptr);
        ASSERT_EQ(cache->add(object, "body", 4), 0);
        cache->cache_close(object, true);
        now_value = STORED + c.age;
        HEADER* request = http_header_parse_request(
            ("GET " + url + " HTTP/1.1\r\nHost: o\r\n" + c.request_lines + "\r\n").c_str());
        ASSERT_NE(request, nullptr);
        CACHEMAP* found = lookup(url);
        ASSERT_NE(found, nullptr);
        // The lookup must keep the prefetched flag. Without it the case would test an ordinary
        // copy instead.
        ASSERT_TRUE(cache->flag_get(found) & CACHE_PREFETCHED);
        EXPECT_EQ(cache->check(request), c.validate);
        cache->cache_close(found, false);
        http_header_free(request);
    }
}

// The real cache clock against real dates: fresh and stale come out the same
// whatever the daemon's time zone.
class CacheClockZones : public CacheTest, public ::testing::WithParamInterface<const char*> {};

// The zone comes from the test parameter through TZ, and tzset() makes the C library reread it.
// The cache then runs on real clocks instead of the injected ones.
TEST_P(CacheClockZones, DatesAndTheClockShareOneScale) {
    setenv("TZ", GetParam(), 1);
    tzset();
    cache->clock = utc_time;
    cache->clock_ms = utc_milliseconds;
    time_t now = time(nullptr);
    // utc_time and time() count seconds on one scale whatever the zone. A gap of more than a
    // second means the cache clock is shifted by the zone offset.
    EXPECT_LE(utc_time(nullptr) - now, 1);
    // Expires dates 120 s either side of the real current time. A clock shifted by any of the
    // zones' offsets would put at least one of the copies on the wrong side.
    ASSERT_TRUE(store(URL + "ahead", response("Expires: " + http_date(now + 120) + "\r\n"), "a"));
    ASSERT_TRUE(store(URL + "behind", response("Expires: " + http_date(now - 120) + "\r\n"), "b"));
    CACHEMAP* ahead = lookup(URL + "ahead");
    CACHEMAP* behind = lookup(URL + "behind");
    ASSERT_NE(ahead, nullptr);
    ASSERT_NE(behind, nullptr);
    EXPECT_FALSE(cache->flag_get(ahead) & CACHE_EXPIRED);
    EXPECT_TRUE(cache->flag_get(behind) & CACHE_EXPIRED);
    // Parsing a fixed GMT date must give STORED under every zone. A parse that went through local
    // time would move it by the zone's offset.
    EXPECT_EQ(http_date_parse("Tue, 14 Nov 2023 22:13:20 GMT"), STORED);
    cache->cache_close(ahead, false);
    cache->cache_close(behind, false);
    // TZ is removed and tzset() is called again, so later tests in the process see the default
    // zone instead of this case's.
    unsetenv("TZ");
    tzset();
}

// The zones cover a zero offset, a negative offset with daylight saving, and a positive offset
// that is not a whole number of hours.
INSTANTIATE_TEST_SUITE_P(Zones, CacheClockZones,
                         ::testing::Values("UTC", "America/New_York", "Asia/Kolkata"));

} // namespace
