// Ranges of bodies the checks examine: which requests lose Range and
// If-Range towards the origin (and what the origin then reads), what the
// client gets from the whole body (206, 416 or the whole 200, by Range,
// If-Range, the response and its coding), and which 206 answers are refused,
// with the line each check writes.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>

#include "core/extensions.h"
#include "core/filebuf.h"
#include "http/body_range.h"
#include "http/header.h"
#include "http/header_io.h"
#include "net/connection.h"
#include "support/log_test_support.h"

namespace {

// Global read by test_buffcheck on every call, so a test can change it between range_withhold and
// the response to make a check appear only after the request has gone on.
bool check_wants_body = false;

// Registered as a body check: returns 1 while check_wants_body is set and 0 otherwise. The cases
// below show Range withheld only while it returns 1.
int test_buffcheck(CONNECTION_T*, Filebuf*) {
    return check_wants_body ? 1 : 0;
}

// Every total below is /40 because of this length: cut at 29, the halves are bytes 0-28 and 29-39.
const char BODY[] = "0123456789abcdefghijklmnopqrstuvwxyzABCD"; // 40 bytes

// Each test gets a fresh connection with body processing on and the test check registered and
// wanting the body; the log directory comes from LogDirTest.
class BodyRangeTest : public logtest::LogDirTest {
protected:
    // Owns the request, response and range_withheld. request() and response() overwrite these
    // without freeing them, so looping tests free all three at the end of each case.
    CONNECTION_T* conn = nullptr;

