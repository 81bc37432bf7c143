// Header I/O: the serialiser in its three modes, the cookie filter hook,
// reading header blocks from a socket within their limit, and the Via,
// X-Cache and header-variable updates.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/daemon.h"
#include "core/filebuf.h"
#include "filter/cookie_filter.h"
#include "http/header.h"
#include "http/header_io.h"
#include "http/http_text.h"
#include "net/connection.h"
#include "net/relay.h"
#include "net/socket.h"
#include "support/log_test_support.h"

namespace {

struct HeaderDeleter {
    void operator()(HEADER* header) const { http_header_free(header); }
};
using HeaderPtr = std::unique_ptr<HEADER, HeaderDeleter>;

HeaderPtr parse_request(const std::string& text)
{
    HEADER* header = http_header_parse_request(text.c_str());
    EXPECT_NE(header, nullptr) << text;
    return HeaderPtr(header);
}

HeaderPtr parse_response(const std::string& text)
{
    HEADER* header = http_header_parse_response(text.c_str());
    EXPECT_NE(header, nullptr) << text;
    return HeaderPtr(header);
}

std::string serialise(const HEADER* header, const header_send_context_t& context, int mode)
{
    Filebuf out;
    header_serialise(&out, header, context, mode);
    return std::string(out.data == nullptr ? "" : out.data, out.size);
}

// ---- Serialiser -----------------------------------------------------------------

// The client's cache directives reach a cache in front of the origin.
TEST(Serialiser, OriginModeWritesPathHostAndCacheControl)
{
    HeaderPtr request = parse_request("GET http://Example.com/a?b HTTP/1.1\r\n"
                                      "Cache-Control: no-cache\r\nAccept: */*\r\n"
                                      "User-Agent: t\r\nProxy-Authorization: Basic x\r\n\r\n");
    header_send_context_t context;
    context.request = request.get();
    EXPECT_EQ(serialise(request.get(), context, HEADER_SEND_ORIGIN),
              "GET /a?b HTTP/1.1\r\n"
              "Accept: */*\r\n"
              "Cache-Control: no-cache\r\n"
              "User-Agent: t\r\n"
              "Host: example.com\r\n"
              "Connection: keep-alive\r\n"
              "\r\n");
}

// The client's own login to this proxy never reaches the parent: only the
// parent's credentials do, when there are any.
TEST(Serialiser, ParentModeWritesAbsoluteUrlParentCredentialsAndCacheControl)
{
    HeaderPtr request = parse_request("GET http://j%40e%20x:p%3Aw+@h:8080/x HTTP/1.1\r\n"
                                      "Cache-Control: max-age=0\r\n"
                                      "Proxy-Authorization: Basic client\r\n\r\n");
    header_send_context_t context;
    context.request = request.get();
    EXPECT_EQ(serialise(request.get(), context, HEADER_SEND_PARENT),
              "GET http://j%40e%20x:p%3Aw%2B@h:8080/x HTTP/1.1\r\n"
              "Proxy-Connection: keep-alive\r\n"
              "Cache-Control: max-age=0\r\n"
              "Host: h:8080\r\n"
              "Connection: keep-alive\r\n"
              "\r\n");
    context.parent_auth = "Basic parent";
    std::string text = serialise(request.get(), context, HEADER_SEND_PARENT);
    EXPECT_NE(text.find("Proxy-Authorization: Basic parent\r\n"), std::string::npos);
    EXPECT_EQ(text.find("client"), std::string::npos) << text;
}

TEST(Serialiser, ParentRequestLineForms)
{
    struct Case {
        const char* request;
        const char* line;
    } cases[] = {
        {"GET http://joe@h/x HTTP/1.1", "GET http://joe@h:80/x HTTP/1.1\r\n"},
        {"GET http://h/x HTTP/1.1", "GET http://h:80/x HTTP/1.1\r\n"},
        {"CONNECT h:443 HTTP/1.1", "CONNECT h:443 HTTP/1.1\r\n"},
        // Origin form whose host is still only in its Host header (a
        // request-body check sees it so): as written, never "http://:80/x".
        {"POST /x?y HTTP/1.1\r\nHost: H.test:8080", "POST /x?y HTTP/1.1\r\n"},
    };
    for (const Case& c : cases) {
        HeaderPtr request = parse_request(std::string(c.request) + "\r\n\r\n");
        header_send_context_t context;
        std::string text = serialise(request.get(), context, HEADER_SEND_PARENT);
        EXPECT_EQ(text.substr(0, strlen(c.line)), c.line);
    }
    header_send_context_t context;
    HeaderPtr origin_form = parse_request("POST /x HTTP/1.1\r\nHost: H.test:8080\r\n\r\n");
    EXPECT_NE(serialise(origin_form.get(), context, HEADER_SEND_PARENT)
                  .find("Host: H.test:8080\r\n"),
              std::string::npos);
    HeaderPtr connect = parse_request("CONNECT h:443 HTTP/1.1\r\n\r\n");
    EXPECT_NE(serialise(connect.get(), context, HEADER_SEND_PARENT).find("Host: h:443\r\n"),
              std::string::npos);
}

// OPTIONS about the server as a whole: "*" from the last proxy, the URL
// without path to a parent; a path, or another method, is a resource.
TEST(Serialiser, OptionsWithoutPathForms)
{
    struct Case {
        const char* request;
        const char* origin_line;
        const char* parent_line;
    } cases[] = {
        {"OPTIONS http://h:8080 HTTP/1.1", "OPTIONS * HTTP/1.1\r\n",
         "OPTIONS http://h:8080 HTTP/1.1\r\n"},
        {"OPTIONS http://H HTTP/1.1", "OPTIONS * HTTP/1.1\r\n", "OPTIONS http://h:80 HTTP/1.1\r\n"},
        {"OPTIONS http://u:p@h:81 HTTP/1.1", "OPTIONS * HTTP/1.1\r\n",
         "OPTIONS http://u:p@h:81 HTTP/1.1\r\n"},
        {"OPTIONS http://h:8080/ HTTP/1.1", "OPTIONS / HTTP/1.1\r\n",
         "OPTIONS http://h:8080/ HTTP/1.1\r\n"},
        {"GET http://h:8080 HTTP/1.1", "GET / HTTP/1.1\r\n", "GET http://h:8080/ HTTP/1.1\r\n"},
        // In origin form, its server in the Host header, completed as the
        // road completes a transparent request.
        {"OPTIONS * HTTP/1.1\r\nHost: h:8080", "OPTIONS * HTTP/1.1\r\n",
         "OPTIONS http://h:8080 HTTP/1.1\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        HeaderPtr request = parse_request(std::string(c.request) + "\r\n\r\n");
        if (request->type == REQUEST_TRANSPARENT) {
            free(request->host);
            request->host = strdup("h");
            request->port = 8080;
            request->type = REQUEST_PROXY;
            header_complete(request.get());
        }
        header_send_context_t context;
        context.request = request.get();
        std::string origin = serialise(request.get(), context, HEADER_SEND_ORIGIN);
        std::string parent = serialise(request.get(), context, HEADER_SEND_PARENT);
        EXPECT_EQ(origin.substr(0, strlen(c.origin_line)), c.origin_line);
        EXPECT_EQ(parent.substr(0, strlen(c.parent_line)), c.parent_line);
    }
}

TEST(Serialiser, ResponseModeConnectionHeaderFollowsTheRequestKind)
{
    HeaderPtr response = parse_response("HTTP/1.1 404 Whatever\r\nContent-Type: text/html\r\n"
                                        "Content-Length: 12\r\nLocation: /x\r\n"
                                        "X-Other: kept\r\n\r\n");
    HeaderPtr transparent = parse_request("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    HeaderPtr proxy = parse_request("GET http://h/ HTTP/1.1\r\n\r\n");
    header_send_context_t context;
    context.request = transparent.get();
    context.client_keepalive = 0;
    EXPECT_EQ(serialise(response.get(), context, HEADER_SEND_RESPONSE),
              "HTTP/1.1 404 Not Found\r\n"
              "X-Other: kept\r\n"
              "Content-Type: text/html\r\n"
              "Content-Length: 12\r\n"
              "Location: /x\r\n"
              "Connection: close\r\n"
              "\r\n");
    context.request = proxy.get();
    context.client_keepalive = 1;
    EXPECT_NE(serialise(response.get(), context, HEADER_SEND_RESPONSE)
                  .find("Proxy-Connection: keep-alive\r\n"),
              std::string::npos);
}

TEST(Serialiser, ChunkedNeverCarriesContentLength)
{
    HeaderPtr request = parse_request("POST http://h/ HTTP/1.1\r\nContent-Length: 5\r\n"
                                      "Transfer-Encoding: chunked\r\n\r\n");
    request->flags |= HEADER_HAS_LENGTH; // even when someone sets it again
    request->content_length = 5;
    header_send_context_t context;
    std::string text = serialise(request.get(), context, HEADER_SEND_ORIGIN);
    EXPECT_NE(text.find("Transfer-Encoding: chunked\r\n"), std::string::npos);
    EXPECT_EQ(text.find("Content-Length"), std::string::npos) << text;
}

TEST(Serialiser, FilteredLinesReplaceTheLines)
{
    HeaderPtr response = parse_response("HTTP/1.1 200 OK\r\nX-Secret: s\r\nX-Kept: k\r\n\r\n");
    response->filtered_lines.push_back(HTTP_HEADER{1, "X-Kept", "k"});
    response->filtered_lines.push_back(HTTP_HEADER{1, "X-Added", "a"});
    response->flags |= HEADER_FILTERED;
    header_send_context_t context;
    std::string text = serialise(response.get(), context, HEADER_SEND_RESPONSE);
    EXPECT_EQ(text.find("X-Secret"), std::string::npos);
    EXPECT_NE(text.find("X-Kept: k\r\nX-Added: a\r\n"), std::string::npos) << text;
}

TEST(Serialiser, NoFieldCanAddLines)
{
    HeaderPtr response = parse_response("HTTP/1.1 302 Found\r\n\r\n");
    response->location = strdup("http://h/\r\nSet-Cookie: evil=1");
    response->lines.push_back(HTTP_HEADER{1, "X-A\r\nX-B", "v\nw"});
    header_send_context_t context;
    std::string text = serialise(response.get(), context, HEADER_SEND_RESPONSE);
    EXPECT_NE(text.find("Location: http://h/  Set-Cookie: evil=1\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("X-A  X-B: v w\r\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("\r\nSet-Cookie"), std::string::npos);
}

// What a message received with repeated lines goes on with, in each mode:
// a list-valued field as one line of every element, a field of one value
// as its one (last) value, other lines as they came.
TEST(Serialiser, RepeatedLinesGoOnWhole)
{
    struct Case {
        std::string received; // header lines after the start line
        std::vector<std::string> written; // lines expected, in order
        std::vector<std::string> absent;  // texts never written
    } responses[] = {
        {"Content-Encoding: deflate\r\nContent-Encoding: identity\r\n",
         {"Content-Encoding: deflate, identity\r\n"}, {"Content-Encoding: identity\r\n"}},
        {"Cache-Control: private\r\nCache-Control: max-age=600\r\n",
         {"Cache-Control: private, max-age=600\r\n"}, {"Cache-Control: max-age=600\r\n"}},
        {"Content-Type: text/plain\r\nContent-Type: text/html\r\n",
         {"Content-Type: text/html\r\n"}, {"text/plain"}},
        {"Location: /a\r\nLocation: /b\r\n", {"Location: /b\r\n"}, {"/a"}},
        {"Vary: Cookie\r\nVary: Accept-Language\r\n",
         {"Vary: Cookie\r\n", "Vary: Accept-Language\r\n"}, {}},
        {"X-Cache: HIT from a\r\nX-Cache: MISS from b\r\n",
         {"X-Cache: MISS from b\r\n", "X-Cache: HIT from a\r\n"}, {}},
        // A client reads one challenge per line: each goes on as it came.
        {"Proxy-Authenticate: Negotiate\r\nProxy-Authenticate: Basic realm=\"p, q\"\r\n",
         {"Proxy-Authenticate: Negotiate\r\n", "Proxy-Authenticate: Basic realm=\"p, q\"\r\n"},
         {"Negotiate, "}},
        {"WWW-Authenticate: Negotiate\r\nWWW-Authenticate: Basic realm=x\r\n",
         {"WWW-Authenticate: Negotiate\r\n", "WWW-Authenticate: Basic realm=x\r\n"},
         {"Negotiate, "}},
    };
    header_send_context_t context;
    for (const Case& c : responses) {
        SCOPED_TRACE(c.received);
        HeaderPtr response = parse_response("HTTP/1.1 200 OK\r\n" + c.received + "\r\n");
        std::string text = serialise(response.get(), context, HEADER_SEND_RESPONSE);
        size_t at = 0;
        for (const std::string& line : c.written) {
            size_t found = text.find(line, at);
            ASSERT_NE(found, std::string::npos) << line << text;
            at = found + line.size();
        }
        for (const std::string& never : c.absent)
            EXPECT_EQ(text.find(never), std::string::npos) << never << text;
    }

    HeaderPtr request = parse_request("GET http://h/ HTTP/1.1\r\n"
                                      "Cache-Control: no-cache\r\nCache-Control: max-age=0\r\n"
                                      "Accept-Encoding: gzip\r\nAccept-Encoding: br\r\n"
                                      "Via: 1.1 a\r\nVia: 1.1 b\r\n"
                                      "X-Forwarded-For: 10.0.0.1\r\nX-Forwarded-For: 10.0.0.2\r\n"
                                      "Referer: http://a/\r\nReferer: http://b/\r\n\r\n");
    context.request = request.get();
    for (int mode : {HEADER_SEND_ORIGIN, HEADER_SEND_PARENT}) {
        std::string text = serialise(request.get(), context, mode);
        for (const char* line : {"Accept-Encoding: gzip, br\r\n", "Via: 1.1 a, 1.1 b\r\n",
                                 "X-Forwarded-For: 10.0.0.1, 10.0.0.2\r\n",
                                 "Referer: http://b/\r\n"})
            EXPECT_NE(text.find(line), std::string::npos) << line << text;
        EXPECT_EQ(text.find("http://a/"), std::string::npos) << text;
        EXPECT_NE(text.find("Cache-Control: no-cache, max-age=0\r\n"), std::string::npos) << text;
    }
}

size_t occurrences(const std::string& text, const std::string& part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        count++;
    return count;
}

// Every field of a request that is the origin's business reaches it once,
// to an origin and to a parent alike, whether the record keeps it as a
// field or the line goes on as it came; what concerns this hop only never
// goes further.
TEST(Serialiser, RequestFieldsReachTheNextPartyOnce)
{
    struct Case {
        std::string received;             // header lines after the start line
        std::vector<std::string> written; // each exactly once
        std::vector<std::string> absent;  // texts never written
    } cases[] = {
        {"Content-Encoding: gzip\r\n", {"Content-Encoding: gzip\r\n"}, {}},
        {"Content-Encoding: br\r\n", {"Content-Encoding: br\r\n"}, {}},
        {"Content-Encoding: deflate\r\n", {"Content-Encoding: deflate\r\n"}, {}},
        {"content-encoding: gzip\r\nContent-Encoding: br\r\n",
         {"Content-Encoding: gzip, br\r\n"}, {"content-encoding"}},
        {"Content-Type: text/plain\r\nContent-Length: 4\r\n",
         {"Content-Type: text/plain\r\n", "Content-Length: 4\r\n"}, {}},
        {"Authorization: Basic a\r\nIf-Modified-Since: Sat, 01 Jan 2000 00:00:00 GMT\r\n"
         "Referer: http://r/\r\nUser-Agent: u\r\nRange: bytes=0-1\r\n"
         "Accept-Encoding: gzip\r\nVia: 1.1 v\r\nX-Forwarded-For: 10.0.0.9\r\n",
         {"Authorization: Basic a\r\n", "If-Modified-Since: Sat, 01 Jan 2000 00:00:00 GMT\r\n",
          "Referer: http://r/\r\n", "User-Agent: u\r\n", "Range: bytes=0-1\r\n",
          "Accept-Encoding: gzip\r\n", "Via: 1.1 v\r\n", "X-Forwarded-For: 10.0.0.9\r\n"},
         {}},
        // A response's fields in a request are the client's word to the
        // origin (a PUT's Last-Modified): every line goes on as it came.
        {"Location: /x\r\nLocation: /y\r\n", {"Location: /x\r\n", "Location: /y\r\n"}, {}},
        {"Expires: Sat, 01 Jan 2000 00:00:00 GMT\r\n",
         {"Expires: Sat, 01 Jan 2000 00:00:00 GMT\r\n"}, {}},
        {"Last-Modified: Sat, 01 Jan 2000 00:00:00 GMT\r\n",
         {"Last-Modified: Sat, 01 Jan 2000 00:00:00 GMT\r\n"}, {}},
        {"X-Cache: a\r\nX-Cache: b\r\n", {"X-Cache: a\r\n", "X-Cache: b\r\n"}, {}},
        {"WWW-Authenticate: Basic\r\nX-Other: o\r\n",
         {"WWW-Authenticate: Basic\r\n", "X-Other: o\r\n"}, {}},
        // This hop's own: the connection's options and the login to this
        // proxy (a parent gets its own credentials, never the client's),
        // and a challenge, which only a response carries to its client.
        {"Proxy-Authorization: Basic c\r\nConnection: keep-alive\r\nKeep-Alive: 5\r\n"
         "TE: trailers\r\nUpgrade: h2c\r\nProxy-Authenticate: Basic\r\n",
         {},
         {"Basic c", "Keep-Alive", "TE:", "Upgrade", "Proxy-Authenticate"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.received);
        HeaderPtr request = parse_request("PUT http://h/p HTTP/1.1\r\n" + c.received + "\r\n");
        header_send_context_t context;
        context.request = request.get();
        for (int mode : {HEADER_SEND_ORIGIN, HEADER_SEND_PARENT}) {
            SCOPED_TRACE(mode);
            std::string text = serialise(request.get(), context, mode);
            for (const std::string& line : c.written)
                EXPECT_EQ(occurrences(text, line), 1u) << line << text;
            for (const std::string& never : c.absent)
                EXPECT_EQ(text.find(never), std::string::npos) << never << text;
        }
    }
}

// A parent's challenges stop at this proxy once it answered the parent
// itself (the field is cleared): none of the lines goes on.
TEST(Serialiser, ClearedProxyChallengeWritesNoLine)
{
    HeaderPtr response = parse_response("HTTP/1.1 407 Auth\r\nProxy-Authenticate: NTLM\r\n"
                                        "Proxy-Authenticate: Basic realm=p\r\n\r\n");
    free(response->proxy_authenticate);
    response->proxy_authenticate = nullptr;
    header_send_context_t context;
    EXPECT_EQ(serialise(response.get(), context, HEADER_SEND_RESPONSE).find("Proxy-Authenticate"),
              std::string::npos);
    // A challenge made here goes on from the field.
    HeaderPtr made(header_new());
    made->type = RESPONSE_HTTP;
    made->status = 407;
    made->proxy_authenticate = strdup("Basic realm=\"here\"");
    EXPECT_NE(serialise(made.get(), context, HEADER_SEND_RESPONSE)
                  .find("\r\nProxy-Authenticate: Basic realm=\"here\"\r\n"),
              std::string::npos);
}

// The cookie filter hook: refuses cookies named "track".
int refuse_tracking(void* calls, int direction, CookieHeader& cookie)
{
    ((std::vector<int>*)calls)->push_back(direction);
    for (const auto& pair : cookie.pairs)
        if (pair.first == "track")
            return 0;
    return 1;
}

class SerialiserCookies : public logtest::LogDirTest {};

TEST_F(SerialiserCookies, RefusedCookiesAreDroppedAndLogged)
{
    HeaderPtr request = parse_request("GET http://shop.example/ HTTP/1.1\r\n\r\n");
    HeaderPtr response = parse_response("HTTP/1.1 200 OK\r\n"
                                        "Set-Cookie: track=1; Path=/\r\n"
                                        "Set-Cookie: sid=2;path=/a; Secure; HttpOnly\r\n"
                                        "Set-Cookie: flagonly\r\n"
                                        "Set-Cookie: old=; Max-Age=0\r\n"
                                        "Set-Cookie: Pref=a b;  Expires=Wed, 09 Jun 2100 10:18:14 GMT\r\n\r\n");
    std::vector<int> calls;
    header_send_context_t context;
    context.request = request.get();
    context.cookie_check = refuse_tracking;
    context.cookie_argument = &calls;
    std::string text = serialise(response.get(), context, HEADER_SEND_RESPONSE);
    EXPECT_EQ(text.find("track"), std::string::npos);
    // Passing lines go on byte for byte as they came.
    for (const char* line : {"Set-Cookie: sid=2;path=/a; Secure; HttpOnly\r\n",
                             "Set-Cookie: flagonly\r\n", "Set-Cookie: old=; Max-Age=0\r\n",
                             "Set-Cookie: Pref=a b;  Expires=Wed, 09 Jun 2100 10:18:14 GMT\r\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line << text;
    EXPECT_EQ(calls, (std::vector<int>(5, COOKIE_INCOMING)));
    EXPECT_NE(logtest::read_file(log_path).find("blocked: incoming from shop.example"),
              std::string::npos);

    HeaderPtr outgoing = parse_request("GET http://shop.example/ HTTP/1.1\r\n"
                                       "Cookie: track=1; other=2\r\n\r\n");
    calls.clear();
    text = serialise(outgoing.get(), context, HEADER_SEND_ORIGIN);
    EXPECT_EQ(text.find("Cookie"), std::string::npos);
    EXPECT_EQ(calls, (std::vector<int>{COOKIE_OUTGOING}));
    EXPECT_NE(logtest::read_file(log_path).find("blocked: outgoing to shop.example"),
              std::string::npos);
}

TEST(HeaderTextForLog, SecretLinesAreMasked)
{
    EXPECT_EQ(header_text_for_log("GET http://h/ HTTP/1.1\r\n"
                                  "Host: h\r\n"
                                  "Cookie: login=abc\r\n"
                                  "authorization: Basic YWRtaW46cHc=\r\n"
                                  "Proxy-Authorization: Basic eDp5\n"
                                  "X-Cookie: visible\r\n"
                                  "Set-Cookie: sid=1\r\n\r\n"),
              "GET http://h/ HTTP/1.1\r\n"
              "Host: h\r\n"
              "Cookie: ***\r\n"
              "authorization: ***\r\n"
              "Proxy-Authorization: ***\n"
              "X-Cookie: visible\r\n"
              "Set-Cookie: ***\r\n\r\n");
    EXPECT_EQ(header_text_for_log("Cookie: a=1"), "Cookie: ***");
    EXPECT_EQ(header_text_for_log(""), "");
    // Neither blanks before the ':' nor a folded line hide a secret.
    struct Case {
        const char* line;
        const char* shown;
    } spellings[] = {
        {"Cookie : login=abc\r\n", "Cookie: ***\r\n"},
        {"Set-Cookie\t: sid=1\r\n", "Set-Cookie: ***\r\n"},
        {"Authorization:\r\n Basic YWRtaW46cHc=\r\n", "Authorization: ***\r\n"},
        {"Cookie: a=1;\r\n\tlogin=abc\r\n", "Cookie: ***\r\n"},
        {"Cookie\r\n : login=abc\r\n", "Cookie: ***\r\n"},
    };
    for (const Case& c : spellings)
        EXPECT_EQ(header_text_for_log((std::string("GET / HTTP/1.1\r\nHost: h\r\n") + c.line +
                                       "X: y\r\n\r\n")
                                          .c_str()),
                  std::string("GET / HTTP/1.1\r\nHost: h\r\n") + c.shown + "X: y\r\n\r\n")
            << c.line;
}

// A URL's password in the request line is as secret as an Authorization
// line: curl writes an ftp:// login both ways. So is one in a Referer.
TEST(HeaderTextForLog, RequestLinePasswordIsMasked)
{
    struct Case {
        const char* start_line;
        const char* shown;
    } cases[] = {
        {"GET ftp://alice:secret@h:21/pub/ HTTP/1.1", "GET ftp://alice:***@h:21/pub/ HTTP/1.1"},
        {"GET ftp://u:pa%3Ass@h/ HTTP/1.1", "GET ftp://u:***@h/ HTTP/1.1"},
        {"GET ftp://u:p@ss@h HTTP/1.1", "GET ftp://u:***@h HTTP/1.1"},
        {"GET ftp://u:@h/ HTTP/1.1", "GET ftp://u:***@h/ HTTP/1.1"},
        // A password that a blank, a tab, a '/' or a bare CR keeps from
        // reading as one, or that the line's end cut short.
        {"GET ftp://u:sec ret@h/ HTTP/1.1", "GET ftp://u:***@h/ HTTP/1.1"},
        {"GET ftp://u:sec\tret@h/ HTTP/1.1", "GET ftp://u:***@h/ HTTP/1.1"},
        {" GET\tftp://u:sec ret@h/", " GET\tftp://u:***@h/"},
        {"GET ftp://u:se/cret@h/ HTTP/1.1", "GET ftp://u:***@h/ HTTP/1.1"},
        {"GET ftp://u:sec\rret@h/ HTTP/1.1", "GET ftp://u:***@h/ HTTP/1.1"},
        {"GET ftp://u:secr", "GET ftp://u:***"},
        // Nothing else is touched: a user without password, no user part,
        // an '@' or "://" that is no URL's user part.
        {"GET ftp://alice@h/ HTTP/1.1", "GET ftp://alice@h/ HTTP/1.1"},
        {"GET http://h:8080/a@b HTTP/1.1", "GET http://h:8080/a@b HTTP/1.1"},
        {"GET /x?u=http://a:b@c HTTP/1.1", "GET /x?u=http://a:b@c HTTP/1.1"},
        {"HTTP/1.1 200 OK", "HTTP/1.1 200 OK"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(header_text_for_log((std::string(c.start_line) +
                                       "\r\nReferer: http://x:y@z/\r\n\r\n").c_str()),
                  std::string(c.shown) + "\r\nReferer: http://x:***@z/\r\n\r\n")
            << c.start_line;
    // The URLs of Location and Content-Location too, folded or not; other
    // lines stay as they came.
    EXPECT_EQ(header_text_for_log("HTTP/1.1 302 Found\r\nlocation:  ftp://u:pw@h/\r\n"
                                  "Content-Location:\r\n http://a:b@c/d\r\n"
                                  "X-Url: http://a:b@c/\r\n\r\n"),
              "HTTP/1.1 302 Found\r\nlocation:  ftp://u:***@h/\r\n"
              "Content-Location:\r\n http://a:***@c/d\r\n"
              "X-Url: http://a:b@c/\r\n\r\n");
}

// ---- Through a connection -----------------------------------------------------

// A connection whose client (and optionally server) socket is one end of a
// socket pair; the test talks through the other ends.
class HeaderReaderTest : public ::testing::Test {
protected:
    CONNECTION_T connection{};
    int client_peer = -1;
    int server_peer = -1;

    void SetUp() override
    {
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        connection.client = new Socket(pair[0]);
        client_peer = pair[1];
        connection.client_ip = strdup("127.0.0.1");
    }

    void add_server()
    {
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        connection.server = new Socket(pair[0]);
        server_peer = pair[1];
    }

    void TearDown() override
    {
        delete connection.client;
        delete connection.server;
        http_header_free(connection.request);
        http_header_free(connection.response);
        free(connection.client_ip);
        free(connection.interface_ip);
        if (client_peer != -1)
            close(client_peer);
        if (server_peer != -1)
            close(server_peer);
    }

    // Sends `text` whole. A blocking write that a stop and a continue
    // (job control, a debugger) interrupt returns what it wrote so far: the
    // rest goes in further writes, as any writer's would.
    static void send_all(int fd, const std::string& text)
    {
        ASSERT_EQ(write_all(fd, text), (ssize_t)text.size());
    }

    // The bytes of `text` written, fewer only when the reader has gone.
    static ssize_t write_all(int fd, const std::string& text)
    {
        size_t done = 0;
        while (done < text.size()) {
            ssize_t n = write(fd, text.data() + done, text.size() - done);
            if (n == -1 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            done += (size_t)n;
        }
        return (ssize_t)done;
    }

    static std::string read_available(int fd)
    {
        std::string text;
        char piece[4096];
        fcntl(fd, F_SETFL, O_NONBLOCK);
        ssize_t got;
        while ((got = read(fd, piece, sizeof piece)) > 0)
            text.append(piece, (size_t)got);
        return text;
    }

    std::string get(int side, int timeout, int* refusal = nullptr, size_t block_max = 0)
    {
        char* text = header_get(&connection, side, timeout, refusal, block_max);
        std::string copy = text == nullptr ? "<null>" : text;
        free(text);
        return copy;
    }
};

TEST_F(HeaderReaderTest, ReadsOneBlockAndLeavesTheBodyBuffered)
{
    send_all(client_peer, "\r\n\r\nGET / HTTP/1.1\r\nHost: h\n\r\nbody");
    EXPECT_EQ(get(SIDE_CLIENT, 5), "GET / HTTP/1.1\r\nHost: h\n\r\n");
    EXPECT_EQ(std::string(connection.client->read_buffer, connection.client->read_pending), "body");
}

TEST_F(HeaderReaderTest, LinesArrivingInPiecesAreJoined)
{
    std::thread writer([this] {
        const char* pieces[] = {"GET / HT", "TP/1.1\r\nHo", "st: h\r", "\n\r\n"};
        for (const char* piece : pieces) {
            send_all(client_peer, piece);
            usleep(20000);
        }
    });
    EXPECT_EQ(get(SIDE_CLIENT, 10), "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    writer.join();
}

TEST_F(HeaderReaderTest, PeerClosingGivesNullOrTheLinesSoFar)
{
    shutdown(client_peer, SHUT_WR);
    EXPECT_EQ(get(SIDE_CLIENT, 5), "<null>");

    TearDown();
    SetUp();
    send_all(client_peer, "GET / HTTP/1.1\r\nHost: h\r\nPartial");
    shutdown(client_peer, SHUT_WR);
    EXPECT_EQ(get(SIDE_CLIENT, 5), "GET / HTTP/1.1\r\nHost: h\r\n");
}

TEST_F(HeaderReaderTest, TimeOutWithNothingReadGivesNull)
{
    int refusal = -1;
    EXPECT_EQ(get(SIDE_CLIENT, 1, &refusal), "<null>");
    EXPECT_EQ(refusal, 0);
}

// Seconds since `start` on the monotonic clock.
static double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The processor time this thread has used: the work it did, whatever share
// of the processor a busy machine gave it meanwhile.
static double thread_cpu_seconds()
{
    struct timespec used;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &used);
    return (double)used.tv_sec + (double)used.tv_nsec / 1e9;
}

// A header block must come whole within the time-out counted from its first
// byte, however steadily it comes, on either side: one sent in pieces well
// within it is read whole; one that trickles on past it, or stops, gives
// what came so far and says it timed out, at the time-out after its first
// byte (not before: it had that long); one whose peer closes says it did
// not time out.
TEST_F(HeaderReaderTest, TheWholeBlockMustComeWithinTheTimeOutOfItsFirstByte)
{
    const std::string request = "GET / HTTP/1.1\r\nCookie: " + std::string(3000, 'c') + "\r\n\r\n";
    const std::string response = "HTTP/1.1 200 OK\r\nSet-Cookie: " + std::string(3000, 's') +
                                 "\r\n\r\n";
    const int timeout = 2;
    enum Pace { WITHIN, TRICKLES, STOPS, CLOSES };
    for (int side : {SIDE_CLIENT, SIDE_SERVER}) {
        for (Pace pace : {WITHIN, TRICKLES, STOPS, CLOSES}) {
            SCOPED_TRACE(testing::Message() << (side == SIDE_CLIENT ? "client" : "server") << " "
                                            << pace);
            TearDown();
            SetUp();
            add_server();
            const std::string& text = side == SIDE_CLIENT ? request : response;
            const std::string first_line = text.substr(0, text.find('\n') + 1);
            int peer = side == SIDE_CLIENT ? client_peer : server_peer;
            // Sixteen pieces: 30 ms apart (half a second in all), or 250 ms
            // apart (four seconds, twice the time-out, each piece well
            // within it). The others send the first line and then stop, or
            // close.
            std::thread writer([&, peer] {
                if (pace == STOPS || pace == CLOSES) {
                    send_all(peer, first_line);
                    if (pace == CLOSES)
                        shutdown(peer, SHUT_WR);
                    return;
                }
                size_t piece = text.size() / 16 + 1;
                for (size_t at = 0; at < text.size(); at += piece) {
                    send_all(peer, text.substr(at, piece));
                    usleep(pace == WITHIN ? 30000 : 250000);
                }
            });
            bool timed_out = pace != STOPS && pace != TRICKLES;
            int refusal = -1;
            auto start = std::chrono::steady_clock::now();
            char* read = header_get(&connection, side, timeout, &refusal, 0, &timed_out);
            double took = seconds_since(start);
            std::string got = read == nullptr ? "<null>" : read;
            free(read);
            writer.join();
            EXPECT_EQ(refusal, 0);
            EXPECT_EQ(got, pace == WITHIN ? text : first_line);
            EXPECT_EQ(timed_out, pace == STOPS || pace == TRICKLES);
            if (timed_out) {
                EXPECT_GE(took, timeout - 0.1);
            }
        }
    }
}

// Blank lines before a block are skipped, however many: a client pouring
// out megabytes of them, and then its request, has the request read in a
// time in proportion to what it sent (the blank lines leave the buffer a
// read's worth at a time, not one by one with the rest moved each time).
TEST_F(HeaderReaderTest, BlankLinesPouredOutBeforeTheBlockAreSkippedInOnePass)
{
    const std::string request = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";
    // Reads of the daemon's size, which takes its block size from the
    // socket buffers.
    unsigned kept_blocksize = BLOCKSIZE;
    BLOCKSIZE = 65536;
    std::thread writer([this] {
        const std::string blank(1 << 20, '\n');
        std::string crlf;
        while (crlf.size() < (1u << 20))
            crlf += "\r\n";
        for (int i = 0; i < 16; i++)
            send_all(client_peer, i % 2 == 0 ? crlf : blank);
        send_all(client_peer, "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    });
    double before = thread_cpu_seconds();
    std::string got = get(SIDE_CLIENT, 60);
    double worked = thread_cpu_seconds() - before;
    writer.join();
    BLOCKSIZE = kept_blocksize;
    EXPECT_EQ(got, request);
    // A few hundredths of a second of the reader's own work, however slow
    // the machine; line by line it was seconds of moving the buffer.
    EXPECT_LT(worked, 1.0);
}

// A line holding a bare CR ends the block at once, on either side: the
// block cannot be taken whatever follows, and a peer that ended its block
// with "\r\r\n" waits for the answer. What is returned is whole up to that
// line, and the parsers refuse it; what came after stays unread.
TEST_F(HeaderReaderTest, ALineHoldingABareCrEndsTheBlockAtOnce)
{
    const struct {
        const char* why;
        std::string before; // lines before the one with the bare CR
        std::string line;
        std::string after; // what follows, the block's end not among it
    } cases[] = {
        {"just before the end", "Host: h\r\n", "\r\r\n", ""},
        {"just before the end, a request after it", "Host: h\r\n", "\r\r\n",
         "GET /next HTTP/1.1\r\n"},
        {"in a value", "Host: h\r\n", "X-A: a\rb\r\n", "X-B: c\r\n"},
        {"at the end of the start line", "", "\r\r\n", ""},
    };
    const int timeout = 5;
    for (int side : {SIDE_CLIENT, SIDE_SERVER}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << (side == SIDE_CLIENT ? "client " : "server ")
                                            << c.why);
            TearDown();
            SetUp();
            add_server();
            std::string start = side == SIDE_CLIENT ? "GET / HTTP/1.1" : "HTTP/1.1 200 OK";
            // The start line's own CR LF, or the bare CR in its place.
            std::string block = c.before.empty() ? start + c.line : start + "\r\n" + c.before + c.line;
            send_all(side == SIDE_CLIENT ? client_peer : server_peer, block + c.after);
            bool timed_out = true;
            int refusal = -1;
            auto begin = std::chrono::steady_clock::now();
            char* read = header_get(&connection, side, timeout, &refusal, 0, &timed_out);
            EXPECT_LT(seconds_since(begin), timeout / 2.0);
            ASSERT_NE(read, nullptr);
            EXPECT_EQ(std::string(read), block + "\r\n");
            EXPECT_TRUE(header_block_whole(read));
            EXPECT_FALSE(timed_out);
            EXPECT_EQ(refusal, 0);
            Socket* socket = side == SIDE_CLIENT ? connection.client : connection.server;
            EXPECT_EQ(std::string(socket->read_buffer, socket->read_pending), c.after);
            if (side == SIDE_CLIENT) {
                int status = 0;
                EXPECT_EQ(http_header_parse_request(read, &status), nullptr);
                EXPECT_EQ(status, 400);
            } else {
                EXPECT_EQ(http_header_parse_response(read), nullptr);
            }
            free(read);
        }
    }
}

// The wait for a block's first byte is the idle wait (a persistent
// connection's keep-alive time-out) and is not charged to the block: a
// request that comes whole long after the time-out is read, blank lines
// before it included; the block's own time-out counts from its first
// byte, not from the call nor from the end of the idle wait; blank lines
// alone do not start a block, and the idle wait ends them.
TEST_F(HeaderReaderTest, TheIdleWaitIsNotChargedToTheBlock)
{
    const std::string request = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";
    const int timeout = 1;
    const int idle = 4;
    struct Case {
        const char* why;
        std::vector<std::pair<int, std::string>> sent; // (ms after the start, bytes)
        std::string expected;
        bool timed_out;
        double least, most; // seconds the reading takes
    };
    const Case cases[] = {
        {"whole after twice the time-out", {{2000, request}}, request, false, 1.9, 3.9},
        {"blank lines, then whole after twice the time-out",
         {{0, "\r\n"}, {1000, "\r\n"}, {2000, request}}, request, false, 1.9, 3.9},
        {"begins after the time-out, then stops",
         {{1500, "GET / HTTP/1.1\r\nHo"}}, "GET / HTTP/1.1\r\n", true, 2.4, 3.8},
        {"blank lines without end",
         {{0, "\r\n"}, {1000, "\r\n"}, {2000, "\r\n"}, {3000, "\r\n"}, {4500, "\r\n"},
          {5500, "\r\n"}},
         "<null>", true, 3.9, 5.4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        TearDown();
        SetUp();
        auto start = std::chrono::steady_clock::now();
        std::thread writer([&, peer = client_peer] {
            for (const auto& [at, bytes] : c.sent) {
                std::this_thread::sleep_until(start + std::chrono::milliseconds(at));
                send_all(peer, bytes);
            }
        });
        bool timed_out = !c.timed_out;
        char* read = header_get(&connection, SIDE_CLIENT, timeout, nullptr, 0, &timed_out, idle);
        double took = seconds_since(start);
        std::string got = read == nullptr ? "<null>" : read;
        free(read);
        writer.join();
        EXPECT_EQ(got, c.expected);
        EXPECT_EQ(timed_out, c.timed_out);
        EXPECT_GE(took, c.least);
        EXPECT_LT(took, c.most);
    }
}

// The limit in force for one test; the default again afterwards.
class BlockLimit {
public:
    explicit BlockLimit(size_t limit) { header_block_max_set(limit); }
    ~BlockLimit() { header_block_max_set(HEADER_BLOCK_MAX); }
};

// A header block of exactly `size` characters (start line, lines and their
// CRLFs, without the empty line): its lines one long line, or lines of 100
// characters and a last one making up the rest.
static std::string block_of(size_t size, bool one_line, const char* start = "GET / HTTP/1.1\r\n")
{
    std::string block = start;
    if (!one_line)
        while (block.size() + 200 <= size)
            block += "X-Fill: " + std::string(90, 'f') + "\r\n";
    block += "Cookie: " + std::string(size - block.size() - 10, 'c') + "\r\n";
    return block;
}

// Every limit the setting may take, the default included: a block exactly
// at it is read whole, one character more is refused (414 when the first
// line alone is over, else 431), never cut; whether it comes at once or in
// pieces, as one line or many.
TEST_F(HeaderReaderTest, BlocksUpToTheLimitInForceAreReadWholeAndBeyondItRefused)
{
    // The writer meets a refused block's closed end.
    signal(SIGPIPE, SIG_IGN);
    for (size_t limit : {(size_t)HEADER_BLOCK_MAX_LEAST, (size_t)HEADER_BLOCK_MAX,
                         (size_t)HEADER_BLOCK_MAX_MOST}) {
        BlockLimit in_force(limit);
        for (bool one_line : {true, false}) {
            for (size_t piece : {(size_t)0, (size_t)7000}) {
                struct Case {
                    const char* name;
                    std::string text;
                    int refusal; // -1: read whole
                } cases[] = {
                    {"at the limit", block_of(limit, one_line) + "\r\n", -1},
                    {"one over", block_of(limit + 1, one_line) + "\r\n", 431},
                    {"first line one over",
                     "GET /" + std::string(limit + 1 - 16, 'a') + " HTTP/1.1\r\n\r\n", 414},
                    // An endless line is refused without waiting for its end.
                    {"endless line", block_of(limit + 5000, one_line).substr(0, limit + 4998),
                     431},
                };
                for (const Case& c : cases) {
                    SCOPED_TRACE(testing::Message() << limit << " " << c.name
                                                    << (one_line ? " one line" : " many lines")
                                                    << " pieces " << piece);
                    if (c.refusal == 414) {
                        ASSERT_EQ(c.text.size(), limit + 1 + 2);
                    }
                    TearDown();
                    SetUp();
                    std::thread writer([&] {
                        size_t step = piece == 0 ? c.text.size() : piece;
                        for (size_t at = 0; at < c.text.size(); at += step) {
                            std::string part = c.text.substr(at, step);
                            if (write_all(client_peer, part) != (ssize_t)part.size())
                                return; // refused and closed
                            if (piece != 0)
                                usleep(1000);
                        }
                    });
                    int refusal = -2;
                    std::string read = get(SIDE_CLIENT, 20, &refusal);
                    if (c.refusal == -1) {
                        EXPECT_EQ(read.size(), c.text.size());
                        EXPECT_TRUE(read == c.text);
                        EXPECT_EQ(refusal, 0);
                    } else {
                        EXPECT_EQ(read, "<null>");
                        EXPECT_EQ(refusal, c.refusal);
                        // The refused block stays unread from its first
                        // line on, for the caller to name what it asked.
                        Socket* unread = connection.client;
                        ASSERT_GT(unread->read_pending, limit);
                        EXPECT_TRUE(std::string(unread->read_buffer, unread->read_pending) ==
                                    c.text.substr(0, unread->read_pending));
                    }
                    shutdown(client_peer, SHUT_RDWR);
                    writer.join();
                }
            }
        }
    }
}

// A client's header takes the read buffer's memory only while it comes: a
// large header, of one line or many, is handed back with its buffer once
// it is taken and nothing follows it; a small one leaves the buffer for the
// next request.
TEST_F(HeaderReaderTest, TheReadBufferOfALargeHeaderIsHandedBack)
{
    struct Case {
        std::string text;
        bool released;
    } cases[] = {
        {block_of(60000, true) + "\r\n", true},
        {block_of(60000, false) + "\r\n", true},
        {"GET / HTTP/1.1\r\nHost: h\r\n\r\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.size());
        TearDown();
        SetUp();
        std::thread writer([&] { send_all(client_peer, c.text); });
        EXPECT_EQ(get(SIDE_CLIENT, 10).size(), c.text.size());
        writer.join();
        EXPECT_EQ(connection.client->read_pending, 0u);
        EXPECT_EQ(connection.client->read_capacity == 0, c.released);
    }
    // Bytes after a large header (a body) stay where they are.
    TearDown();
    SetUp();
    std::string text = block_of(60000, true) + "\r\nbody";
    std::thread writer([&] { send_all(client_peer, text); });
    EXPECT_EQ(get(SIDE_CLIENT, 10).size(), text.size() - 4);
    writer.join();
    EXPECT_EQ(std::string(connection.client->read_buffer, connection.client->read_pending), "body");
}

// A header the proxy sent out and a service returns grown (ICAP): its own
// bound, twice the one in force for a peer's header; the reader's area
// grows with it, and the peer's bound holds again for the next header.
TEST_F(HeaderReaderTest, ReturnedHeaderHasABoundOfItsOwn)
{
    for (size_t limit : {(size_t)HEADER_BLOCK_MAX_LEAST, (size_t)HEADER_BLOCK_MAX}) {
        BlockLimit in_force(limit);
        EXPECT_EQ(header_returned_block_max(), 2 * limit);
        std::string grown = "HTTP/1.1 200 OK\r\nX-A: " + std::string(limit - 30, 'a') +
                            "\r\nX-Scanned: by the service\r\n\r\n";
        ASSERT_GT(grown.size(), limit);
        for (size_t block_max : {header_returned_block_max(), (size_t)0}) {
            SCOPED_TRACE(testing::Message() << limit << " " << block_max);
            TearDown();
            SetUp();
            std::thread writer([&] { send_all(client_peer, grown); });
            int refusal = -1;
            bool taken = block_max != 0;
            EXPECT_EQ(get(SIDE_CLIENT, 10, &refusal, block_max), taken ? grown : "<null>");
            EXPECT_EQ(refusal, taken ? 0 : 431);
            shutdown(client_peer, SHUT_RDWR);
            writer.join();
        }
    }
}

TEST_F(HeaderReaderTest, DataFromTheClientWhileReadingTheServerIsBuffered)
{
    add_server();
    send_all(client_peer, "GET /next HTTP/1.1\r\n");
    std::thread writer([this] {
        usleep(50000);
        send_all(server_peer, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    });
    EXPECT_EQ(get(SIDE_SERVER, 10), "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    writer.join();
    EXPECT_EQ(std::string(connection.client->read_buffer, connection.client->read_pending),
              "GET /next HTTP/1.1\r\n");
}

TEST_F(HeaderReaderTest, ClientGoneStopsTheServerRead)
{
    add_server();
    close(client_peer);
    client_peer = -1;
    EXPECT_EQ(get(SIDE_SERVER, 10), "<null>");
}

TEST_F(HeaderReaderTest, ServerGoneWhileReadingTheClientDropsTheServer)
{
    add_server();
    close(server_peer);
    server_peer = -1;
    std::thread writer([this] {
        usleep(50000);
        send_all(client_peer, "GET / HTTP/1.1\r\n\r\n");
    });
    EXPECT_EQ(get(SIDE_CLIENT, 10), "GET / HTTP/1.1\r\n\r\n");
    writer.join();
    EXPECT_EQ(connection.server, nullptr);
}

TEST_F(HeaderReaderTest, SendWritesTheHeaderUnlessTheClientIsGone)
{
    connection.request = http_header_parse_request("GET http://h/ HTTP/1.1\r\n\r\n");
    HeaderPtr response = parse_response("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    connection.client_keepalive = 1;
    header_send(response.get(), &connection, SIDE_CLIENT, HEADER_SEND_RESPONSE);
    EXPECT_EQ(read_available(client_peer),
              "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nProxy-Connection: keep-alive\r\n\r\n");

    connection.flags |= CONN_NO_CLIENT;
    header_send(response.get(), &connection, SIDE_CLIENT, HEADER_SEND_RESPONSE);
    EXPECT_EQ(read_available(client_peer), "");
}

// An interim answer carries its own lines and nothing the proxy adds to a
// final one; none reaches a client that is gone.
TEST_F(HeaderReaderTest, InterimAnswersGoWithTheirLinesOnly)
{
    connection.request = http_header_parse_request("GET http://h/ HTTP/1.1\r\n\r\n");
    connection.client_keepalive = 1;
    HeaderPtr hints = parse_response("HTTP/1.1 103 Hints\r\nLink: </s.css>; rel=preload\r\n"
                                     "Link: </a.js>; rel=preload\r\nX-Other: 1\r\n\r\n");
    header_send_interim(hints.get(), &connection);
    EXPECT_EQ(read_available(client_peer),
              "HTTP/1.1 103 Early Hints\r\nLink: </s.css>; rel=preload\r\n"
              "Link: </a.js>; rel=preload\r\nX-Other: 1\r\n\r\n");
    HeaderPtr processing = parse_response("HTTP/1.1 102 Processing\r\n\r\n");
    header_send_interim(processing.get(), &connection);
    EXPECT_EQ(read_available(client_peer), "HTTP/1.1 102 Processing\r\n\r\n");

    connection.flags |= CONN_NO_CLIENT;
    header_send_interim(hints.get(), &connection);
    EXPECT_EQ(read_available(client_peer), "");
}

// A response whose body is in hand: the header waits in the client socket
// and leaves in one send with the body; without a body (an empty one, or a
// HEAD request) it goes at once.
TEST_F(HeaderReaderTest, AHeaderBeforeItsBodyInHandLeavesWithIt)
{
    connection.request = http_header_parse_request("GET http://h/ HTTP/1.1\r\n\r\n");
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n"
                             "Proxy-Connection: keep-alive\r\n\r\n";
    struct Case {
        const char* name;
        bool head_request;
        const char* body;
        bool held;
    } cases[] = {
        {"body", false, "page", true},
        {"empty body", false, "", false},
        {"HEAD", true, "page", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HeaderPtr response = parse_response("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n");
        connection.client_keepalive = 1;
        connection.flags = c.head_request ? CONN_HEAD : 0;
        Filebuf body;
        body.Add(c.body, (unsigned)strlen(c.body));
        header_send_before_body(response.get(), &connection, body.size);
        EXPECT_EQ(read_available(client_peer), c.held ? "" : head);
        EXPECT_EQ(connection.client->write_pending, c.held ? head.size() : 0u);
        if (!c.head_request && body.size > 0)
            net_filebuf_send(&body, &connection, SIDE_CLIENT);
        EXPECT_EQ(connection.client->write_pending, 0u);
        EXPECT_EQ(read_available(client_peer), c.held ? head + c.body : "");
    }
}

// This proxy's Via entry names the protocol the message came in first, in
// requests and answers alike, after the entries the message brought; an
// answer carries the whole list to the client.
TEST_F(HeaderReaderTest, ViaEntriesNameTheReceivedProtocolBothWays)
{
    connection.interface_ip = strdup("10.0.0.1");
    connection.port = 3128;
    connection.variables["VERSION"] = "9.9";
    const std::string entry = "10.0.0.1:3128 (Kestrivan 9.9)";
    const struct {
        const char* start_line;
        const char* via; // the lines it came with
        std::string expected;
    } requests[] = {
        {"GET http://h/ HTTP/1.1", "", "1.1 " + entry},
        {"GET http://h/ HTTP/1.0", "", "1.0 " + entry},
        {"GET http://h/ http/1.0", "", "1.0 " + entry},
        {"GET http://h/ HTTP/1.2", "", "1.1 " + entry},
        {"GET http://h/", "", "1.0 " + entry},
        {"GET http://h/ HTTP/1.1", "Via: 1.0 fred\r\nVia: 1.1 p (x)\r\n",
         "1.0 fred, 1.1 p (x), 1.1 " + entry},
    }, responses[] = {
        {"HTTP/1.1 200 OK", "", "1.1 " + entry},
        {"HTTP/1.0 200 OK", "", "1.0 " + entry},
        {"HTTP/1.1 103 Early Hints", "Via: 1.1 origin-cache\r\n",
         "1.1 origin-cache, 1.1 " + entry},
        {"HTTP/1.0 304 Not Modified", "Via: 1.1 a, 1.0 b\r\n", "1.1 a, 1.0 b, 1.0 " + entry},
    };
    header_send_context_t context;
    for (const auto& c : requests) {
        SCOPED_TRACE(c.start_line);
        http_header_free(connection.request);
        connection.request = http_header_parse_request(
            (std::string(c.start_line) + "\r\n" + c.via + "\r\n").c_str());
        ASSERT_NE(connection.request, nullptr);
        via_header_update(&connection);
        EXPECT_EQ(connection.request->via, c.expected);
        for (int mode : {HEADER_SEND_ORIGIN, HEADER_SEND_PARENT})
            EXPECT_EQ(occurrences(serialise(connection.request, context, mode),
                                  "\r\nVia: " + c.expected + "\r\n"), 1u);
    }
    for (const auto& c : responses) {
        SCOPED_TRACE(c.start_line);
        HeaderPtr response =
            parse_response(std::string(c.start_line) + "\r\n" + c.via + "\r\n");
        via_response_update(&connection, response.get());
        EXPECT_EQ(response->via, c.expected);
        EXPECT_EQ(occurrences(serialise(response.get(), context, HEADER_SEND_RESPONSE),
                              "\r\nVia: " + c.expected + "\r\n"), 1u);
    }
    // An interim answer goes with its Via too.
    HeaderPtr hints = parse_response("HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n");
    via_response_update(&connection, hints.get());
    header_send_interim(hints.get(), &connection);
    EXPECT_EQ(read_available(client_peer),
              "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\nVia: 1.1 " + entry + "\r\n\r\n");
}

TEST_F(HeaderReaderTest, XCacheGrowsAsAList)
{
    connection.response = http_header_parse_response("HTTP/1.1 200 OK\r\nX-Cache: HIT from up\r\n\r\n");
    connection.variables["VERSION"] = "9.9";
    xcache_header_update(&connection, 1);
    EXPECT_STREQ(connection.response->x_cache, "HIT from up, MISS from Kestrivan 9.9");
    free(connection.response->x_cache);
    connection.response->x_cache = nullptr;
    xcache_header_update(&connection, 0);
    EXPECT_STREQ(connection.response->x_cache, "HIT from Kestrivan 9.9");
}

TEST_F(HeaderReaderTest, HeaderVariablesUseLowerCaseNamesAndTheLastValue)
{
    HeaderPtr response = parse_response("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n"
                                        "X-Twice: one\r\nx-twice: two\r\n\r\n");
    header_variables(&connection, "SERVER", response->lines);
    EXPECT_EQ(connection.variables["SERVER[content-type]"], "text/html");
    EXPECT_EQ(connection.variables["SERVER[x-twice]"], "two");
    EXPECT_EQ(connection.variables.size(), 2u);
}

} // namespace
