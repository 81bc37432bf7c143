// Which coding of a response body the client gets: the client's own
// Accept-Encoding read as a list with its weights, no-transform, the
// codings the proxy asked for itself; the weak ETag of bytes that are not
// the origin's; HEAD and 304 headers as a GET's.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "cache/cache.h"
#include "http/body_coding.h"
#include "http/header.h"
#include "net/connection.h"

namespace {

struct HeaderDeleter {
    void operator()(HEADER* header) const { http_header_free(header); }
};
using HeaderPtr = std::unique_ptr<HEADER, HeaderDeleter>;

HeaderPtr request_with(const std::string& lines)
{
    HEADER* header = http_header_parse_request(("GET http://h/ HTTP/1.1\r\n" + lines + "\r\n").c_str());
    EXPECT_NE(header, nullptr) << lines;
    return HeaderPtr(header);
}

HeaderPtr response_with(const std::string& lines, int status = 200)
{
    HEADER* header = http_header_parse_response(
        ("HTTP/1.1 " + std::to_string(status) + " X\r\n" + lines + "\r\n").c_str());
    EXPECT_NE(header, nullptr) << lines;
    return HeaderPtr(header);
}

std::string etag_of(const HEADER* header)
{
    for (const HTTP_HEADER& line : header_written_lines(header))
        if (line.name == "ETag" && line.passthrough == 1)
            return line.value;
    return "<none>";
}

// A connection holding a request and a response of its own.
struct Exchange {
    CONNECTION_T connection{};
    Exchange(const std::string& request_lines, const std::string& response_lines, int status = 200)
    {
        connection.request = request_with(request_lines).release();
        connection.response = response_with(response_lines, status).release();
    }
    ~Exchange()
    {
        http_header_free(connection.request);
        http_header_free(connection.response);
    }
};

} // namespace

// The client's Accept-Encoding against a Content-Encoding of one or more
// codings: every coding must be taken, by name or by "*", with a weight
// above 0; the lines of the field make one list.
TEST(BodyCoding, ClientTakesEveryCodingNamed)
{
    struct Case {
        const char* accept_lines;
        const char* content_encoding;
        bool taken;
    } cases[] = {
        {"Accept-Encoding: gzip\r\n", "gzip", true},
        {"Accept-Encoding: GZIP\r\n", "gzip", true},
        {"Accept-Encoding: x-gzip\r\n", "gzip", true},
        {"Accept-Encoding: gzip;q=0\r\n", "gzip", false},
        {"Accept-Encoding: gzip;q=0.5, deflate\r\n", "gzip", true},
        {"Accept-Encoding: deflate\r\n", "gzip", false},
        {"Accept-Encoding: *\r\n", "br", true},
        {"Accept-Encoding: *, br;q=0\r\n", "br", false},
        {"Accept-Encoding: gzip\r\nAccept-Encoding: br\r\n", "gzip, br", true},
        {"Accept-Encoding: gzip\r\n", "gzip, br", false},
        {"Accept-Encoding: gzip, br\r\n", "br,gzip", true},
        {"Accept-Encoding: gzip\r\n", "identity, gzip", true},
        {"", "gzip", false},
        {"", "identity", true},
        {"", nullptr, true},
        {"Accept-Encoding: identity\r\n", "gzip", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.accept_lines) + " / " +
                     (c.content_encoding ? c.content_encoding : "NULL"));
        HeaderPtr request = request_with(c.accept_lines);
        EXPECT_EQ(client_takes_codings(request.get(), c.content_encoding), c.taken);
    }
}