    void SetUp() override {
        LogDirTest::SetUp();
        // Added here and removed in TearDown, so no test sees another test's check. The global
        // flag is set again because a test may leave it false.
        processors.Add(test_buffcheck, PROCESSOR_BUFFCHECK, "test check");
        check_wants_body = true;
        conn = connection_new();
        // Without CONN_PROCESSING nothing is withheld, as the "body processing off" case shows.
        conn->flags = CONN_PROCESSING;
    }
    void TearDown() override {
        processors.Remove(test_buffcheck);
        http_header_free(conn->request);
        http_header_free(conn->response);
        conn->request = conn->response = nullptr;
        connection_free(conn);
        LogDirTest::TearDown();
    }
    // The host is origin.example with no port; the refusal log line shows it as origin.example:80.
    void request(const std::string& method, const std::string& lines) {
        conn->request = http_header_parse_request(
            (method + " http://origin.example/page HTTP/1.1\r\nHost: origin.example\r\n" + lines +
             "\r\n")
                .c_str());
        // ASSERT_NE in a void helper returns only from the helper, so the calling test carries on
        // even after a parse failure.
        ASSERT_NE(conn->request, nullptr);
    }
    void response(const std::string& text) {
        conn->response = http_header_parse_response(text.c_str());
        ASSERT_NE(conn->response, nullptr);
    }
    // The request as written towards the origin, so a withheld line is absent from this text.
    std::string towards_origin() {
        Filebuf out;
        header_send_filebuf(&out, conn->request, conn, HEADER_SEND_ORIGIN);
        return std::string(out.data, out.size);
    }
    std::string towards_client() {
        Filebuf out;
        header_send_filebuf(&out, conn->response, conn, HEADER_SEND_RESPONSE);
        return std::string(out.data, out.size);
    }
    // The whole log file; callers take its size before a call and read only what comes after.
    std::string log() { return logtest::read_file(log_path); }
};

TEST_F(BodyRangeTest, RangeAndIfRangeStayBehindOnlyForAGetACheckMayWant) {
    struct Case {
        const char* name;
        const char* method;
        bool check;
        unsigned flags;
        bool withheld;
    } cases[] = {
        {"GET, a check", "GET", true, CONN_PROCESSING, true},
        {"GET, no check", "GET", false, CONN_PROCESSING, false},
        {"GET, body processing off", "GET", true, 0, false},
        {"GET of the prefetcher", "GET", true, CONN_PROCESSING | CONN_PREFETCH, false},
        {"HEAD, a check", "HEAD", true, CONN_PROCESSING, false},
        {"POST, a check", "POST", true, CONN_PROCESSING, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        check_wants_body = c.check;
        conn->flags = c.flags;
        // The Accept line checks that withholding removes Range and If-Range and leaves other
        // lines alone.
        request(c.method, "Range: bytes=0-28\r\nIf-Range: \"v1\"\r\nAccept: */*\r\n");
        range_withhold(conn);
        std::string sent = towards_origin();
        EXPECT_EQ(sent.find("Range:") == std::string::npos, c.withheld) << sent;
        EXPECT_EQ(sent.find("If-Range:") == std::string::npos, c.withheld) << sent;
        EXPECT_NE(sent.find("Accept: */*\r\n"), std::string::npos);
        // Only the Range value is kept, e.g. "bytes=0-28"; the If-Range value is not stored here.
        if (c.withheld)
            EXPECT_STREQ(conn->range_withheld, "bytes=0-28");
        else
            EXPECT_EQ(conn->range_withheld, nullptr);
        http_header_free(conn->request);
        conn->request = nullptr;
        free(conn->range_withheld);
        conn->range_withheld = nullptr;
    }
}

// If-Range without Range is sent on unchanged, and nothing is recorded as withheld.
TEST_F(BodyRangeTest, RequestWithoutRangeKeepsItsIfRange) {
    request("GET", "If-Range: \"v1\"\r\n");
    range_withhold(conn);
    EXPECT_EQ(conn->range_withheld, nullptr);
    EXPECT_NE(towards_origin().find("If-Range: \"v1\"\r\n"), std::string::npos);
}

// Carries both a strong ETag and a Last-Modified date, so either form of If-Range can match it.
const char* const STRONG_200 = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nETag: \"v1\"\r\n"
                               "Last-Modified: Tue, 01 Sep 2020 10:00:00 GMT\r\n"
                               "Date: Wed, 02 Sep 2020 10:00:00 GMT\r\n\r\n";

TEST_F(BodyRangeTest, AnswerCutFromTheWholeBody) {
    struct Case {
        const char* name;
        const char* client_lines;
        const char* response;
        bool recoded;
        int status;
        const char* content_range; // NULL: none written
        std::string body;
    } cases[] = {
        {"first half", "Range: bytes=0-28\r\n", STRONG_200, false, 206, "bytes 0-28/40",
         std::string(BODY, 29)},
        {"second half", "Range: bytes=29-\r\n", STRONG_200, false, 206, "bytes 29-39/40",
         std::string(BODY + 29)},
        {"suffix", "Range: bytes=-10\r\n", STRONG_200, false, 206, "bytes 30-39/40",
         std::string(BODY + 30)},
        {"one byte", "Range: bytes=5-5\r\n", STRONG_200, false, 206, "bytes 5-5/40", "5"},
        {"past the end", "Range: bytes=40-\r\n", STRONG_200, false, 416, "bytes */40", ""},
        {"malformed", "Range: bytes=5-2\r\n", STRONG_200, false, 200, nullptr, BODY},
        {"several ranges", "Range: bytes=0-1,5-6\r\n", STRONG_200, false, 200, nullptr, BODY},
        {"If-Range of the same entity-tag", "Range: bytes=0-28\r\nIf-Range: \"v1\"\r\n",
         STRONG_200, false, 206, "bytes 0-28/40", std::string(BODY, 29)},
        {"If-Range of the Last-Modified date",
         "Range: bytes=0-28\r\nIf-Range: Tue, 01 Sep 2020 10:00:00 GMT\r\n", STRONG_200, false,
         206, "bytes 0-28/40", std::string(BODY, 29)},
        {"If-Range of another entity-tag", "Range: bytes=0-28\r\nIf-Range: \"v0\"\r\n",
         STRONG_200, false, 200, nullptr, BODY},
        {"If-Range sent twice", "Range: bytes=0-28\r\nIf-Range: \"v1\"\r\nIf-Range: \"v1\"\r\n",
         STRONG_200, false, 200, nullptr, BODY},
        {"If-Range that does not match, range past the end",
         "Range: bytes=40-\r\nIf-Range: \"v0\"\r\n", STRONG_200, false, 200, nullptr, BODY},
        {"If-Range of a body decoded here", "Range: bytes=0-28\r\nIf-Range: \"v1\"\r\n",
         STRONG_200, true, 200, nullptr, BODY},
        {"body decoded here, no If-Range", "Range: bytes=0-28\r\n", STRONG_200, true, 206,
         "bytes 0-28/40", std::string(BODY, 29)},
        {"weak ETag", "Range: bytes=0-28\r\nIf-Range: \"v1\"\r\n",
         "HTTP/1.1 200 OK\r\nETag: W/\"v1\"\r\n\r\n", false, 200, nullptr, BODY},
        {"origin's Content-Range on a 200 replaced", "Range: bytes=0-1\r\n",
         "HTTP/1.1 200 OK\r\nContent-Range: bytes 7-8/9\r\n\r\n", false, 206, "bytes 0-1/40",
         "01"},
        {"not a 200", "Range: bytes=0-28\r\n", "HTTP/1.1 404 Not Found\r\n\r\n", false, 404,
         nullptr, BODY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        request("GET", c.client_lines);
        range_withhold(conn);
        // SetUp's check and CONN_PROCESSING make every case withhold its range; range_answer needs
        // that before it answers anything.
        ASSERT_NE(conn->range_withheld, nullptr);
        response(c.response);
        // range_answer cuts this buffer in place, so its bytes afterwards are what the client
        // gets.
        Filebuf body(BODY, 40);
        range_answer(conn, &body, c.recoded);
        EXPECT_EQ(conn->response->status, c.status);
        EXPECT_EQ(std::string(body.data, body.size), c.body);
        std::string head = towards_client();
        size_t at = head.find("Content-Range:");
        if (c.content_range == nullptr) {
            EXPECT_EQ(at, std::string::npos) << head;
        } else {
            EXPECT_NE(head.find(std::string("Content-Range: ") + c.content_range + "\r\n"),
                      std::string::npos) << head;
            // Searching again past the first match proves there is a single Content-Range line,
            // e.g. the origin's "bytes 7-8/9" replaced rather than kept beside "bytes 0-1/40".
            EXPECT_EQ(head.find("Content-Range:", at + 1), std::string::npos) << head;
        }
        http_header_free(conn->request);
        http_header_free(conn->response);
        conn->request = conn->response = nullptr;
        free(conn->range_withheld);
        conn->range_withheld = nullptr;
    }
}

// A 416 empties the body, and its Content-Encoding line goes with it, even for a coding the proxy
// does not know.
TEST_F(BodyRangeTest, UnsatisfiableRangeDropsTheBodysCoding) {
    request("GET", "Range: bytes=100-\r\n");
    range_withhold(conn);
    response("HTTP/1.1 200 OK\r\nContent-Encoding: x-unknown\r\n\r\n");
    Filebuf body(BODY, 40);
    range_answer(conn, &body, false);
    EXPECT_EQ(conn->response->status, 416);
    EXPECT_EQ(body.size, 0u);
    EXPECT_EQ(towards_client().find("Content-Encoding"), std::string::npos);
}

// With no check at request time the range goes to the origin, so the whole 200 and all 40 bytes
// reach the client untouched.
TEST_F(BodyRangeTest, RangeThatWasNotWithheldIsNotAnswered) {
    check_wants_body = false;
    request("GET", "Range: bytes=0-28\r\n");
    range_withhold(conn);
    response(STRONG_200);
    Filebuf body(BODY, 40);
    range_answer(conn, &body, false);
    EXPECT_EQ(conn->response->status, 200);
    EXPECT_EQ(body.size, 40u);
}

// The reason depends on where the range went. A withheld Range or no Range at all gives
// RANGE_UNASKED. A Range already sent on, with a check known only at the response, gives
// RANGE_FORWARDED. A 200 is never refused.
TEST_F(BodyRangeTest, PartialContentIsRefusedOnlyWhereACheckWantsTheBody) {
    struct Case {
        const char* name;
        const char* client_lines;
        bool check_at_request;
        bool check_at_response;
        const char* status_line;
        bool refused;
        const char* reason;
    } cases[] = {
        {"206 to a withheld range", "Range: bytes=0-28\r\n", true, true, "HTTP/1.1 206 Partial",
         true, RANGE_UNASKED},
        {"206 to a request without Range", "", true, true, "HTTP/1.1 206 Partial", true,
         RANGE_UNASKED},
        {"206 to a range sent on, a check known only now", "Range: bytes=0-28\r\n", false, true,
         "HTTP/1.1 206 Partial", true, RANGE_FORWARDED},
        {"206 to a range sent on, no check", "Range: bytes=0-28\r\n", false, false,
         "HTTP/1.1 206 Partial", false, nullptr},
        {"200 to a withheld range", "Range: bytes=0-28\r\n", true, true, "HTTP/1.1 200 OK",
         false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        request("GET", c.client_lines);
        // The flag is switched between range_withhold and the response, to imitate a check that
        // changes its answer in between.
        check_wants_body = c.check_at_request;
        range_withhold(conn);
        check_wants_body = c.check_at_response;
        response(std::string(c.status_line) + "\r\nContent-Range: bytes 0-28/40\r\n\r\n");
        // Only log lines written by this call are examined, not lines left by earlier cases.
        size_t before = log().size();
        EXPECT_EQ(range_partial_refused(conn), c.refused);
        std::string written = log().substr(before);
        if (c.refused)
            EXPECT_NE(written.find(std::string("test check: partial body refused (") + c.reason +
                                   "): http://origin.example:80/page\n"),
                      std::string::npos)
                << written;
        else
            EXPECT_EQ(written.find("partial body refused"), std::string::npos) << written;
        http_header_free(conn->request);
        http_header_free(conn->response);
        conn->request = conn->response = nullptr;
        free(conn->range_withheld);
        conn->range_withheld = nullptr;
    }
}

} // namespace
