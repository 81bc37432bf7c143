// How an answer's body is framed for its client and how the answer ends:
// the framing by client version and what the answer says of its body, the
// header lines that state it, a body until close relayed in chunks, and the
// two ends of a body that is cut - no last chunk, or a reset.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

#include "core/filebuf.h"
#include "http/answer_body.h"
#include "http/header.h"
#include "http/header_io.h"
#include "http/proto_http.h"
#include "support/upstream_test_support.h"

using namespace nettest;

namespace {

class AnswerBodyTest : public LinkedConnectionFixture {
protected:
    void SetUp() override {
        LinkedConnectionFixture::SetUp();
        conn->request = header_new();
        conn->request->type = REQUEST_PROXY;
        conn->request->version = HTTP_VERSION_11;
        conn->response = header_new();
        conn->response->type = RESPONSE_HTTP;
        conn->response->status = 200;
    }
    std::string header_text() {
        Filebuf text;
        answer_header_text(conn, &text);
        return std::string(text.data, text.size);
    }
    bool failed() { return (conn->flags & CONN_TRANSFER_FAILED) != 0; }
};

TEST_F(AnswerBodyTest, FramingFollowsTheAnswerAndTheClient) {
    enum { NONE, LENGTH, CHUNKED };
    struct Case {
        const char* name;
        int version;
        int status;
        bool head;
        int body; // what the response says of its body
        int framing;
        int keepalive;
        const char* present;
        const char* absent;
    } cases[] = {
        {"1.1, length", HTTP_VERSION_11, 200, false, LENGTH, ANSWER_LENGTH, 1,
         "Content-Length: 5\r\n", "Transfer-Encoding"},
        {"1.1, chunked", HTTP_VERSION_11, 200, false, CHUNKED, ANSWER_CHUNKED, 1,
         "Transfer-Encoding: chunked\r\n", "Content-Length"},
        {"1.1, until close", HTTP_VERSION_11, 200, false, NONE, ANSWER_CHUNKED, 1,
         "Transfer-Encoding: chunked\r\n", "Connection: close"},
        {"1.0, length", HTTP_VERSION_10, 200, false, LENGTH, ANSWER_LENGTH, 1,
         "Connection: keep-alive\r\n", "Transfer-Encoding"},
        {"1.0, chunked", HTTP_VERSION_10, 200, false, CHUNKED, ANSWER_UNTIL_CLOSE, 0,
         "Proxy-Connection: close\r\nConnection: close\r\n", "Transfer-Encoding"},
        {"1.0, until close", HTTP_VERSION_10, 200, false, NONE, ANSWER_UNTIL_CLOSE, 0,
         "Connection: close\r\n", "Transfer-Encoding"},
        {"HEAD, until close", HTTP_VERSION_11, 200, true, NONE, ANSWER_NO_BODY, 1,
         "Proxy-Connection: keep-alive\r\n", "Transfer-Encoding"},
        {"HEAD, chunked", HTTP_VERSION_11, 200, true, CHUNKED, ANSWER_NO_BODY, 1,
         "Transfer-Encoding: chunked\r\n", "Content-Length"},
        {"HEAD, 1.0", HTTP_VERSION_10, 200, true, NONE, ANSWER_NO_BODY, 1,
         "Connection: keep-alive\r\n", "Transfer-Encoding"},
        {"204 said chunked", HTTP_VERSION_11, 204, false, CHUNKED, ANSWER_NO_BODY, 1,
         "Proxy-Connection: keep-alive\r\n", "Transfer-Encoding"},
        {"304 without length", HTTP_VERSION_11, 304, false, NONE, ANSWER_NO_BODY, 1,
         "Proxy-Connection: keep-alive\r\n", "Transfer-Encoding"},
        // A body that is never there is never framed.
        {"204 said a length", HTTP_VERSION_11, 204, false, LENGTH, ANSWER_NO_BODY, 1,
         "Proxy-Connection: keep-alive\r\n", "Content-Length"},
        {"304 said a length", HTTP_VERSION_11, 304, false, LENGTH, ANSWER_NO_BODY, 1,
         "Proxy-Connection: keep-alive\r\n", "Content-Length"},
        {"304 said chunked", HTTP_VERSION_11, 304, false, CHUNKED, ANSWER_NO_BODY, 1,
         "Proxy-Connection: keep-alive\r\n", "Transfer-Encoding"},
        {"103 said a length", HTTP_VERSION_11, 103, false, LENGTH, ANSWER_NO_BODY, 1,
         "Proxy-Connection: keep-alive\r\n", "Content-Length"},
        // The answer to HEAD keeps the length its GET's body would have.
        {"HEAD, length", HTTP_VERSION_11, 200, true, LENGTH, ANSWER_NO_BODY, 1,
         "Content-Length: 5\r\n", "Transfer-Encoding"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        conn->request->version = c.version;
        conn->response->status = c.status;
        conn->response->chunked = c.body == CHUNKED ? 1 : 0;
        conn->response->flags &= ~HEADER_HAS_LENGTH;
        if (c.body == LENGTH) {
            conn->response->flags |= HEADER_HAS_LENGTH;
            conn->response->content_length = 5;
        }
        conn->flags = c.head ? CONN_HEAD : 0;
        conn->client_keepalive = 1;
        std::string text = header_text();
        EXPECT_NE(text.find(c.present), std::string::npos) << text;
        EXPECT_EQ(text.find(c.absent), std::string::npos) << text;
        EXPECT_EQ(conn->client_keepalive, c.keepalive);
        EXPECT_EQ(answer_framing_settle(conn), c.framing);
        EXPECT_EQ((conn->flags & CONN_ANSWER_CHUNKED) != 0, c.framing == ANSWER_CHUNKED);
        EXPECT_EQ((conn->flags & CONN_ANSWER_UNTIL_CLOSE) != 0, c.framing == ANSWER_UNTIL_CLOSE);
        // The response still describes the body as it arrives.
        EXPECT_EQ(conn->response->chunked, c.body == CHUNKED ? 1 : 0);
        EXPECT_EQ((conn->response->flags & HEADER_HAS_LENGTH) != 0, c.body == LENGTH);
    }
}

TEST_F(AnswerBodyTest, BodyUntilCloseReachesAnHttp11ClientInChunksWithItsLastChunk) {
    answer_header_send(conn);
    send_all(server_link.peer, "hello world");
    server_link.close_peer();
    EXPECT_EQ(http_transfer(conn, SIDE_SERVER), 11);
    EXPECT_FALSE(failed());
    answer_end(conn, true);
    std::string got = read_until(client_link.peer, "0\r\n\r\n", 5);
    std::string head = got.substr(0, got.find("\r\n\r\n") + 4);
    EXPECT_NE(head.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << head;
    EXPECT_EQ(got.substr(head.size()), "b\r\nhello world\r\n0\r\n\r\n");
    EXPECT_EQ(conn->client_keepalive, 1);
}

TEST_F(AnswerBodyTest, BodyUntilCloseWhoseServerGoesSilentEndsWithoutItsLastChunk) {
    answer_header_send(conn);
    send_all(server_link.peer, "half of it");
    // The server neither sends more nor closes for the I/O time-out (1 s).
    http_transfer(conn, SIDE_SERVER);
    EXPECT_TRUE(failed());
    answer_end(conn, !failed());
    EXPECT_EQ(conn->client_keepalive, 0);
    delete conn->client;
    conn->client = nullptr;
    std::string got = read_until_close(client_link.peer, 5);
    EXPECT_NE(got.find("a\r\nhalf of it\r\n"), std::string::npos) << got;
    EXPECT_EQ(got.find("0\r\n\r\n"), std::string::npos) << got;
}

// A client that has stopped reading, its socket full to the last byte:
// the last chunk, and the close after it, wait for it no longer than the
// I/O time-out (1 s here); the answer counts as failed.
TEST_F(AnswerBodyTest, TheEndWaitsForAClientThatStoppedReadingNoLongerThanTheTimeOut) {
    answer_header_send(conn);
    int ours = conn->client->fd;
    int flags = fcntl(ours, F_GETFL);
    fcntl(ours, F_SETFL, flags | O_NONBLOCK);
    const std::string filler(65536, 'f');
    while (send(ours, filler.data(), filler.size(), MSG_NOSIGNAL) > 0) {
    }
    for (size_t piece = 4096; piece > 0; piece /= 2)
        while (send(ours, filler.data(), piece, MSG_NOSIGNAL) > 0) {
        }
    fcntl(ours, F_SETFL, flags);
    std::atomic<bool> ended{false};
    std::thread ending([&] {
        answer_end(conn, true);
        delete conn->client;
        conn->client = nullptr;
        ended = true;
    });
    for (int waited = 0; !ended && waited < 500; waited++)
        usleep(10000);
    bool in_time = ended;
    // A hung send is set free, so that the test ends either way.
    if (!in_time)
        read_until_close(client_link.peer, 1);
    ending.join();
    EXPECT_TRUE(in_time);
    EXPECT_TRUE(failed());
    EXPECT_EQ(conn->client_keepalive, 0);
}

// A TCP connection on loopback: SO_LINGER resets only a TCP connection.
struct TcpPair {
    int ours = -1;
    int peer = -1;
    TcpPair() {
        Listener listener;
        peer = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(listener.port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(peer, reinterpret_cast<struct sockaddr*>(&address), sizeof address) == 0)
            ours = listener.accept_one();
    }
    ~TcpPair() {
        if (peer != -1)
            close(peer);
        if (ours != -1)
            close(ours);
    }
};

// Reads what comes until the end: the text, and whether a reset ended it.
std::string read_to_the_end(int fd, bool* reset) {
    std::string got;
    char piece[4096];
    *reset = false;
    for (;;) {
        struct pollfd entry = {fd, POLLIN, 0};
        if (poll(&entry, 1, 5000) != 1)
            return got;
        ssize_t n = read(fd, piece, sizeof piece);
        if (n < 0)
            *reset = errno == ECONNRESET;
        if (n <= 0)
            return got;
        got.append(piece, static_cast<size_t>(n));
    }
}

TEST_F(AnswerBodyTest, AnHttp10ClientIsResetAfterACutAndClosedAfterAWholeBody) {
    for (bool whole : {true, false}) {
        SCOPED_TRACE(whole ? "whole" : "cut");
        TcpPair tcp;
        ASSERT_NE(tcp.ours, -1);
        CONNECTION_T* one = connection_new();
        one->client = new Socket(tcp.ours);
        one->client_ip = xstrdup("10.0.0.9");
        tcp.ours = -1;
        one->request = header_new();
        one->request->version = HTTP_VERSION_10;
        one->response = header_new();
        one->response->type = RESPONSE_HTTP;
        one->response->status = 200;
        one->client_keepalive = 1;
        answer_header_send(one);
        EXPECT_EQ(one->client_keepalive, 0);
        Filebuf part;
        part.Add("some of the body", 16);
        EXPECT_TRUE(answer_write(one, &part));
        answer_end(one, whole);
        release_connection(one);
        bool was_reset = false;
        std::string got = read_to_the_end(tcp.peer, &was_reset);
        EXPECT_EQ(was_reset, !whole) << got;
        if (whole) {
            EXPECT_EQ(got.substr(got.find("\r\n\r\n") + 4), "some of the body");
        }
    }
}

} // namespace