// Whether the origin's coded bytes go to the client: by its Accept-Encoding
// (its own, even where the road took the field away), by no-transform, and
// never for codings the proxy asked for itself.
TEST(BodyCoding, CodingGoesAsSentOrDecoded)
{
    struct Case {
        const char* request_lines;
        const char* response_lines;
        bool encoding_asked;
        bool field_removed; // the road kept the client's Accept-Encoding from the server
        bool kept;
    } cases[] = {
        {"", "Content-Encoding: gzip\r\n", false, false, false},
        {"Accept-Encoding: gzip\r\n", "Content-Encoding: gzip\r\n", false, false, true},
        {"Accept-Encoding: gzip\r\n", "Content-Encoding: gzip\r\n", false, true, true},
        {"Accept-Encoding: gzip;q=0\r\n", "Content-Encoding: gzip\r\n", false, false, false},
        {"", "Content-Encoding: gzip\r\nCache-Control: no-transform\r\n", false, false, true},
        {"", "Content-Encoding: br\r\nCache-Control: max-age=5, No-Transform\r\n", false, false,
         true},
        {"", "Content-Encoding: gzip\r\nCache-Control: public\r\nCache-Control: no-transform\r\n",
         false, false, true},
        {"", "Content-Encoding: gzip\r\nCache-Control: no-transformx\r\n", false, false, false},
        // The proxy asked for a coding the client never offered: undone.
        {"Accept-Encoding: gzip, deflate\r\n", "Content-Encoding: gzip\r\n", true, false, false},
        {"", "Content-Encoding: gzip\r\nCache-Control: no-transform\r\n", true, false, false},
        {"", "Content-Type: text/plain\r\n", false, false, true},
        {"", "Content-Encoding: identity\r\n", true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.request_lines) + c.response_lines);
        Exchange exchange(c.request_lines, c.response_lines);
        if (c.encoding_asked)
            exchange.connection.flags |= CONN_ENCODING_ASKED;
        if (c.field_removed) {
            free(exchange.connection.request->accept_encoding);
            exchange.connection.request->accept_encoding = nullptr;
        }
        EXPECT_EQ(response_coding_kept(&exchange.connection), c.kept);
    }
}

TEST(BodyCoding, EtagsAreMadeWeakOnce)
{
    struct Case {
        const char* etag;
        const char* weak;
    } cases[] = {
        {"\"strong1\"", "W/\"strong1\""},
        {"W/\"weak\"", "W/\"weak\""},
        {"unquoted", "unquoted"},
    };
    for (const Case& c : cases) {
        HeaderPtr response = response_with(std::string("ETag: ") + c.etag + "\r\n");
        etag_weaken(response.get());
        EXPECT_EQ(etag_of(response.get()), c.weak) << c.etag;
    }
    HeaderPtr none = response_with("Content-Length: 0\r\n");
    etag_weaken(none.get());
    EXPECT_EQ(etag_of(none.get()), "<none>");
}

// A body coded here varies by Accept-Encoding: said once, unless a line
// that goes out says it (or "*"); a line a header filter took out says
// nothing.
TEST(BodyCoding, ACodedBodyVariesOnAcceptEncodingInWhatGoesOut)
{
    struct Case {
        const char* lines;
        bool filtered_out; // a header filter took the Vary lines out
        int vary_lines;    // Vary lines written afterwards
        bool added;
    } cases[] = {
        {"", false, 1, true},
        {"Vary: Cookie\r\n", false, 2, true},
        {"Vary: Cookie, accept-encoding\r\n", false, 1, false},
        {"Vary: *\r\n", false, 1, false},
        {"Vary: Accept-Encoding\r\n", true, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lines);
        HeaderPtr response = response_with(c.lines);
        if (c.filtered_out) {
            response->filtered_lines = response->lines;
            header_lines_withhold(response->filtered_lines, "Vary");
            response->flags |= HEADER_FILTERED;
        }
        vary_on_accept_encoding(response.get());
        int written = 0;
        bool added = false;
        for (const HTTP_HEADER& line : header_written_lines(response.get()))
            if (line.passthrough == 1 && line.name == "Vary") {
                written++;
                added = added || line.value == "Accept-Encoding";
            }
        EXPECT_EQ(written, c.vary_lines);
        EXPECT_EQ(added, c.added);
    }
}

