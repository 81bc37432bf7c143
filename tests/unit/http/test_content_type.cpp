// The media type a browser reads in a response's Content-Type lines, by
// the cases Chromium was seen to read so.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "http/content_type.h"
#include "http/header.h"

namespace {

struct Reading {
    const char* values; // the lines' values joined with ", "
    const char* read;   // NULL: no element names a type
};

const Reading READINGS[] = {
    {"text/html", "text/html"},
    {"text/plain, text/html", "text/html"},
    {"text/html, text/plain", "text/plain"},
    {"image/png, application/x-msdownload", "application/x-msdownload"},
    // Passed over: "*/*", text without '/' or with nothing before it, empty
    // elements.
    {"application/x-msdownload, */*", "application/x-msdownload"},
    {"text/html, html", "text/html"},
    {"text/html, /html, text /html, te xt/html,, ,", "text/html"},
    // The essence ends at a blank, ';' or '('; what follows stays written.
    {"text/plain, text/html x", "text/html x"},
    {"text/plain, text/html(comment)", "text/html(comment)"},
    {"text/plain, text/", "text/"},
    {"  TEXT/HTML ; charset=utf-8  ", "TEXT/HTML ; charset=utf-8"},
    // A comma in a quoted string separates nothing; an unclosed quote runs
    // to the end.
    {"text/plain; name=\"x, text/html\"", "text/plain; name=\"x, text/html\""},
    {"text/plain; name=\"x\\\", text/html\"", "text/plain; name=\"x\\\", text/html\""},
    {"text/plain; name=\"x, text/html", "text/plain; name=\"x, text/html"},
    // A later element of the same essence without a charset keeps the
    // charset before it; another essence, or a charset of its own, does not.
    {"text/html; charset=koi8-r, text/html", "text/html; charset=koi8-r"},
    {"text/html; charset=\"koi8-r\", TEXT/HTML;x=1", "TEXT/HTML;x=1; charset=\"koi8-r\""},
    {"text/html; charset=koi8-r, text/html; charset=big5, text/html",
     "text/html; charset=big5"},
    {"text/html; charset=koi8-r, text/plain", "text/plain"},
    {"text/html; charset=koi8-r, text/plain, text/html", "text/html"},
    {"text/html; charset= ; charset=koi8-r, text/html", "text/html; charset=koi8-r"},
    {"text/html; charset = koi8-r, text/html", "text/html; charset=koi8-r"},
    {"text/html; charset=koi8-r, */*, text/html", "text/html; charset=koi8-r"},
    // Nothing names a type: a browser sniffs.
    {"", nullptr},
    {"*/*", nullptr},
    {"html, nonsense", nullptr},
};

TEST(ContentTypeReading, AsChromiumReadsIt)
{
    for (const Reading& c : READINGS) {
        SCOPED_TRACE(c.values);
        std::string read = "unchanged";
        bool found = content_type_browser_reading(c.values, read);
        EXPECT_EQ(found, c.read != nullptr);
        EXPECT_EQ(read, c.read != nullptr ? c.read : "unchanged");
    }
}

struct HeaderDeleter {
    void operator()(HEADER* header) const { http_header_free(header); }
};
using HeaderPtr = std::unique_ptr<HEADER, HeaderDeleter>;

std::string shown(const char* field)
{
    return field != nullptr ? field : "(null)";
}

// A response's lines are read so, and the record holds that one type; a
// request's (which no browser reads) keeps its last line, as every single
// value does.
TEST(ContentTypeReading, ResponsesAreReadAsBrowsersRequestsKeepTheLastLine)
{
    struct {
        const char* lines;
        const char* response;
        const char* response_mime;
        const char* request;
    } cases[] = {
        {"Content-Type: text/plain, text/html\r\n", "text/html", "text/html",
         "text/plain, text/html"},
        {"Content-Type: application/x-msdownload\r\nContent-Type: */*\r\n",
         "application/x-msdownload", "application/x-msdownload", "*/*"},
        {"Content-Type: text/plain; charset=koi8-r\r\nContent-Type: text/plain\r\n",
         "text/plain; charset=koi8-r", "text/plain", "text/plain"},
        {"Content-Type: text/html\r\nContent-Type: html\r\n", "text/html", "text/html", "html"},
        {"Content-Type: first\r\nContent-Type: last\r\n", "last", "last", "last"},
        {"Content-Type: text/html; charset=utf-8\r\n", "text/html; charset=utf-8", "text/html",
         "text/html; charset=utf-8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lines);
        HeaderPtr response(http_header_parse_response(
            (std::string("HTTP/1.1 200 OK\r\n") + c.lines + "\r\n").c_str()));
        ASSERT_NE(response, nullptr);
        EXPECT_EQ(shown(response->content_type), c.response);
        EXPECT_EQ(shown(response->mime_type), c.response_mime);
        HeaderPtr request(http_header_parse_request(
            (std::string("POST http://h/ HTTP/1.1\r\nContent-Length: 0\r\n") + c.lines + "\r\n")
                .c_str()));
        ASSERT_NE(request, nullptr);
        EXPECT_EQ(shown(request->content_type), c.request);
    }
}

} // namespace
