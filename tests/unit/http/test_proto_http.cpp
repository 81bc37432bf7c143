// HTTP body functions over socket pairs: chunked bodies relayed and framed
// again, bodies that end early (short length, a server gone between chunks,
// a broken size line) marked failed and never completed towards the
// receiver, trailers consumed, the download allowance counted exactly; and
// the "bypass" URL command's letters.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <thread>

#include "core/filebuf.h"
#include "http/answer_body.h"
#include "http/expect_continue.h"
#include "http/header.h"
#include "http/header_io.h"
#include "http/proto_connect.h"
#include "http/proto_http.h"
#include "http/protocol.h"
#include "http/url_commands.h"
#include "net/connection.h"
#include "net/relay.h"
#include "net/socket.h"
#include "support/upstream_test_support.h"

using namespace nettest;

namespace {

class HttpBodyTest : public LinkedConnectionFixture {
protected:
    void SetUp() override {
        LinkedConnectionFixture::SetUp();
        conn->request = header_new();
        conn->response = header_new();
    }
    // A connection of its own for one case of a table: client and upstream
    // played through the pairs, an empty response header.
    static CONNECTION_T* case_connection(Pair& client, Pair& server) {
        CONNECTION_T* one = connection_on(client);
        one->server = new Socket(server.take());
        one->response = header_new();
        return one;
    }
    void response_chunked() { conn->response->chunked = 1; }
    void response_length(size_t length) {
        conn->response->flags |= HEADER_HAS_LENGTH;
        conn->response->content_length = length;
    }
    bool failed() { return (conn->flags & CONN_TRANSFER_FAILED) != 0; }
};

// A response body relayed as the exchange relays it: the answer's framing
// settled first, its end decided by whether the body came whole.
int64_t relay_answer(CONNECTION_T* connection) {
    answer_framing_settle(connection);
    int64_t relayed = http_transfer(connection, SIDE_SERVER);
    answer_end(connection, !(connection->flags & CONN_TRANSFER_FAILED));
    return relayed;
}

TEST_F(HttpBodyTest, ChunkedBodyIsRelayedFramedAgainAndEndsWithTheLastChunk) {
    response_chunked();
    send_all(server_link.peer, "5;ext=1\r\nhello\r\n6\r\n world\r\n0\r\nX-Trailer: t\r\n\r\nNEXT");
    EXPECT_EQ(relay_answer(conn), 11);
    EXPECT_FALSE(failed());
    EXPECT_EQ(read_until(client_link.peer, "0\r\n\r\n", 5),
              "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n");
    // The trailer was consumed: what follows the body is still there whole.
    char rest[8] = {};
    EXPECT_EQ(conn->server->Read(rest, 4, 2), 4);
    EXPECT_STREQ(rest, "NEXT");
}

// Bodies that end before their end: the transfer fails and a relayed
// chunked body never gets its last chunk.
TEST_F(HttpBodyTest, BodiesEndingEarlyFailAndAreNeverCompleted) {
    struct Case {
        const char* name;
        bool chunked;
        size_t length;
        const char* sent;
    } cases[] = {
        {"server gone between chunks", true, 0, "5\r\nhello\r\n"},
        {"server gone inside a chunk", true, 0, "a\r\nhel"},
        {"size line not hexadecimal", true, 0, "zz\r\nhello\r\n0\r\n\r\n"},
        {"chunk not followed by its line end", true, 0, "5\r\nhelloXX\r\n0\r\n\r\n"},
        {"fewer bytes than announced", false, 100, "only a few"},
        // A message behind a last chunk that lacks its empty line is no
        // trailer field, nor the end of the body.
        {"trailer line that is a status line", true, 0,
         "5\r\nhello\r\n0\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"},
        {"trailer line without a colon", true, 0, "5\r\nhello\r\n0\r\nno colon\r\n\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pair client;
        Pair server;
        CONNECTION_T* one = case_connection(client, server);
        one->response->chunked = c.chunked ? 1 : 0;
        if (!c.chunked) {
            one->response->flags |= HEADER_HAS_LENGTH;
            one->response->content_length = c.length;
        }
        send_all(server.peer, c.sent);
        server.close_peer();
        relay_answer(one);
        EXPECT_TRUE(one->flags & CONN_TRANSFER_FAILED);
        delete one->client;
        one->client = nullptr;
        std::string relayed = read_until_close(client.peer, 5);
        EXPECT_EQ(relayed.find("0\r\n\r\n"), std::string::npos) << relayed;

        // Read into a buffer, the same body is marked short too.
        Pair server2;
        Pair client2;
        CONNECTION_T* two = case_connection(client2, server2);
        http_header_free(two->response);
        two->response = http_header_dup(one->response);
        send_all(server2.peer, c.sent);
        server2.close_peer();
        std::unique_ptr<Filebuf> body(http_transfer_filebuf(two, SIDE_SERVER));
        EXPECT_TRUE(two->flags & CONN_TRANSFER_FAILED);

        release_connection(one);
        release_connection(two);
    }
}

// A client that takes nothing while its chunked answer goes on, its system's
// buffers for it full and its socket left blocking by an earlier wait: the
// framing and chunks written to it never wait for it in a send. Its answer
// ends cut once it took nothing for the I/O time-out (a second here),
// relayed in the origin's chunks or sent as chunks of a buffered body.
TEST_F(HttpBodyTest, AClientThatTakesNothingNeverHoldsAChunkedAnswerInASend) {
    const std::string buffered(100000, 'b');
    for (bool relayed : {true, false}) {
        SCOPED_TRACE(relayed ? "relayed in the origin's chunks" : "a buffered body in chunks");
        Pair client;
        Pair server;
        CONNECTION_T* one = case_connection(client, server);
        one->client_keepalive = 1;
        one->response->chunked = 1;
        one->flags |= CONN_ANSWER_CHUNKED;
        // The client's system holds all it will for it.
        int flags = fcntl(one->client->fd, F_GETFL);
        fcntl(one->client->fd, F_SETFL, flags | O_NONBLOCK);
        std::string filler(65536, 'f');
        while (send(one->client->fd, filler.data(), filler.size(), MSG_NOSIGNAL) > 0) {
        }
        fcntl(one->client->fd, F_SETFL, flags);
        one->client->Blocking(true);
        if (relayed)
            send_all(server.peer, "5\r\nhello\r\n5\r\nworld\r\n0\r\n\r\n");
        std::atomic<bool> done{false};
        std::thread answer([&] {
            if (relayed) {
                http_transfer(one, SIDE_SERVER);
            } else {
                Filebuf part;
                part.Add(buffered.data(), static_cast<unsigned>(buffered.size()));
                answer_write(one, &part);
            }
            done = true;
        });
        bool ended = wait_until([&] { return done.load(); }, 30);
        // A send that waits for the client ends when the client goes.
        if (!ended)
            client.close_peer();
        answer.join();
        EXPECT_TRUE(ended);
        EXPECT_TRUE(one->flags & CONN_TRANSFER_FAILED);
        EXPECT_TRUE(one->client->hung_up);
        EXPECT_EQ(one->client_keepalive, 0);
        release_connection(one);
    }
}

// Fills the system's buffers towards the socket's peer, which takes nothing,
// and leaves the socket blocking, as an earlier wait leaves it.
void fill_towards_peer(Socket* sock) {
    int flags = fcntl(sock->fd, F_GETFL);
    fcntl(sock->fd, F_SETFL, flags | O_NONBLOCK);
    std::string filler(65536, 'f');
    while (send(sock->fd, filler.data(), filler.size(), MSG_NOSIGNAL) > 0) {
    }
    fcntl(sock->fd, F_SETFL, flags);
    sock->Blocking(true);
}

// A peer that takes nothing never holds the exchange in a send: the 100
// Continue and the answer to a CONNECT towards a client, the framing of a
// chunked request body towards a server - each with the peer's buffers
// full - give up once the peer took nothing for the I/O time-out (a second
// here). The log says so, and the peer's side is failed and not kept
// alive. A client that never had its CONNECT answered gets no tunnel (one
// would wait for it for the idle time-out, a minute here).
TEST_F(HttpBodyTest, APeerThatTakesNothingNeverHoldsTheExchangeInASend) {
    enum Step { CONTINUE, CONNECT_ANSWER, REQUEST_BODY };
    struct Case {
        const char* name;
        Step step;
        const char* request;
    } cases[] = {
        {"the 100 Continue", CONTINUE,
         "POST http://h/ HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"},
        {"the answer to a CONNECT", CONNECT_ANSWER, "CONNECT h:443 HTTP/1.1\r\n\r\n"},
        {"a chunked request body's framing", REQUEST_BODY,
         "POST http://h/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pair client;
        Pair server;
        CONNECTION_T* one = case_connection(client, server);
        one->client_keepalive = 1;
        one->server_keepalive = 1;
        one->request = http_header_parse_request(c.request);
        ASSERT_NE(one->request, nullptr);
        bool towards_client = c.step != REQUEST_BODY;
        Socket* stalled = towards_client ? one->client : one->server;
        stalled->SetSendLimit(1);
        fill_towards_peer(stalled);
        if (c.step == REQUEST_BODY)
            send_all(client.peer, "5\r\nhello\r\n0\r\n\r\n");
        std::atomic<bool> done{false};
        std::thread exchange([&] {
            if (c.step == CONTINUE)
                continue_before_body(one);
            else if (c.step == CONNECT_ANSWER)
                protocol_connect(one);
            else
                http_transfer(one, SIDE_CLIENT);
            done = true;
        });
        bool ended = wait_until([&] { return done.load(); }, 30);
        // A send that waits for the peer ends when the peer goes.
        if (!ended) {
            if (towards_client)
                client.close_peer();
            else
                server.close_peer();
        }
        exchange.join();
        EXPECT_TRUE(ended);
        EXPECT_NE(log().find(towards_client
                                 ? "[IP: 10.0.0.9] client did not take the relayed data in time"
                                 : "[IP: 10.0.0.9] server did not take the relayed data in time"),
                  std::string::npos)
            << log();
        EXPECT_TRUE(stalled->hung_up);
        EXPECT_TRUE(one->flags & CONN_TRANSFER_FAILED);
        EXPECT_EQ(towards_client ? one->client_keepalive : one->server_keepalive, 0);
        release_connection(one);
    }
}

// A request body whose trailer holds a line that is no field line (the next
// request, its last chunk's empty line missing), or more field lines than
// its bound, is a broken body, as one with a broken size line is: the
// client is refused, and the last chunk never goes upstream. Field lines,
// and the empty line, end it whole.
TEST_F(HttpBodyTest, RequestTrailerLineThatIsNoFieldBreaksTheBody) {
    struct Case {
        const char* name;
        const char* trailer;
        bool broken;
    } cases[] = {
        {"request line", "GET http://h:80/next HTTP/1.1\r\nHost: h\r\n\r\n", true},
        {"text without a colon", "whatever\r\n\r\n", true},
        {"blank before the colon", "Name : v\r\n\r\n", true},
        {"folded line", "Name: v\r\n more\r\n\r\n", true},
        {"field lines", "Checksum: 1\r\nOther:\r\n\r\n", false},
        {"no trailer", "\r\n", false},
        {"100 field lines", nullptr, false},
        {"101 field lines", nullptr, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pair client;
        Pair server;
        CONNECTION_T* one = case_connection(client, server);
        one->request = http_header_parse_request(
            "POST http://h/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n");
        ASSERT_NE(one->request, nullptr);
        std::string trailer = c.trailer != nullptr ? c.trailer : "";
        if (c.trailer == nullptr) {
            for (int line = c.broken ? 101 : 100; line > 0; line--)
                trailer += "Checksum: " + std::to_string(line) + "\r\n";
            trailer += "\r\n";
        }
        send_all(client.peer, std::string("5\r\nhello\r\n0\r\n") + trailer);
        EXPECT_EQ(http_transfer(one, SIDE_CLIENT), 5);
        EXPECT_EQ((one->flags & CONN_TRANSFER_FAILED) != 0, c.broken);
        EXPECT_EQ(one->body_break, c.broken ? BODY_BREAK_FRAMING : BODY_BREAK_NONE);
        delete one->server;
        one->server = nullptr;
        std::string relayed = read_until_close(server.peer, 5);
        EXPECT_EQ(relayed, c.broken ? "5\r\nhello\r\n" : "5\r\nhello\r\n0\r\n\r\n");
        release_connection(one);
    }
}

// A framing line longer than the longest line a socket reads breaks the
// body for what it is: a trailer line as an over-long header line (its
// client is answered so), a size line as broken framing - never as a
// client that sent nothing more. A line just within the bound passes.
TEST_F(HttpBodyTest, RequestFramingLineOverTheLongestLineBreaksTheBodyForWhatItIs) {
    const std::string over(SOCKET_LINE_LIMIT + 100, 'x');
    const std::string within(SOCKET_LINE_LIMIT - 100, 'x');
    struct Case {
        const char* name;
        std::string body;
        int body_break;
    } cases[] = {
        {"trailer line over", "5\r\nhello\r\n0\r\nChecksum: " + over + "\r\n\r\n",
         BODY_BREAK_LINE_TOO_LONG},
        {"size line over", "5;ext=" + over + "\r\nhello\r\n0\r\n\r\n", BODY_BREAK_FRAMING},
        {"trailer line within", "5\r\nhello\r\n0\r\nChecksum: " + within + "\r\n\r\n",
         BODY_BREAK_NONE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pair client;
        Pair server;
        CONNECTION_T* one = case_connection(client, server);
        one->request = http_header_parse_request(
            "POST http://h/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n");
        ASSERT_NE(one->request, nullptr);
        std::thread sender([&] { send_all(client.peer, c.body); });
        http_transfer(one, SIDE_CLIENT);
        EXPECT_EQ((one->flags & CONN_TRANSFER_FAILED) != 0, c.body_break != BODY_BREAK_NONE);
        EXPECT_EQ(one->body_break, c.body_break);
        // The client is still there: nothing said it left.
        EXPECT_FALSE(one->client->input_ended);
        delete one->server;
        one->server = nullptr;
        sender.join();
        release_connection(one);
    }
}

TEST_F(HttpBodyTest, ChunkedBodyIsReadWholeIntoABuffer) {
    response_chunked();
    send_all(server_link.peer, "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
    std::unique_ptr<Filebuf> body(http_transfer_filebuf(conn, SIDE_SERVER));
    ASSERT_NE(body, nullptr);
    EXPECT_EQ(std::string(body->data, body->size), "abcde");
    EXPECT_FALSE(failed());
    EXPECT_EQ(conn->bytes_down, 5);

    // The upstream socket is reused for the next response: each byte is
    // counted once, so nothing of the first body's reading stays attached.
    http_header_free(conn->response);
    conn->response = header_new();
    response_length(4);
    send_all(server_link.peer, "wxyz");
    std::unique_ptr<Filebuf> second(http_transfer_filebuf(conn, SIDE_SERVER));
    EXPECT_EQ(std::string(second->data, second->size), "wxyz");
    EXPECT_EQ(conn->bytes_down, 9);
}

// The download allowance: a body exactly its size passes, one byte more
// fails; the unlimited allowance (-1) never runs out.
TEST_F(HttpBodyTest, DownloadAllowanceAdmitsExactlyItsSize) {
    struct Case {
        int64_t allowance;
        size_t length;
        bool fails;
    } cases[] = {{10, 10, false}, {10, 11, true}, {-1, 5000, false}, {0, 1, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        Pair client;
        Pair server;
        CONNECTION_T* one = case_connection(client, server);
        one->response->flags |= HEADER_HAS_LENGTH;
        one->response->content_length = c.length;
        one->down_allowance = c.allowance;
        send_all(server.peer, std::string(c.length, 'x'));
        std::unique_ptr<Filebuf> body(http_transfer_filebuf(one, SIDE_SERVER));
        EXPECT_EQ((one->flags & CONN_TRANSFER_FAILED) != 0, c.fails);
        if (!c.fails) {
            EXPECT_EQ(body->size, c.length);
        }
        release_connection(one);
    }
}

TEST_F(HttpBodyTest, ChunkSizeLines) {
    struct Case {
        const char* line;
        int size;
    } cases[] = {
        {"1a\r\n", 26}, {"0\r\n", 0}, {"FF; name=value\r\n", 255},
        {"\r\n", -1},   {"x1\r\n", -1}, {"-1\r\n", -1}, {"100000000\r\n", -1},
        {"0x5\r\n", -1}, {"+5\r\n", -1}, {" 5\r\n", -1}, {"5 x\r\n", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        send_all(server_link.peer, c.line);
        EXPECT_EQ(next_chunksize(conn, SIDE_SERVER), c.size);
    }
}

// A chunked body read up to a bound: whole chunks that fit stay in the
// buffer, and the relay goes on from the first chunk that did not, so the
// receiver gets the rest framed as usual.
TEST_F(HttpBodyTest, ChunkedBodyReadUpToABoundIsRelayedOnFromThere) {
    const std::string body = "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n";
    struct Case {
        uint64_t most;
        int result;
        const char* kept;
        const char* relayed;
    } cases[] = {
        {11, BODY_WHOLE, "hello world", ""},
        {100, BODY_WHOLE, "hello world", ""},
        {10, BODY_BEYOND, "hello", "6\r\n world\r\n0\r\n\r\n"},
        {5, BODY_BEYOND, "hello", "6\r\n world\r\n0\r\n\r\n"},
        {4, BODY_BEYOND, "", "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n"},
        {0, BODY_BEYOND, "", "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.most);
        Pair client;
        Pair server;
        CONNECTION_T* one = case_connection(client, server);
        one->response->chunked = 1;
        send_all(server.peer, body);
        Filebuf fb;
        EXPECT_EQ(http_read_body_upto(one, SIDE_SERVER, &fb, c.most), c.result);
        EXPECT_EQ(std::string(fb.data, fb.size), c.kept);
        if (c.result == BODY_BEYOND) {
            relay_answer(one);
            EXPECT_EQ(read_until(client.peer, "0\r\n\r\n", 5), c.relayed);
        }
        EXPECT_EQ(one->flags & CONN_TRANSFER_FAILED, 0u);
        release_connection(one);
    }
}

TEST_F(HttpBodyTest, BodyReadUpToABoundFailsOnBrokenFraming) {
    response_chunked();
    send_all(server_link.peer, "5\r\nhello\r\n0x5\r\nworld\r\n0\r\n\r\n");
    Filebuf fb;
    EXPECT_EQ(http_read_body_upto(conn, SIDE_SERVER, &fb, 1000), BODY_FAILED);
    EXPECT_TRUE(failed());
}

TEST_F(HttpBodyTest, HeadRequestGetsNoBody) {
    std::unique_ptr<Filebuf> body(new Filebuf());
    body->Add("page", 4);
    conn->flags |= CONN_HEAD;
    EXPECT_EQ(http_send_body(conn, body.get()), 0);
    conn->flags &= ~CONN_HEAD;
    http_send_body(conn, body.get());
    EXPECT_EQ(read_until(client_link.peer, "page", 5), "page");
}

// The "bypass" URL command: its letters set and clear their bits, only with
// the access rule's bypass right.
TEST(BypassCheck, LettersSetAndClearBits) {
    struct Case {
        const char* label;
        unsigned access;
        unsigned before;
        unsigned after;
    } cases[] = {
        {"xx--bypass.", ACCESS_BYPASS, 0, 4294967295u},
        {"xx--bypass.", 0, 0, 0},
        {"xx--bypass[].", ACCESS_BYPASS, BYPASS_ICAP, BYPASS_ICAP},
        {"xx--bypass[-f+a].", ACCESS_BYPASS, BYPASS_URL_FILTER, BYPASS_ANTIVIRUS},
        {"xx--bypass[fhzq9].", ACCESS_BYPASS, 0, BYPASS_URL_FILTER | BYPASS_HEADER_FILTER},
        {"xx--bypass[cdeikmprw].", ACCESS_BYPASS, 0,
         BYPASS_COOKIE_FILTER | BYPASS_DNSBL | BYPASS_EXTERNAL | BYPASS_ICAP |
             BYPASS_KEYWORD_FILTER | BYPASS_MIME_FILTER | BYPASS_FORWARD | BYPASS_REDIRECT |
             BYPASS_REWRITE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        CONNECTION_T* connection = connection_new();
        char text[64];
        snprintf(text, sizeof text, "%shost.example", c.label);
        connection->url_commands = url_command_parse(text);
        connection->access = c.access;
        connection->bypass = c.before;
        bypass_check(connection);
        EXPECT_EQ(connection->bypass, c.after);
        url_command_free(connection->url_commands);
        connection->url_commands = nullptr;
        connection_free(connection);
    }
}

} // namespace
