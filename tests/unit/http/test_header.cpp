// HEADER parsing: request lines and targets, header lines and their fields,
// framing rules against request smuggling, limits, and responses.
#include <gtest/gtest.h>

#include <strings.h>

#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/header.h"
#include "support/log_test_support.h"

namespace {

std::string show(const char* text)
{
    return text == nullptr ? "<null>" : text;
}

struct HeaderDeleter {
    void operator()(HEADER* header) const { http_header_free(header); }
};
using HeaderPtr = std::unique_ptr<HEADER, HeaderDeleter>;

HeaderPtr request(const std::string& text, int* refusal = nullptr)
{
    return HeaderPtr(http_header_parse_request(text.c_str(), refusal));
}

HeaderPtr response(const std::string& text)
{
    return HeaderPtr(http_header_parse_response(text.c_str()));
}

// ---- Request line and target -----------------------------------------------

struct TargetCase {
    const char* line;
    int type;
    int version;
    const char* scheme;
    const char* host;
    int port;
    const char* path;
    const char* url;
    const char* user = nullptr;
    const char* password = nullptr;
    bool default_port = false;
};

// Method names are case-sensitive: "connect" is a method of its own, whose
// target "h:443" reads as a URI of the scheme "h", never a tunnel's.
TEST(RequestParse, OnlyCONNECTInCapitalsAsksForATunnel)
{
    for (const char* line : {"connect h:443 HTTP/1.1", "Connect h:443 HTTP/1.1"}) {
        SCOPED_TRACE(line);
        HeaderPtr header = request(std::string(line) + "\r\n\r\n");
        if (header == nullptr)
            continue;
        EXPECT_NE(header->type, REQUEST_CONNECT);
        EXPECT_NE(show(header->scheme), "connect");
    }
}

TEST(RequestParse, TargetsGiveTheirFields)
{
    const TargetCase cases[] = {
        {"GET http://joe%40home:p%3Aw@WWW.Example.COM:8080/p?q HTTP/1.1", REQUEST_PROXY,
         HTTP_VERSION_11, "http", "www.example.com", 8080, "/p?q",
         "http://www.example.com:8080/p?q", "joe@home", "p:w"},
        {"GET http://Host/ HTTP/1.0", REQUEST_PROXY, HTTP_VERSION_10, "http", "host", 80, "/",
         "http://host:80/", nullptr, nullptr, true},
        {"CONNECT secure.example:443 HTTP/1.1", REQUEST_CONNECT, HTTP_VERSION_11, "connect",
         "secure.example", 443, "/", "connect://secure.example:443/"},
        {"CONNECT secure.example HTTP/1.1", REQUEST_CONNECT, HTTP_VERSION_11, "connect",
         "secure.example", 443, "/", "connect://secure.example:443/", nullptr, nullptr, true},
        {"GET /index.html HTTP/1.0", REQUEST_TRANSPARENT, HTTP_VERSION_10, "http", nullptr, 80,
         "/index.html", nullptr},
        // Host and port come from the authority only.
        {"GET http://h/wiki/A:B HTTP/1.1", REQUEST_PROXY, HTTP_VERSION_11, "http", "h", 80,
         "/wiki/A:B", "http://h:80/wiki/A:B", nullptr, nullptr, true},
        {"GET http://h/x@y HTTP/1.1", REQUEST_PROXY, HTTP_VERSION_11, "http", "h", 80, "/x@y",
         "http://h:80/x@y", nullptr, nullptr, true},
        // A user part without a password; '+' is an ordinary character there.
        {"GET http://joe@h/ HTTP/1.1", REQUEST_PROXY, HTTP_VERSION_11, "http", "h", 80, "/",
         "http://h:80/", "joe", "", true},
        {"GET http://a+b:c+d@h/ HTTP/1.1", REQUEST_PROXY, HTTP_VERSION_11, "http", "h", 80, "/",
         "http://h:80/", "a+b", "c+d", true},
        {"GET http://h:/x HTTP/1.1", REQUEST_PROXY, HTTP_VERSION_11, "http", "h", 80, "/x",
         "http://h:80/x", nullptr, nullptr, true},
        {"GET ftp://h/pub HTTP/1.1", REQUEST_PROXY, HTTP_VERSION_11, "ftp", "h", 21, "/pub",
         "ftp://h:21/pub", nullptr, nullptr, true},
        // Bytes that cannot be sent are encoded, never dropped.
        {"GET http://h/caf\xc3\xa9?%zz HTTP/1.1", REQUEST_PROXY, HTTP_VERSION_11, "http", "h", 80,
         "/caf%C3%A9?%zz", "http://h:80/caf%C3%A9?%zz", nullptr, nullptr, true},
        {"get \t http://h/   HTTP/1.1", REQUEST_PROXY, HTTP_VERSION_11, "http", "h", 80, "/",
         "http://h:80/", nullptr, nullptr, true},
        {"GET http://h/ HTTP/1.0", REQUEST_PROXY, HTTP_VERSION_10, "http", "h", 80, "/",
         "http://h:80/", nullptr, nullptr, true},
        {"GET http://h/", REQUEST_PROXY, HTTP_VERSION_10, "http", "h", 80, "/", "http://h:80/",
         nullptr, nullptr, true},
    };
    for (const TargetCase& c : cases) {
        SCOPED_TRACE(c.line);
        HeaderPtr header = request(std::string(c.line) + "\r\nAccept: */*\r\n\r\n");
        ASSERT_NE(header, nullptr);
        EXPECT_EQ(header->type, c.type);
        EXPECT_EQ(header->version, c.version);
        EXPECT_EQ(show(header->scheme), c.scheme);
        EXPECT_EQ(show(header->host), show(c.host));
        EXPECT_EQ(header->port, c.port);
        EXPECT_EQ(show(header->path), c.path);
        EXPECT_EQ(show(header->url), show(c.url));
        EXPECT_EQ(show(header->user), show(c.user));
        EXPECT_EQ(show(header->password), show(c.password));
        EXPECT_EQ((header->flags & HEADER_DEFAULT_PORT) != 0, c.default_port);
        EXPECT_EQ(show(header->method), std::string(c.line).substr(0, std::string(c.line).find_first_of(" \t")));
        ASSERT_EQ(header->lines.size(), 1u);
        EXPECT_EQ(show(header->raw), std::string(c.line) + "\r\nAccept: */*\r\n\r\n");
    }
}

// An absolute URL without path asks the server as a whole only for
// OPTIONS; every other method, and a URL with "/" or a query, asks for a
// resource.
TEST(RequestParse, OptionsWithoutPathAsksTheWholeServer)
{
    struct Case {
        const char* line;
        bool empty_path;
        bool whole_server;
    } cases[] = {
        {"OPTIONS http://h:8080 HTTP/1.1", true, true},
        {"OPTIONS http://h HTTP/1.1", true, true},
        {"OPTIONS http://u:p@h:81 HTTP/1.1", true, true},
        {"OPTIONS http://h:8080/ HTTP/1.1", false, false},
        {"OPTIONS http://h?x HTTP/1.1", false, false},
        {"GET http://h:8080 HTTP/1.1", true, false},
        {"options http://h:8080 HTTP/1.1", true, false}, // methods are case-sensitive
        {"OPTIONS /x HTTP/1.1", false, false},
        // The asterisk form, in origin form: the server of the Host header.
        {"OPTIONS * HTTP/1.1", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        HeaderPtr header = request(std::string(c.line) + "\r\nHost: h\r\n\r\n");
        ASSERT_NE(header, nullptr);
        EXPECT_EQ((header->flags & HEADER_EMPTY_PATH) != 0, c.empty_path);
        EXPECT_EQ(header_asks_whole_server(header.get()), c.whole_server);
        if (c.empty_path) {
            EXPECT_EQ(show(header->path), "/");
        }
    }
    // "*" is a target of OPTIONS alone (methods compared with case).
    for (const char* line : {"GET * HTTP/1.1", "options * HTTP/1.1", "OPTIONS ** HTTP/1.1"}) {
        SCOPED_TRACE(line);
        int refusal = 0;
        EXPECT_EQ(request(std::string(line) + "\r\nHost: h\r\n\r\n", &refusal), nullptr);
        EXPECT_EQ(refusal, 400);
    }
}

TEST(RequestParse, RawEndsAfterTheEmptyLine)
{
    HeaderPtr header = request("GET / HTTP/1.1\r\nHost: h\r\n\r\nbody bytes");
    ASSERT_NE(header, nullptr);
    EXPECT_EQ(show(header->raw), "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(show(header->host_header), "h");
}

struct RefusalCase {
    std::string text;
    int status;
};

std::vector<RefusalCase> refusal_cases()
{
    const std::string end = " HTTP/1.1\r\n";
    const std::string get = "GET http://h/";
    return {
        {"", 400},
        {"GET\r\n\r\n", 400},
        {"GET / HTTP/1.1 extra\r\n\r\n", 400},
        {"GET /a b HTTP/1.1\r\n\r\n", 400}, // never cut to "/a"
        {std::string(24, 'M') + " / HTTP/1.1\r\n\r\n", 400},
        {"GE(T / HTTP/1.1\r\n\r\n", 400},
        {"GET / HTTP/1.1111\r\n\r\n", 400},
        // Request targets over the limit are refused, never cut.
        {"GET /" + std::string(HEADER_TARGET_MAX, 'a') + end + "\r\n", 414},
        {"GET foo HTTP/1.1\r\n\r\n", 400},
        {"GET h/x:y HTTP/1.1\r\n\r\n", 400},
        {"GET http: HTTP/1.1\r\n\r\n", 400},
        {"GET http:/// HTTP/1.1\r\n\r\n", 400},
        // Hosts: no blanks, controls or specials, decoded or not.
        {"GET http://ex%20ample/ HTTP/1.1\r\n\r\n", 400},
        {"GET http://ex%2Fample/ HTTP/1.1\r\n\r\n", 400},
        {"GET http://h%00x/ HTTP/1.1\r\n\r\n", 400},
        {"GET http://h%0d%0aX:1/ HTTP/1.1\r\n\r\n", 400},
        {"GET http://h\x01/ HTTP/1.1\r\n\r\n", 400},
        {"GET http://caf\xc3\xa9.example/ HTTP/1.1\r\n\r\n", 400},
        {"CONNECT h%2f:443 HTTP/1.1\r\n\r\n", 400},
        // Ports 1 to 65535 only.
        {"GET http://h:0/ HTTP/1.1\r\n\r\n", 400},
        {"GET http://h:65536/ HTTP/1.1\r\n\r\n", 400},
        {"GET http://h:8x/ HTTP/1.1\r\n\r\n", 400},
        {"CONNECT h:-443 HTTP/1.1\r\n\r\n", 400},
        // Credentials: at most 128 characters, never a zero byte.
        {"GET http://" + std::string(129, 'u') + ":p@h/ HTTP/1.1\r\n\r\n", 400},
        {"GET http://u:" + std::string(129, 'p') + "@h/ HTTP/1.1\r\n\r\n", 400},
        {"GET http://u%00x:p@h/ HTTP/1.1\r\n\r\n", 400},
        // Header lines.
        // A line may be as long as the largest header block holds, no
        // longer.
        {get + end + "X-A: " + std::string(HEADER_LINE_MAX - 4, 'v') + "\r\n\r\n", 431},
        {get + end + "Cookie: " + std::string(HEADER_LINE_MAX - 7, 'c') + "\r\n\r\n", 431},
        // Credentials are one value: two lines of them are refused.
        {get + end + "Proxy-Authorization: Basic YTpi\r\nProxy-Authorization: Basic YTpj\r\n\r\n",
         400},
        {get + end + "Proxy-Authorization: Basic YTpi\r\nX-A: 1\r\nproxy-authorization: x\r\n\r\n",
         400},
        {get + end + "Content-Length : 5\r\n\r\n", 400},
        {get + end + "Transfer-Encoding\t: chunked\r\n\r\n", 400},
        {get + end + "X-A: one\r\n two\r\n\r\n", 400},
        {get + end + "X A: v\r\n\r\n", 400},
        {get + end + "Host: a\r\nHost: b\r\n\r\n", 400},
        {get + end + "Host: a b\r\n\r\n", 400},
        {get + end + "Host: h:0\r\n\r\n", 400},
        {get + end + "Host: u@h\r\n\r\n", 400},
        {get + end + "Host: h/x\r\n\r\n", 400},
        // Framing: never a guess.
        {get + end + "Content-Length: abc\r\n\r\n", 400},
        {get + end + "Content-Length: -5\r\n\r\n", 400},
        {get + end + "Content-Length: +5\r\n\r\n", 400},
        {get + end + "Content-Length: 5\r\nContent-Length: 6\r\n\r\n", 400},
        {get + end + "Content-Length: 5, 6\r\n\r\n", 400},
        {get + end + "Content-Length: 99999999999999999999999\r\n\r\n", 400},
        {get + end + "Content-Length: \r\n\r\n", 400},
        {get + end + "Transfer-Encoding: gzip\r\n\r\n", 400},
        {get + end + "Transfer-Encoding: chunked, gzip\r\n\r\n", 400},
        {get + end + "Transfer-Encoding: chunked, chunked\r\n\r\n", 400},
        {get + end + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
        {get + end + "Transfer-Encoding: \r\n\r\n", 400},
        {get + end + "Transfer-Encoding: gzip, chunked\r\n\r\n", 501},
        {get + " HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
        // Lines the next party would read some other way: never dropped or
        // mended and sent on.
        {get + end + "NoColon\r\n\r\n", 400},
        {get + end + "A: 1\r\nNo colon at all\r\n\r\n", 400},
        {get + end + ": v\r\n\r\n", 400},
        {get + end + "Bad(Name): v\r\n\r\n", 400},
        {get + end + "X\x01Y: v\r\n\r\n", 400},
        {get + end + "X-A: a\x01b\r\n\r\n", 400},
        {get + end + "X-A: \x1b[31m\r\n\r\n", 400},
        {get + end + "X-A: a\x7f\r\n\r\n", 400},
        {get + end + "X-A: a\rB: b\r\n\r\n", 400},
        {get + end + "X-A: a\x0b\r\n\r\n", 400},
        {get + end + "X-A: a\x1f\r\n\r\n", 400},
        {get + end + "Cookie: a=1\x01\r\n\r\n", 400},
        // Version words: "HTTP/" digit "." digit; a major version other
        // than 1 cannot be spoken.
        {get + " HTTP/1\r\n\r\n", 400},
        {get + " HTTPS/1.1\r\n\r\n", 400},
        {get + " HTTP/11\r\n\r\n", 400},
        {get + " HTTP/1.x\r\n\r\n", 400},
        {get + " HTTP/1.1x\r\n\r\n", 400},
        {get + " HTTP/ 1.1\r\n\r\n", 400},
        {get + " XTTP/1.1\r\n\r\n", 400},
        {get + " HTTP/9.9\r\n\r\n", 505},
        {get + " HTTP/2.0\r\n\r\n", 505},
        {get + " HTTP/0.9\r\n\r\n", 505},
        {"CONNECT h:443 HTTP/3.0\r\n\r\n", 505},
    };
}

TEST(RequestParse, RefusalsCarryTheirStatus)
{
    for (const RefusalCase& c : refusal_cases()) {
        SCOPED_TRACE(c.text.substr(0, 120));
        int refusal = -1;
        HeaderPtr header = request(c.text, &refusal);
        EXPECT_EQ(header, nullptr);
        EXPECT_EQ(refusal, c.status);
    }
}

// Each limit of a request, exactly at it and one over: the request line's
// words in proxy and origin form, and a header line of any field. What
// passes is read whole.
TEST(RequestParse, LimitsTakeTheirLongestValueAndRefuseOneMore)
{
    const std::string site = "http://origin.example:8080";
    struct Case {
        const char* name;
        std::string method, target, line;
        int status;
    } cases[] = {
        {"proxy-form target", "GET", site + "/" + std::string(HEADER_TARGET_MAX - 27, 't'), "", 0},
        {"proxy-form target", "GET", site + "/" + std::string(HEADER_TARGET_MAX - 26, 't'), "",
         414},
        {"origin-form target", "GET", "/" + std::string(HEADER_TARGET_MAX - 1, 't'), "", 0},
        {"origin-form target", "GET", "/" + std::string(HEADER_TARGET_MAX, 't'), "", 414},
        {"CONNECT target", "CONNECT", std::string(HEADER_TARGET_MAX - 4, 'h') + ":443", "", 0},
        {"CONNECT target", "CONNECT", std::string(HEADER_TARGET_MAX - 3, 'h') + ":443", "", 414},
        {"method", std::string(HEADER_METHOD_MAX, 'M'), "/", "", 0},
        {"method", std::string(HEADER_METHOD_MAX + 1, 'M'), "/", "", 400},
        {"Cookie line", "GET", "/", "Cookie: " + std::string(HEADER_LINE_MAX - 8, 'c'), 0},
        {"Cookie line", "GET", "/", "Cookie: " + std::string(HEADER_LINE_MAX - 7, 'c'), 431},
        {"other line", "GET", "/", "X-Long: " + std::string(HEADER_LINE_MAX - 8, 'x'), 0},
        {"other line", "GET", "/", "X-Long: " + std::string(HEADER_LINE_MAX - 7, 'x'), 431},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.name << " " << c.status);
        std::string text = c.method + " " + c.target + " HTTP/1.1\r\nHost: origin.example\r\n";
        if (!c.line.empty())
            text += c.line + "\r\n";
        text += "\r\n";
        int refusal = -1;
        HeaderPtr header = request(text, &refusal);
        EXPECT_EQ(refusal, c.status);
        if (c.status != 0) {
            EXPECT_EQ(header, nullptr);
            continue;
        }
        ASSERT_NE(header, nullptr);
        EXPECT_EQ(show(header->raw), text);
        if (c.target[0] == '/') {
            EXPECT_EQ(show(header->path), c.target);
        } else if (c.method == "GET") {
            EXPECT_EQ(show(header->url), c.target);
        }
        if (!c.line.empty()) {
            EXPECT_EQ(header->lines.back().value.size(), c.line.size() - 8);
        }
    }
}

// What a request may hold and still be read alike by every party.
TEST(RequestParse, LegalLinesAndVersionsPass)
{
    struct Case {
        std::string version;
        std::string line;
        int parsed_version;
        const char* value; // of the line X-A, or null when not listed
    } cases[] = {
        {"HTTP/1.1", "X-A: tab\there", HTTP_VERSION_11, "tab\there"},
        {"HTTP/1.1", "X-A:\tleading tab", HTTP_VERSION_11, "leading tab"},
        {"HTTP/1.1", "X-A: caf\xc3\xa9 \xff\x80", HTTP_VERSION_11, "caf\xc3\xa9 \xff\x80"},
        {"http/1.1", "X-A: v", HTTP_VERSION_11, "v"},
        {"HTTP/1.0", "X-A: v", HTTP_VERSION_10, "v"},
        // A later minor version is read as the highest one spoken here.
        {"HTTP/1.2", "X-A: v", HTTP_VERSION_11, "v"},
        {"HTTP/1.9", "X-A: v", HTTP_VERSION_11, "v"},
        // An empty value is no line to act on.
        {"HTTP/1.1", "X-A:", HTTP_VERSION_11, nullptr},
    };
    for (const Case& c : cases) {
        std::string text = "GET http://h/ " + c.version + "\r\n" + c.line + "\r\n\r\n";
        SCOPED_TRACE(text);
        int refusal = -1;
        HeaderPtr header = request(text, &refusal);
        ASSERT_NE(header, nullptr);
        EXPECT_EQ(refusal, 0);
        EXPECT_EQ(header->version, c.parsed_version);
        if (c.value == nullptr) {
            EXPECT_TRUE(header->lines.empty());
        } else {
            ASSERT_EQ(header->lines.size(), 1u);
            EXPECT_EQ(header->lines.front().value, c.value);
        }
    }
    // A request line without version word is an HTTP/1.0 request.
    HeaderPtr header = request("GET http://h/\r\n\r\n");
    ASSERT_NE(header, nullptr);
    EXPECT_EQ(header->version, HTTP_VERSION_10);
}

// Every byte a request line may not hold is found at every place in the
// line, and every byte it may hold passes there.
TEST(RequestParse, ControlBytesAreFoundWhereverTheyStand)
{
    std::vector<unsigned char> forbidden = {0x7f};
    for (int c = 1; c < 0x20; c++)
        if (c != '\t' && c != '\n')
            forbidden.push_back((unsigned char)c);
    const unsigned char allowed[] = {'\t', ' ', '!', 0x1f + 1, 0x7e, 0x80, 0x9f, 0xa0, 0xff};
    for (size_t at = 0; at < 19; at++) {
        for (unsigned char byte : forbidden) {
            std::string value(19, 'v');
            value[at] = (char)byte;
            int refusal = -1;
            EXPECT_EQ(request("GET http://h/ HTTP/1.1\r\nX-Long-Name: " + value + "\r\n\r\n",
                              &refusal),
                      nullptr)
                << at << " " << (int)byte;
            EXPECT_EQ(refusal, 400);
        }
        for (unsigned char byte : allowed) {
            std::string value(19, 'v');
            value[at] = (char)byte;
            EXPECT_NE(request("GET http://h/ HTTP/1.1\r\nX-Long-Name: " + value + "\r\n\r\n"),
                      nullptr)
                << at << " " << (int)byte;
        }
    }
}

// A bare CR (one that is not the CR of a line's CR LF) is refused at every
// place of the request line and of a header line, never taken for a line
// end that cuts what follows it off: the request line's method, target,
// the blanks around them, its version word and its end, a header's name,
// its colon and its value. The CR of each CR LF is no bare CR.
TEST(RequestParse, BareCarriageReturnIsRefusedWhereverItStands)
{
    const std::string request_line = "POST http://h/p-cr HTTP/1.1";
    const std::string header_line = "X-Name: value";
    auto text = [&](const std::string& first, const std::string& line) {
        return first + "\r\nHost: h\r\n" + line + "\r\n\r\n";
    };
    int refusal = 0;
    ASSERT_NE(request(text(request_line, header_line), &refusal), nullptr);
    for (bool in_request_line : {true, false}) {
        const std::string& sound = in_request_line ? request_line : header_line;
        for (size_t at = 0; at <= sound.size(); at++) {
            std::string line = sound;
            line.insert(at, "\r");
            SCOPED_TRACE(testing::Message() << line);
            refusal = -1;
            EXPECT_EQ(request(in_request_line ? text(line, header_line) : text(request_line, line),
                              &refusal),
                      nullptr);
            EXPECT_EQ(refusal, 400);
        }
    }
    // The empty line that would end the header, a line that begins with a
    // CR, and a CR with what would be the next line after it, as a client
    // that smuggles a length or a Host past one reader would send it.
    for (const std::string& whole : std::vector<std::string>{
             request_line + "\r\nHost: h\r\n\r\r\n",
             request_line + "\r\nHost: h\r\n\rX: 1\r\n\r\n",
             request_line + "\rContent-Length: 76\r\nHost: h\r\n\r\n",
             "GET http://h/ HTTP/1.1\r\nX-A: 1\rHost: other\r\n\r\n"}) {
        SCOPED_TRACE(whole);
        refusal = -1;
        EXPECT_EQ(request(whole, &refusal), nullptr);
        EXPECT_EQ(refusal, 400);
    }
}

TEST(RequestParse, LimitsAreInclusive)
{
    int refusal = -1;
    std::string target = "/" + std::string(2046, 'a');
    HeaderPtr header = request("GET " + target + " HTTP/1.1\r\nX-A: " + std::string(16377, 'v') +
                                   "\r\n\r\n",
                               &refusal);
    ASSERT_NE(header, nullptr);
    EXPECT_EQ(refusal, 0);
    EXPECT_EQ(show(header->path), target);
    EXPECT_EQ(header->lines.front().value.size(), 16377u);
    // Cookies of several kilobytes, as sites set them, pass whole.
    for (size_t size : {4088u, 6000u, 12000u}) {
        std::string cookie = "a=" + std::string(size - 2, 'c');
        header = request("GET http://h/ HTTP/1.1\r\nCookie: " + cookie + "\r\n\r\n", &refusal);
        ASSERT_NE(header, nullptr) << size;
        EXPECT_EQ(header->lines.front().value, cookie);
    }
    // One Proxy-Authorization line is the credentials.
    header = request("GET http://h/ HTTP/1.1\r\nProxy-Authorization: Basic YTpi\r\n\r\n");
    ASSERT_NE(header, nullptr);
    EXPECT_EQ(show(header->proxy_authorization), "Basic YTpi");

    header = request(std::string(23, 'M') + " / HTTP/1.1\r\n\r\n");
    EXPECT_NE(header, nullptr);
    header = request("GET http://" + std::string(128, 'u') + ":" + std::string(128, 'p') +
                     "@h/ HTTP/1.1\r\n\r\n");
    ASSERT_NE(header, nullptr);
    EXPECT_EQ(strlen(header->user), 128u);
}

class RequestParseLog : public logtest::LogDirTest {};

TEST_F(RequestParseLog, RefusalIsLoggedAsMalformatted)
{
    EXPECT_EQ(request("GET foo HTTP/1.1\r\n\r\n"), nullptr);
    std::string log = logtest::read_file(log_path);
    EXPECT_NE(log.find("security: malformatted request header"), std::string::npos) << log;
    EXPECT_EQ(log.find("bare CR"), std::string::npos) << log;
}

TEST_F(RequestParseLog, BareCarriageReturnIsLoggedAsSuch)
{
    EXPECT_EQ(request("GET http://h/ HTTP/1.1\rX: 1\r\n\r\n"), nullptr);
    std::string log = logtest::read_file(log_path);
    EXPECT_NE(log.find("request: header holding a bare CR refused"), std::string::npos) << log;
}

// ---- Framing ------------------------------------------------------------------

TEST(RequestFraming, ChunkedWinsOverContentLengthAndClosesTheConnection)
{
    HeaderPtr header = request("POST http://h/ HTTP/1.1\r\nContent-Length: 5\r\n"
                               "Connection: keep-alive\r\nTransfer-Encoding: Chunked\r\n\r\n");
    ASSERT_NE(header, nullptr);
    EXPECT_EQ(header->chunked, 1);
    EXPECT_EQ(header->flags & HEADER_HAS_LENGTH, 0u);
    EXPECT_EQ(header->content_length, 0u);
    EXPECT_EQ(header->keep_alive, 0);
    EXPECT_EQ(header->proxy_keep_alive, 0);
}

TEST(RequestFraming, RepeatedEqualLengthsAreOneLength)
{
    for (const char* lines : {"Content-Length: 7\r\nContent-Length: 7\r\n",
                              "Content-Length: 7, 7\r\n", "content-length:7\r\n"}) {
        HeaderPtr header = request(std::string("POST http://h/ HTTP/1.1\r\n") + lines + "\r\n");
        ASSERT_NE(header, nullptr) << lines;
        EXPECT_TRUE(header->flags & HEADER_HAS_LENGTH);
        EXPECT_EQ(header->content_length, 7u);
        EXPECT_EQ(header->chunked, 0);
        EXPECT_EQ(header->keep_alive, -1);
    }
}

// The empty, blank and repeated forms of a framing field, in a request and
// in a response: each is read as the same field with the same value, and a
// form that leaves the framing in doubt is refused in both directions (400
// for a request, no response at all), never taken for a message without
// that field.
struct FramingForm {
    const char* name;
    const char* lines;
    bool framed; // read as a message framed by the expected field
    bool chunked;
    size_t length;
};

const FramingForm FRAMING_FORMS[] = {
    // Content-Length: a number, or several equal ones; anything empty in it
    // is no length.
    {"length empty", "Content-Length:\r\n", false, false, 0},
    {"length blank", "Content-Length:  \t \r\n", false, false, 0},
    {"length then empty line", "Content-Length: 5\r\nContent-Length:\r\n", false, false, 0},
    {"empty line then length", "Content-Length:\r\nContent-Length: 5\r\n", false, false, 0},
    {"length then blank line", "Content-Length: 5\r\nContent-Length: \r\n", false, false, 0},
    {"length, empty element last", "Content-Length: 5,\r\n", false, false, 0},
    {"length, empty element first", "Content-Length: ,5\r\n", false, false, 0},
    {"lengths, empty element between", "Content-Length: 5,,5\r\n", false, false, 0},
    {"lengths, blank element between", "Content-Length: 5, ,5\r\n", false, false, 0},
    {"only a comma", "Content-Length: ,\r\n", false, false, 0},
    {"equal lengths", "Content-Length: 5, 5\r\n", true, false, 5},
    {"equal lengths on two lines", "Content-Length: 5\r\nContent-Length: 5\r\n", true, false,
     5},
    // Transfer-Encoding: a list, whose empty elements count for nothing
    // (RFC 9110 5.6.1); one that names no coding at all names no chunked
    // last.
    {"coding empty", "Transfer-Encoding:\r\n", false, false, 0},
    {"coding blank", "Transfer-Encoding: \t\r\n", false, false, 0},
    {"coding only commas", "Transfer-Encoding: , ,\r\n", false, false, 0},
    {"coding empty beside a length", "Content-Length: 5\r\nTransfer-Encoding:\r\n", false,
     false, 0},
    {"chunked, empty element last", "Transfer-Encoding: chunked,\r\n", true, true, 0},
    {"chunked, empty element first", "Transfer-Encoding: , chunked\r\n", true, true, 0},
    {"chunked then an empty line", "Transfer-Encoding: chunked\r\nTransfer-Encoding:\r\n",
     true, true, 0},
    {"an empty line then chunked", "Transfer-Encoding:\r\nTransfer-Encoding: chunked\r\n",
     true, true, 0},
};

TEST(Framing, EmptyBlankAndRepeatedFormsAreReadAlikeBothWays)
{
    for (const FramingForm& form : FRAMING_FORMS) {
        for (const std::string& start : {std::string("POST http://h/ HTTP/1.1\r\n"),
                                         std::string("HTTP/1.1 200 OK\r\n")}) {
            SCOPED_TRACE(std::string(form.name) + " after " + start.substr(0, 8));
            std::string text = start + form.lines + "\r\n";
            bool is_request = start[0] == 'P';
            int refusal = -1;
            HeaderPtr header = is_request ? request(text, &refusal) : response(text);
            if (!form.framed) {
                EXPECT_EQ(header, nullptr);
                if (is_request) {
                    EXPECT_EQ(refusal, 400);
                }
                continue;
            }
            ASSERT_NE(header, nullptr);
            EXPECT_EQ(header->chunked, form.chunked ? 1 : 0);
            EXPECT_EQ((header->flags & HEADER_HAS_LENGTH) != 0, !form.chunked);
            EXPECT_EQ(header->content_length, form.length);
        }
    }
}

// Host counts its empty line too: a request holds one Host line only.
TEST(RequestFraming, AnEmptyHostLineIsAHostLine)
{
    int refusal = -1;
    EXPECT_EQ(request("GET http://h/ HTTP/1.1\r\nHost: h\r\nHost:\r\n\r\n", &refusal), nullptr);
    EXPECT_EQ(refusal, 400);
    EXPECT_EQ(request("GET http://h/ HTTP/1.1\r\nHost:\r\nHost: h\r\n\r\n", &refusal), nullptr);
    EXPECT_EQ(refusal, 400);
    // Any other field with nothing after its ':' is no line at all.
    HeaderPtr header = request("GET http://h/ HTTP/1.1\r\nX-Empty:\r\nHost: h\r\n\r\n");
    ASSERT_NE(header, nullptr);
    ASSERT_EQ(header->lines.size(), 1u);
    EXPECT_EQ(header->lines.front().name, "Host");
}

// ---- Header lines -----------------------------------------------------------

// The start lines of a request and of a response: header lines are read
// alike in both.
const std::string MESSAGE_STARTS[] = {"GET http://h/ HTTP/1.1\r\n", "HTTP/1.1 200 OK\r\n"};

HeaderPtr parsed_as(const std::string& start, const std::string& lines)
{
    std::string text = start + lines + "\r\n";
    return start[0] == 'G' ? request(text) : response(text);
}

TEST(HeaderLines, FieldsPassthroughAndOrder)
{
    HeaderPtr header = response("HTTP/1.1 200 OK\r\n"
                                "Content-Type: text/plain\r\n"
                                "Content-Type: text/html; charset=utf-8\r\n"
                                "X-Cache: HIT from a\r\n"
                                "X-Cache: MISS from b\r\n"
                                "WWW-Authenticate: Basic realm=x\r\n"
                                "Upgrade: h2c\r\n"
                                "X-Custom:   spaced value  \r\n"
                                "NoColon\r\n"
                                "Empty:\r\n"
                                "Bad(Name): v\r\n"
                                "Set-Cookie: a=1\r\n"
                                "\r\n");
    ASSERT_NE(header, nullptr);
    EXPECT_EQ(show(header->content_type), "text/html; charset=utf-8");
    EXPECT_EQ(show(header->mime_type), "text/html");
    EXPECT_EQ(show(header->x_cache), "HIT from a");
    EXPECT_EQ(show(header->www_authenticate), "Basic realm=x");
    std::vector<std::string> listed;
    for (const HTTP_HEADER& line : header->lines)
        listed.push_back(std::to_string(line.passthrough) + " " + line.name + "=" + line.value);
    EXPECT_EQ(listed, (std::vector<std::string>{
                          "0 Content-Type=text/plain",
                          "0 Content-Type=text/html; charset=utf-8",
                          "0 X-Cache=HIT from a",
                          "1 X-Cache=MISS from b",
                          "1 WWW-Authenticate=Basic realm=x",
                          "0 Upgrade=h2c",
                          "1 X-Custom=spaced value",
                          "1 Set-Cookie=a=1",
                      }));
}

TEST(HeaderLines, ConnectionOptions)
{
    // Values of one line, or of two lines (separated by "|"): the lines are
    // one list, so a close anywhere closes.
    struct Case {
        const char* value;
        int keep_alive;
    } cases[] = {
        {"Keep-Alive", 1},       {"keep-alive, Upgrade", 1}, {"upgrade", -1},
        {"close", 0},            {"keep-alive, close", 0},   {"TE, close", 0},
        {"close|keep-alive", 0}, {"keep-alive|close", 0},    {"upgrade|keep-alive", 1},
    };
    for (const Case& c : cases) {
        std::string value = c.value;
        std::string lines;
        for (size_t start = 0; start <= value.size();) {
            size_t bar = std::min(value.find('|', start), value.size());
            std::string one = value.substr(start, bar - start);
            lines += "Connection: " + one + "\r\nProxy-Connection: " + one + "\r\n";
            start = bar + 1;
        }
        for (const std::string& start : MESSAGE_STARTS) {
            HeaderPtr header = parsed_as(start, lines);
            ASSERT_NE(header, nullptr);
            EXPECT_EQ(header->keep_alive, c.keep_alive) << start << c.value;
            EXPECT_EQ(header->proxy_keep_alive, c.keep_alive) << start << c.value;
        }
    }
}

// The lines of a list-valued field are one list, in order, whether the
// message is a request or a response: the field holds every element.
TEST(HeaderLines, RepeatedListFieldsAreOneList)
{
    struct Case {
        const char* name;
        char* HEADER::*field;
        std::vector<std::string> values;
        const char* combined;
    } cases[] = {
        {"Content-Encoding", &HEADER::content_encoding, {"deflate", "identity"},
         "deflate, identity"},
        {"Content-Encoding", &HEADER::content_encoding, {"deflate", "gzip"}, "deflate, gzip"},
        {"content-encoding", &HEADER::content_encoding, {"br", "GZIP"}, "br, GZIP"},
        {"Content-Encoding", &HEADER::content_encoding, {"gzip"}, "gzip"},
        {"Cache-Control", &HEADER::cache_control, {"private", "max-age=600"},
         "private, max-age=600"},
        {"Cache-Control", &HEADER::cache_control, {"no-cache=\"a, b\"", "no-store", "x=1"},
         "no-cache=\"a, b\", no-store, x=1"},
        // Empty lines add no empty element.
        {"Cache-Control", &HEADER::cache_control, {"", "private", " "}, "private"},
        {"Accept-Encoding", &HEADER::accept_encoding, {"gzip;q=0", "br"}, "gzip;q=0, br"},
        {"Via", &HEADER::via, {"1.1 a", "1.0 b, 1.1 c"}, "1.1 a, 1.0 b, 1.1 c"},
        {"X-Forwarded-For", &HEADER::x_forwarded_for, {"10.0.0.1", "10.0.0.2"},
         "10.0.0.1, 10.0.0.2"},
    };
    for (const Case& c : cases) {
        std::string lines;
        for (const std::string& value : c.values)
            lines += std::string(c.name) + ": " + value + "\r\n";
        for (const std::string& start : MESSAGE_STARTS) {
            SCOPED_TRACE(start + lines);
            HeaderPtr header = parsed_as(start, lines);
            ASSERT_NE(header, nullptr);
            EXPECT_EQ(show(header.get()->*c.field), c.combined);
        }
    }
}

// Many repeated lines of a list field, of lengths that cross the field's
// block boundaries at every turn: every element is kept, in order, whole
// (the field's block grows ahead of its text).
TEST(HeaderLines, ManyRepeatedListLinesJoinWhole)
{
    std::string lines, combined;
    for (int n = 0; n < 3000; n++) {
        std::string value = "1.1 p" + std::string(n % 37, 'x') + std::to_string(n);
        lines += "Via: " + value + "\r\n";
        combined += (n == 0 ? "" : ", ") + value;
    }
    for (const std::string& start : MESSAGE_STARTS) {
        HeaderPtr header = parsed_as(start, lines);
        ASSERT_NE(header, nullptr);
        EXPECT_TRUE(show(header->via) == combined) << start;
    }
}

// A field of one value keeps its last line's value (only that value is
// written on, so every reader reads it); its lines stay listed.
TEST(HeaderLines, RepeatedSingleValueFieldsKeepTheLast)
{
    struct Case {
        const char* name;
        char* HEADER::*field;
    } cases[] = {
        {"Content-Type", &HEADER::content_type},  {"Location", &HEADER::location},
        {"Expires", &HEADER::expires},            {"Last-Modified", &HEADER::last_modified},
        {"Referer", &HEADER::referer},            {"User-Agent", &HEADER::user_agent},
        {"Range", &HEADER::range},                {"Authorization", &HEADER::authorization},
        {"If-Modified-Since", &HEADER::if_modified_since},
        {"Proxy-Authenticate", &HEADER::proxy_authenticate},
        {"WWW-Authenticate", &HEADER::www_authenticate},
    };
    for (const Case& c : cases) {
        std::string lines = std::string(c.name) + ": first\r\n" + c.name + ": last\r\n";
        for (const std::string& start : MESSAGE_STARTS) {
            // A request's condition given twice is none (below).
            if (c.field == &HEADER::if_modified_since && start == MESSAGE_STARTS[0])
                continue;
            SCOPED_TRACE(start + lines);
            HeaderPtr header = parsed_as(start, lines);
            ASSERT_NE(header, nullptr);
            EXPECT_EQ(show(header.get()->*c.field), "last");
            EXPECT_EQ(header->lines.size(), 2u);
        }
    }
}

// An If-Modified-Since of more than one member is to be ignored (RFC 9110
// 13.1.3): a request that repeats it holds no condition of that kind, and
// its lines go on as the client wrote them, for the origin to ignore too.
TEST(HeaderLines, RepeatedIfModifiedSinceIsNoCondition)
{
    struct Case {
        std::string lines;
        const char* field; // NULL: no condition
        int passed_on;     // If-Modified-Since lines written as they came
    } cases[] = {
        {"If-Modified-Since: Sat, 01 Jan 2000 00:00:00 GMT\r\n",
         "Sat, 01 Jan 2000 00:00:00 GMT", 0},
        {"If-Modified-Since: Sat, 01 Jan 2000 00:00:00 GMT\r\n"
         "if-modified-since: Sun, 02 Jan 2000 00:00:00 GMT\r\n",
         nullptr, 2},
        {"If-Modified-Since: a\r\nX: y\r\nIf-Modified-Since: b\r\nIf-Modified-Since: c\r\n",
         nullptr, 3},
        // A hop's own field, even repeated, goes nowhere.
        {"Connection: If-Modified-Since\r\nIf-Modified-Since: a\r\nIf-Modified-Since: b\r\n",
         nullptr, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lines);
        HeaderPtr header = parsed_as(MESSAGE_STARTS[0], c.lines);
        ASSERT_NE(header, nullptr);
        EXPECT_EQ(show(header->if_modified_since), show(c.field));
        int passed_on = 0;
        for (const HTTP_HEADER& line : header->lines)
            if (strcasecmp(line.name.c_str(), "If-Modified-Since") == 0 && line.passthrough == 1)
                passed_on++;
        EXPECT_EQ(passed_on, c.passed_on);
    }
}

// A response's line names are read without the blanks before the ':',
// whatever their spelling, and folded lines are joined: the record holds
// the name that every check, the stored copy and the client see.
TEST(HeaderLines, ResponseNamesAreReadWithoutBlanksBeforeTheColon)
{
    struct Case {
        const char* line;
        const char* name;
        const char* value;
    } cases[] = {
        {"Set-Cookie : sid=1", "Set-Cookie", "sid=1"},
        {"Set-Cookie\t: sid=1", "Set-Cookie", "sid=1"},
        {"Set-Cookie \t : sid=1", "Set-Cookie", "sid=1"},
        {"Set-Cookie2 : sid=1", "Set-Cookie2", "sid=1"},
        {"Set-Cookie\r\n : sid=1", "Set-Cookie", "sid=1"},
        {"Set-Cookie:\r\n sid=1", "Set-Cookie", "sid=1"},
        {"Content-Encoding : gzip", "Content-Encoding", "gzip"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        HeaderPtr header = response(std::string("HTTP/1.1 200 OK\r\n") + c.line + "\r\n\r\n");
        ASSERT_NE(header, nullptr);
        ASSERT_EQ(header->lines.size(), 1u);
        EXPECT_EQ(header->lines.front().name, c.name);
        EXPECT_EQ(header->lines.front().value, c.value);
    }
}

namespace text_lines {

struct Piece {
    std::string text;
    std::string name;
    bool operator==(const Piece& other) const
    {
        return text == other.text && name == other.name;
    }
};

void collect(const char* begin, const char* end, std::string_view name, void* argument)
{
    static_cast<std::vector<Piece>*>(argument)->push_back(
        Piece{std::string(begin, end), std::string(name)});
}

} // namespace text_lines

// header_text_lines visits every byte once and names each line as the
// parser does: the pieces put together give the text back, and the names
// are the names of the parsed lines, in order.
TEST(HeaderHelpers, TextLinesNameEveryLineAsTheParserReadsIt)
{
    using text_lines::Piece;
    struct Case {
        std::string text;
        std::vector<Piece> pieces;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nA: 1\r\nSet-Cookie : s\r\n\r\nbody",
         {{"HTTP/1.1 200 OK\r\n", ""}, {"A: 1\r\n", "A"},
          {"Set-Cookie : s\r\n", "Set-Cookie"}, {"\r\nbody", ""}}},
        {"HTTP/1.1 200 OK\r\nSet-Cookie\r\n : s\r\n\tt\r\nB:2\n\n",
         {{"HTTP/1.1 200 OK\r\n", ""}, {"Set-Cookie\r\n : s\r\n\tt\r\n", "Set-Cookie"},
          {"B:2\n", "B"}, {"\n", ""}}},
        // Lines the parser skips have no name; a bare CR stays in its line
        // (a response holding one is refused, but its text is walked whole).
        {"HTTP/1.1 200 OK\r\n folded first\r\nNo colon\r\nBad(Name): v\r\nE:\r\n"
         "C: 1\rSet-Cookie: s\r\n\r\n",
         {{"HTTP/1.1 200 OK\r\n", ""}, {" folded first\r\n", ""}, {"No colon\r\n", ""},
          {"Bad(Name): v\r\n", ""}, {"E:\r\n", ""}, {"C: 1\rSet-Cookie: s\r\n", "C"},
          {"\r\n", ""}}},
        // An unterminated line ends the lines.
        {"HTTP/1.1 200 OK\r\nA: 1\r\nB: 2", {{"HTTP/1.1 200 OK\r\n", ""}, {"A: 1\r\n", "A"},
                                                {"B: 2", ""}}},
        {"no line end", {{"no line end", ""}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<Piece> pieces;
        header_text_lines(c.text.c_str(), text_lines::collect, &pieces);
        EXPECT_TRUE(pieces == c.pieces);
        std::string joined;
        std::vector<std::string> named;
        for (const Piece& piece : pieces) {
            joined += piece.text;
            if (!piece.name.empty())
                named.push_back(piece.name);
        }
        EXPECT_EQ(joined, c.text);
        HeaderPtr header = response(c.text);
        if (header == nullptr || header->version == HTTP_VERSION_09)
            continue;
        std::vector<std::string> parsed;
        for (const HTTP_HEADER& line : header->lines)
            parsed.push_back(line.name);
        EXPECT_EQ(named, parsed);
    }
}

TEST(HeaderLines, StopAtTheEmptyLineAndAtAnUnterminatedLine)
{
    HeaderPtr header = request("GET http://h/ HTTP/1.1\r\nA: 1\r\n\r\nB: 2\r\n\r\n");
    ASSERT_NE(header, nullptr);
    EXPECT_EQ(header->lines.size(), 1u);
    header = request("GET http://h/ HTTP/1.1\nA: 1\nB: 2");
    ASSERT_NE(header, nullptr);
    EXPECT_EQ(header->lines.size(), 1u);
}

// ---- Responses ------------------------------------------------------------------

TEST(ResponseParse, StatusLines)
{
    struct Case {
        std::string text;
        bool parsed;
        int version;
        int status;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\n\r\n", true, HTTP_VERSION_11, 200},
        {"http/1.1 304 Not Modified\r\n\r\n", true, HTTP_VERSION_11, 304},
        {"HTTP/1.0 404 Not Found\r\n\r\n", true, HTTP_VERSION_10, 404},
        {"ICAP/1.0 204 No Content\r\n\r\n", true, HTTP_VERSION_10, 204},
        {"HTTP/1.1 0 Zero\r\n\r\n", false, 0, 0},
        {"HTTP/1.1 -5 Minus\r\n\r\n", false, 0, 0},
        {"HTTP/1.1 1000 Big\r\n\r\n", false, 0, 0},
        {"HTTP/1.1 099 Low\r\n\r\n", false, 0, 0},
        // A status code is three digits from 100 to 599.
        {"HTTP/1.1 100 Continue\r\n\r\n", true, HTTP_VERSION_11, 100},
        {"HTTP/1.1 599 Last\r\n\r\n", true, HTTP_VERSION_11, 599},
        {"HTTP/1.1 600 Unknown\r\n\r\n", false, 0, 0},
        {"HTTP/1.1 999 Unknown\r\n\r\n", false, 0, 0},
        {"HTTP/1.0 99 Two digits\r\n\r\n", false, 0, 0},
        {"HTTP/1.1 0200 Four digits\r\n\r\n", false, 0, 0},
        {"HTTP/1.1 2x0 Letter\r\n\r\n", false, 0, 0},
        {"HTTP/1.1 200x Letter after\r\n\r\n", false, 0, 0},
        {"HTTP/1.1 200OK\r\n\r\n", false, 0, 0},
        {"HTTP/1.1 +200 Sign\r\n\r\n", false, 0, 0},
        // No number at all: not a status line, so the text would be a reply
        // without one, which the exchange refuses.
        {"HTTP/1.1 abc OK\r\n\r\n", true, HTTP_VERSION_09, 200},
        // A bare CR in the status line is refused as in any other line.
        {"HTTP/1.1 200\rX-Injected: 1\r\n\r\n", false, 0, 0},
        {"HTTP/1.1 200 O\rK\r\n\r\n", false, 0, 0},
        {"HTTP/1.1 200\r\n\r\n", true, HTTP_VERSION_11, 200},
        {"HTTP/1.0 204\n\n", true, HTTP_VERSION_10, 204},
        // A later minor version is read as 1.1.
        {"HTTP/1.2 200 OK\r\n\r\n", true, HTTP_VERSION_11, 200},
        {"HTTP/1.9 200 OK\r\n\r\n", true, HTTP_VERSION_11, 200},
        {"HTTP/1.1  302 Two blanks\r\n\r\n", true, HTTP_VERSION_11, 302},
        {"HTTP/1.1 200 " + std::string(241, 'x') + "\n\n", true, HTTP_VERSION_11, 200},
        {"HTTP/1.1 200 " + std::string(242, 'x') + "\n\n", false, 0, 0},
        {"HTTP/1.1 200 OK", false, 0, 0},
        {"", false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 40));
        HeaderPtr header = response(c.text);
        ASSERT_EQ(header != nullptr, c.parsed);
        if (!c.parsed)
            continue;
        EXPECT_EQ(header->type, RESPONSE_HTTP);
        EXPECT_EQ(header->version, c.version);
        EXPECT_EQ(header->status, c.status);
    }
}

// A bare CR ends a line for some readers and not for others: a response
// holding one anywhere in its lines is refused, never cut at the CR (which
// would drop what follows it) nor passed on.
TEST(ResponseParse, BareCarriageReturnRefusesTheResponse)
{
    const struct {
        const char* lines;
        bool parsed;
    } cases[] = {
        {"X-A: a\rX-Injected: b\r\n", false},
        {"X-A: a\r\r\n", false},
        {"X-A\r: b\r\n", false},
        {"\rX-A: b\r\n", false},
        {"X-A: a\r\n\tfolded\rpart\r\n", false},
        // A line folded into nothing is skipped unread, but never with a
        // bare CR in it; nor is a line that names no field.
        {" skipped\rX-Injected: b\r\n", false},
        {"No colon\rX-Injected: b\r\n", false},
        {"\r\r\n", false},
        {"Set-Cookie: s=1\r; Path=/\r\n", false},
        {"Content-Length: 0\rX: 1\r\n", false},
        // Line ends of either kind are no bare CR.
        {"X-A: a\r\n", true},
        {"X-A: a\n", true},
        {"X-A: a\r\n\tfolded\r\n", true},
        {" skipped\r\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lines);
        HeaderPtr header = response(std::string("HTTP/1.1 200 OK\r\n") + c.lines + "\r\n");
        EXPECT_EQ(header != nullptr, c.parsed);
        // A request is held to the same rule (400).
        int refusal = -1;
        HeaderPtr asked = request(std::string("GET http://h/ HTTP/1.1\r\n") + c.lines + "\r\n",
                                  &refusal);
        if (!c.parsed) {
            EXPECT_EQ(asked, nullptr);
            EXPECT_EQ(refusal, 400);
        }
    }
}

TEST(ResponseParse, ReplyWithoutStatusLine)
{
    HeaderPtr header = response("<html>hello</html>\nX-Not: header\n\n");
    ASSERT_NE(header, nullptr);
    EXPECT_EQ(header->version, HTTP_VERSION_09);
    EXPECT_EQ(header->status, 200);
    EXPECT_EQ(show(header->raw), "HTTP/1.1 200 OK\r\n\r\n");
    EXPECT_TRUE(header->lines.empty());
}

TEST(ResponseParse, LengthRawAndLenientLines)
{
    HeaderPtr header = response("HTTP/1.1 200 OK\r\n"
                                "Content-Length : 10\r\n"
                                "X-Folded: one\r\n"
                                "   two\r\n"
                                "X-Long: " + std::string(6000, 'v') + "\r\n"
                                "\r\n0123456789");
    ASSERT_NE(header, nullptr);
    EXPECT_TRUE(header->flags & HEADER_HAS_LENGTH);
    EXPECT_EQ(header->content_length, 10u);
    ASSERT_EQ(header->lines.size(), 3u);
    EXPECT_EQ(header->lines.front().name, "Content-Length");
    EXPECT_EQ((++header->lines.begin())->value, "one two");
    EXPECT_EQ(header->lines.back().value.size(), 6000u);
    EXPECT_EQ(std::string(header->raw).size(), strlen(header->raw));
    EXPECT_EQ(std::string(header->raw).substr(std::string(header->raw).size() - 4), "\r\n\r\n");
}

TEST(ResponseParse, FramingRules)
{
    HeaderPtr header = response("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n"
                                "Transfer-Encoding: chunked\r\n\r\n");
    ASSERT_NE(header, nullptr);
    EXPECT_EQ(header->chunked, 1);
    EXPECT_EQ(header->flags & HEADER_HAS_LENGTH, 0u);
    EXPECT_EQ(header->keep_alive, 0);

    for (const char* lines : {"Transfer-Encoding: gzip\r\n", "Transfer-Encoding: gzip, chunked\r\n",
                              "Content-Length: 3\r\nContent-Length: 4\r\n",
                              "Content-Length: x\r\n"})
        EXPECT_EQ(response(std::string("HTTP/1.1 200 OK\r\n") + lines + "\r\n"), nullptr) << lines;
}

// ---- Helpers ----------------------------------------------------------------------

TEST(HeaderHelpers, Length)
{
    struct Case {
        const char* text;
        unsigned max;
        int length;
    } cases[] = {
        {"GET / HTTP/1.1\r\n\r\nbody", (unsigned)-1, 18},
        {"A\n\nB", (unsigned)-1, 3},
        {"A\r\n\r\r\nB", (unsigned)-1, 6},
        {"no empty line\r\n", (unsigned)-1, 15},
        {"GET / HTTP/1.1\r\n\r\n", 5, 5},
        {"abc", 0, 0},
        {"", (unsigned)-1, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(header_length(c.text, c.max), c.length) << c.text;
}

TEST(HeaderHelpers, Type)
{
    EXPECT_EQ(header_type("HTTP/1.1 200 OK", 15), RESPONSE_HTTP);
    EXPECT_EQ(header_type("http/1.0 200 OK", 15), RESPONSE_HTTP);
    EXPECT_EQ(header_type("HTTX", 3), RESPONSE_HTTP); // only the first 3 compared
    EXPECT_EQ(header_type("GET / HTTP/1.1", 14), REQUEST_TRANSPARENT);
}

TEST(HeaderHelpers, NewDupAndFree)
{
    HeaderPtr fresh(header_new());
    EXPECT_EQ(fresh->status, -1);
    EXPECT_EQ(fresh->keep_alive, -1);
    EXPECT_EQ(fresh->proxy_keep_alive, -1);
    EXPECT_EQ(fresh->url, nullptr);
    http_header_free(nullptr);

    HeaderPtr original = request("GET http://u:p@h:81/x HTTP/1.1\r\nCookie: a=1\r\n\r\n");
    ASSERT_NE(original, nullptr);
    HeaderPtr copy(http_header_dup(original.get()));
    EXPECT_NE(copy->url, original->url);
    EXPECT_EQ(show(copy->url), show(original->url));
    EXPECT_EQ(show(copy->user), "u");
    EXPECT_EQ(copy->port, 81);
    EXPECT_EQ(copy->lines.size(), 1u);
    copy->lines.front().value = "changed";
    EXPECT_EQ(original->lines.front().value, "a=1");
}

TEST(HeaderHelpers, IfModifiedSinceIsWrittenInUtc)
{
    // A local zone far from UTC shows whether the date is really GMT.
    setenv("TZ", "America/New_York", 1);
    tzset();
    HeaderPtr header(header_new());
    header_set_if_modified_since(header.get(), 1700000000);
    EXPECT_EQ(show(header->if_modified_since), "Tue, 14 Nov 2023 22:13:20 GMT");
    conditional_header(header.get(), nullptr);
    EXPECT_EQ(show(header->if_modified_since), "Thu, 01 Jan 1970 00:00:00 GMT");
}

} // namespace
