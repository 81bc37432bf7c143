// The host and port rules see for a request: the request line's in proxy
// form, the Host header's in origin form before the road copies it, each
// in its canonical form; the request itself is left as it came.
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "http/header.h"
#include "http/request_host.h"

namespace {

struct Case {
    const char* request; // request line and header lines, without the empty line
    const char* host;    // NULL: no host for rules
    int port;
};

class RuleHost : public testing::TestWithParam<Case> {};

TEST_P(RuleHost, IsTheCanonicalHostTheRequestGoesTo) {
    const Case& c = GetParam();
    std::string text = std::string(c.request) + "\r\n\r\n";
    HEADER* request = http_header_parse_request(text.c_str());
    ASSERT_NE(request, nullptr) << c.request;
    const char* written = request->host_header;
    std::string host_header = written != nullptr ? written : "";
    bool had_host = request->host != nullptr;

    std::string scratch;
    const char* host = request_rule_host(request, scratch);
    if (c.host == nullptr)
        EXPECT_EQ(host, nullptr) << c.request;
    else
        EXPECT_STREQ(host, c.host) << c.request;
    EXPECT_EQ(request_rule_port(request), c.port) << c.request;
    // Nothing of the request changes: upstream it goes as written, and the
    // road's completion from the Host header still finds no host.
    EXPECT_EQ(request->host != nullptr, had_host) << c.request;
    EXPECT_EQ(std::string(request->host_header != nullptr ? request->host_header : ""),
              host_header)
        << c.request;
    http_header_free(request);
}

INSTANTIATE_TEST_SUITE_P(
    Roads, RuleHost,
    testing::Values(
        // Proxy form: the request line names the host; the Host line does
        // not count.
        Case{"GET http://WWW.Example.COM.:8080/ HTTP/1.1\r\nHost: other.test", "www.example.com",
             8080},
        Case{"GET http://www.example.com/ HTTP/1.1", "www.example.com", 80},
        Case{"GET http://2130706433/ HTTP/1.1\r\nHost: other.test", "127.0.0.1", 80},
        Case{"CONNECT Secure.TEST.:443 HTTP/1.1\r\nHost: other.test", "secure.test", 443},
        // Origin form: the Host header names it, in every spelling.
        Case{"GET / HTTP/1.1\r\nHost: www.example.com", "www.example.com", 80},
        Case{"GET / HTTP/1.1\r\nHost: WWW.EXAMPLE.COM.", "www.example.com", 80},
        Case{"POST /x HTTP/1.1\r\nHost: Www.Example.Com:8080", "www.example.com", 8080},
        Case{"GET / HTTP/1.1\r\nHost: www.example.com.:", "www.example.com", 80},
        Case{"GET / HTTP/1.1\r\nHost: 0177.0.0.1:81", "127.0.0.1", 81},
        Case{"GET / HTTP/1.1\r\nHost: 127.1", "127.0.0.1", 80},
        // No Host header, or an empty one: no host for rules.
        Case{"GET / HTTP/1.1", nullptr, 80}, Case{"GET / HTTP/1.0\r\nHost:", nullptr, 80}));

// A Host value is held to the rules of a host in a request line.
TEST(HostHeaderAuthority, ReadsWhatARequestLineWouldTake) {
    struct Authority {
        const char* value;
        bool usable;
        const char* host;
        int port;
    } cases[] = {
        {"www.example.com", true, "www.example.com", -1},
        {"WWW.example.com.:8080", true, "WWW.example.com.", 8080},
        {"www.example.com:", true, "www.example.com", -1},
        {"www.example.com:0", false, nullptr, 0},
        {"www.example.com:65536", false, nullptr, 0},
        {"www.example.com:8o", false, nullptr, 0},
        {"user@www.example.com", false, nullptr, 0},
        {"", false, nullptr, 0},
        {":80", false, nullptr, 0},
        {"bad host", false, nullptr, 0},
    };
    for (const Authority& c : cases) {
        std::string host = "unchanged";
        int port = 7;
        EXPECT_EQ(host_header_authority(c.value, &host, &port), c.usable) << c.value;
        if (c.usable) {
            EXPECT_EQ(host, c.host) << c.value;
            EXPECT_EQ(port, c.port) << c.value;
        }
    }
    EXPECT_FALSE(host_header_authority(nullptr, nullptr, nullptr));
}

} // namespace