// HEAD and 304 say what a GET's header would: decoded for this client, no
// coding, no length and a weak ETag; as sent, the origin's header. An
// origin's 304 that names no coding names the tag as the client holds it.
TEST(BodyCoding, HeadAndNotModifiedAnswerAsAGetWould)
{
    struct Case {
        const char* request_lines;
        const char* response_lines;
        bool head;
        int status;
        const char* content_encoding;
        bool has_length;
        const char* etag;
        bool from_copy = false; // made from a stored copy, not the origin's
    } cases[] = {
        {"", "Content-Encoding: gzip\r\nETag: \"s1\"\r\n", true, 200, nullptr, false, "W/\"s1\""},
        {"Accept-Encoding: gzip\r\n", "Content-Encoding: gzip\r\nETag: \"s1\"\r\n", true, 200,
         "gzip", false, "\"s1\""},
        {"", "Content-Encoding: gzip\r\nCache-Control: no-transform\r\nETag: \"s1\"\r\n", true,
         200, "gzip", false, "\"s1\""},
        // A coding the proxy cannot undo goes as it came, so its header does.
        {"", "Content-Encoding: compress\r\nETag: \"s1\"\r\n", true, 200, "compress", false,
         "\"s1\""},
        {"", "Content-Encoding: gzip\r\nETag: \"s1\"\r\n", false, 304, nullptr, false, "W/\"s1\""},
        {"Accept-Encoding: gzip\r\n", "Content-Encoding: gzip\r\nETag: \"s1\"\r\n", false, 304,
         "gzip", false, "\"s1\""},
        // An origin's 304 naming no coding, to a client that holds the tag
        // weak only: the 200 it holds was given in other bytes.
        {"If-None-Match: W/\"s1\"\r\n", "ETag: \"s1\"\r\n", false, 304, nullptr, false,
         "W/\"s1\""},
        {"If-None-Match: \"x\", W/\"s1\"\r\n", "ETag: \"s1\"\r\n", false, 304, nullptr,
         false, "W/\"s1\""},
        {"If-None-Match: \"s1\"\r\n", "ETag: \"s1\"\r\n", false, 304, nullptr, false,
         "\"s1\""},
        {"If-None-Match: W/\"s1\", \"s1\"\r\n", "ETag: \"s1\"\r\n", false, 304, nullptr,
         false, "\"s1\""},
        {"If-None-Match: W/\"s2\"\r\n", "ETag: \"s1\"\r\n", false, 304, nullptr, false,
         "\"s1\""},
        // A 304 made from a stored copy names the copy's coding: a plain
        // body's 200 is strong, whatever form of the tag the client holds.
        {"If-None-Match: W/\"s1\"\r\n", "ETag: \"s1\"\r\n", false, 304, nullptr, false,
         "\"s1\"", true},
        // A HEAD holds no copy.
        {"If-None-Match: W/\"s1\"\r\n", "ETag: \"s1\"\r\n", true, 200, nullptr, false,
         "\"s1\""},
        // Nothing is done to a plain GET's answer here.
        {"", "Content-Encoding: gzip\r\nETag: \"s1\"\r\n", false, 200, "gzip", false, "\"s1\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.request_lines) + c.response_lines + std::to_string(c.status));
        Exchange exchange(c.request_lines, c.response_lines, c.status);
        if (c.head)
            exchange.connection.flags |= CONN_HEAD;
        CACHEMAP copy{};
        if (c.from_copy)
            exchange.connection.cachemap = &copy;
        bodiless_as_get(&exchange.connection);
        const HEADER* response = exchange.connection.response;
        EXPECT_STREQ(response->content_encoding, c.content_encoding);
        EXPECT_EQ((response->flags & HEADER_HAS_LENGTH) != 0, c.has_length);
        EXPECT_EQ(etag_of(response), c.etag);
    }
}
