// Expect: 100-continue: which requests hold the expectation (version, the
// members of Expect, a body to come), and the one 100 Continue a waiting
// client gets when the reading of its body begins.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "http/expect_continue.h"
#include "http/header.h"
#include "net/connection.h"
#include "net/socket.h"

namespace {

HEADER* parse(const std::string& version, const std::string& lines)
{
    std::string text = "POST http://h/ " + version + "\r\n" + lines + "\r\n";
    HEADER* header = http_header_parse_request(text.c_str());
    EXPECT_NE(header, nullptr) << text;
    return header;
}

} // namespace

TEST(ExpectContinue, HeldByAnHttp11RequestWithABodyToCome)
{
    const struct {
        const char* version;
        const char* lines;
        bool expects;
    } cases[] = {
        {"HTTP/1.1", "Expect: 100-continue\r\nContent-Length: 5\r\n", true},
        {"HTTP/1.1", "expect: 100-Continue\r\nContent-Length: 5\r\n", true},
        {"HTTP/1.1", "Expect:  100-continue \r\nTransfer-Encoding: chunked\r\n", true},
        {"HTTP/1.1", "Expect: foo, 100-continue\r\nContent-Length: 5\r\n", true},
        {"HTTP/1.1", "Expect: foo\r\nExpect: 100-continue\r\nContent-Length: 5\r\n", true},
        {"HTTP/1.2", "Expect: 100-continue\r\nContent-Length: 5\r\n", true},
        // An HTTP/1.0 client's expectation is ignored.
        {"HTTP/1.0", "Expect: 100-continue\r\nContent-Length: 5\r\n", false},
        // No body to hold back.
        {"HTTP/1.1", "Expect: 100-continue\r\nContent-Length: 0\r\n", false},
        {"HTTP/1.1", "Expect: 100-continue\r\n", false},
        // Other expectations, or a member that only looks like it.
        {"HTTP/1.1", "Expect: 100-continues\r\nContent-Length: 5\r\n", false},
        {"HTTP/1.1", "Expect: 100-continue=1\r\nContent-Length: 5\r\n", false},
        {"HTTP/1.1", "Expect: 200-ok\r\nContent-Length: 5\r\n", false},
        {"HTTP/1.1", "X-Expect: 100-continue\r\nContent-Length: 5\r\n", false},
        {"HTTP/1.1", "Content-Length: 5\r\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.version) + " " + c.lines);
        HEADER* header = parse(c.version, c.lines);
        EXPECT_EQ(request_expects_continue(header), c.expects);
        http_header_free(header);
    }
    EXPECT_FALSE(request_expects_continue(nullptr));
}

class ExpectContinueClient : public ::testing::Test {
protected:
    CONNECTION_T connection{};
    int peer = -1;

    void SetUp() override
    {
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        connection.client = new Socket(pair[0]);
        peer = pair[1];
    }

    void TearDown() override
    {
        delete connection.client;
        http_header_free(connection.request);
        close(peer);
    }

    std::string received()
    {
        std::string text;
        char buffer[256];
        ssize_t got;
        while ((got = recv(peer, buffer, sizeof buffer, MSG_DONTWAIT)) > 0)
            text.append(buffer, (size_t)got);
        return text;
    }
};

TEST_F(ExpectContinueClient, OneContinueForAClientThatWaits)
{
    connection.request = parse("HTTP/1.1", "Expect: 100-continue\r\nContent-Length: 5\r\n");
    EXPECT_TRUE(client_awaits_continue(&connection));
    continue_before_body(&connection);
    EXPECT_EQ(received(), "HTTP/1.1 100 Continue\r\n\r\n");
    EXPECT_FALSE(client_awaits_continue(&connection));
    // The body read in pieces begins more than once: still one.
    continue_before_body(&connection);
    EXPECT_EQ(received(), "");
}

TEST_F(ExpectContinueClient, NoneWhereNoOneWaits)
{
    const struct {
        const char* why;
        const char* version;
        unsigned flags;
        bool body_arrived;
    } cases[] = {
        {"an HTTP/1.0 client", "HTTP/1.0", 0, false},
        {"no client to write to", "HTTP/1.1", CONN_NO_CLIENT, false},
        {"the proxy's own request", "HTTP/1.1", CONN_INTERNAL, false},
        {"the body has begun to come", "HTTP/1.1", 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        http_header_free(connection.request);
        connection.request = parse(c.version, "Expect: 100-continue\r\nContent-Length: 5\r\n");
        connection.flags = c.flags;
        if (c.body_arrived) {
            ASSERT_EQ(write(peer, "hel", 3), 3);
            // Into the socket's buffer, as a reader that looked ahead leaves it.
            ASSERT_GT(connection.client->Read(nullptr, -1, 5), 0);
        }
        EXPECT_FALSE(client_awaits_continue(&connection));
        continue_before_body(&connection);
        EXPECT_EQ(received(), "");
    }
}
