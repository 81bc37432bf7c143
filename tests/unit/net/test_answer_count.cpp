// What a client received of its answer's body, for the access log: the
// socket's framing notes (where headers and chunk framing lie among the
// bytes offered), and the count over a real loopback TCP connection -
// answers one after another on a kept-alive connection, a client that
// stopped reading, which then gets exactly what its count says and a
// reset, a client let go, and a request without a client.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/filebuf.h"
#include "http/header_io.h"
#include "net/answer_count.h"
#include "net/relay.h"
#include "support/upstream_test_support.h"

using namespace nettest;

namespace {

std::string pattern(size_t n) {
    std::string text(n, '\0');
    for (size_t i = 0; i < n; i++)
        text[i] = static_cast<char>('a' + i % 26);
    return text;
}

// A connected loopback TCP pair: `ours` the proxy's end, `peer` the
// client's, whose receive buffer is set before it connects.
struct TcpPair {
    int ours = -1;
    int peer = -1;
    explicit TcpPair(int peer_receive_buffer = 0) {
        Listener listener;
        peer = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (peer_receive_buffer > 0)
            setsockopt(peer, SOL_SOCKET, SO_RCVBUF, &peer_receive_buffer,
                       sizeof peer_receive_buffer);
        struct sockaddr_in to = {};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(listener.port));
        inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
        if (connect(peer, reinterpret_cast<struct sockaddr*>(&to), sizeof to) == 0)
            ours = listener.accept_one();
    }
    ~TcpPair() {
        if (ours != -1)
            close(ours);
        if (peer != -1)
            close(peer);
    }
    int take() {
        int fd = ours;
        ours = -1;
        return fd;
    }
};

// The chunk data among a chunked stream as received, cut anywhere: the
// body bytes a client reads out of it.
size_t chunked_body_bytes(const std::string& stream) {
    size_t at = 0;
    size_t body = 0;
    for (;;) {
        size_t line_end = stream.find("\r\n", at);
        if (line_end == std::string::npos)
            return body;
        size_t size = std::stoul(stream.substr(at, line_end - at), nullptr, 16);
        at = line_end + 2;
        if (size == 0)
            return body;
        size_t here = stream.size() - at < size ? stream.size() - at : size;
        body += here;
        if (here < size || stream.size() < at + size + 2)
            return body;
        at += size + 2;
    }
}

class AnswerCountTest : public UpstreamFixture {
protected:
    // A connection whose client is the proxy's end of `pair`.
    CONNECTION_T* connection_of(TcpPair& pair) {
        CONNECTION_T* connection = connection_new();
        connection->client = new Socket(pair.take());
        connection->client_ip = xstrdup("127.0.0.1");
        connection->client_keepalive = 1;
        return connection;
    }
    void release(CONNECTION_T* connection) {
        delete connection->client;
        connection->client = nullptr;
        connection_free(connection);
    }
};

// One step of a stream written to a frozen socket (so that everything
// stays queued): 'f' framing held, 'o' framing written, 'b' body.
struct Written {
    char kind;
    unsigned length;
};

void write_steps(Socket& sock, const std::vector<Written>& steps) {
    for (const Written& step : steps) {
        std::string bytes(step.length, step.kind);
        if (step.kind == 'f')
            sock.Hold(bytes.data(), step.length);
        else if (step.kind == 'o')
            sock.WriteOverhead(bytes.data(), static_cast<int>(step.length));
        else
            sock.Write(bytes.data(), static_cast<int>(step.length));
    }
}

} // namespace

// A header, body, a chunk's line end and the next size line (one run),
// body, the last chunk: the framing before each offset, at the edges of
// every run and inside them.
TEST_F(AnswerCountTest, FramingNotesTellTheFramingBeforeAnyOffset) {
    Pair pair;
    Socket sock(pair.take());
    sock.Freeze(true);
    sock.CountOverhead(true);
    write_steps(sock, {{'f', 10}, {'b', 100}, {'f', 5}, {'b', 50}, {'o', 2}, {'f', 4},
                       {'b', 20}, {'o', 5}});
    ASSERT_EQ(sock.Offered(), 196u);
    struct {
        uint64_t offset;
        uint64_t framing;
    } cases[] = {{0, 0},    {5, 5},    {10, 10},  {60, 10},  {110, 10}, {112, 12},
                 {115, 15}, {165, 15}, {168, 18}, {171, 21}, {191, 21}, {193, 23},
                 {196, 26}, {500, 26}};
    for (const auto& c : cases)
        EXPECT_EQ(sock.OverheadBefore(c.offset), c.framing) << c.offset;
}

// More notes than the bound of what a peer may not have acknowledged, all
// of bytes still queued (a frozen socket): every one stays, exact; counting
// afresh forgets them all, and with counting off nothing is noted.
TEST_F(AnswerCountTest, FramingNotesOfQueuedBytesAllStayAndStartAfresh) {
    Pair pair;
    Socket sock(pair.take());
    sock.Freeze(true);
    sock.CountOverhead(true);
    const unsigned runs = SOCKET_OVERHEAD_RUNS * 3;
    std::vector<Written> steps;
    uint64_t framing_before_last = 0;
    uint64_t offset_of_last = 0;
    for (unsigned i = 0; i < runs; i++) {
        // Bodies of changing lengths: no two runs fold.
        unsigned body = 1 + (i * 7) % 13;
        if (i == runs - 1)
            framing_before_last = 2ull * i;
        steps.push_back({'f', 2});
        steps.push_back({'b', body});
        offset_of_last += i + 1 < runs ? 2 + body : 0;
    }
    write_steps(sock, steps);
    EXPECT_FALSE(sock.AwaitsAcknowledgement());
    EXPECT_EQ(sock.OverheadBefore(sock.Offered()), 2ull * runs);
    // Inside the first run, and inside the last.
    EXPECT_EQ(sock.OverheadBefore(1), 1u);
    EXPECT_EQ(sock.OverheadBefore(offset_of_last + 1), framing_before_last + 1);
    // Just after the first body.
    EXPECT_EQ(sock.OverheadBefore(2 + 1 + 1), 3u);

    uint64_t offered = sock.Offered();
    sock.CountOverhead(true);
    EXPECT_EQ(sock.OverheadBefore(offered), 0u);
    write_steps(sock, {{'f', 7}, {'b', 3}});
    EXPECT_EQ(sock.OverheadBefore(offered + 10), 7u);

    sock.CountOverhead(false);
    write_steps(sock, {{'f', 7}, {'o', 3}});
    EXPECT_EQ(sock.OverheadBefore(sock.Offered()), 0u);
}

// Answers one after another on a kept-alive connection: each counts its own
// body, in chunks or with a length, without its header, an interim answer
// or the chunk framing; the record gets the count.
TEST_F(AnswerCountTest, WholeAnswersCountTheirOwnBodies) {
    TcpPair pair;
    ASSERT_NE(pair.ours, -1);
    CONNECTION_T* connection = connection_of(pair);
    Socket* client = connection->client;
    const std::string body = pattern(20000);

    answer_count_begin(connection);
    client->WriteOverhead("HTTP/1.1 103 Early Hints\r\n\r\n", 29);
    const std::string chunked_head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    client->Hold(chunked_head.data(), static_cast<unsigned>(chunked_head.size()));
    EXPECT_EQ(net_chunks_send(body.data(), static_cast<unsigned>(body.size()), connection,
                              SIDE_CLIENT), 20000);
    EXPECT_TRUE(net_last_chunk_send(connection, SIDE_CLIENT));
    EXPECT_EQ(answer_count_body(connection), 20000);

    answer_count_begin(connection);
    const std::string length_head = "HTTP/1.1 200 OK\r\nContent-Length: 777\r\n\r\n";
    client->Hold(length_head.data(), static_cast<unsigned>(length_head.size()));
    Filebuf part;
    part.Add(body.data(), 777);
    EXPECT_NE(net_filebuf_send(&part, connection, SIDE_CLIENT), -1);
    connection->log.size = 5;
    access_record_write(connection);
    EXPECT_EQ(connection->log.size, 777);
    release(connection);
}

// A client that stopped reading while its chunked answer went on: counted
// by what its system acknowledged. Once its connection closes it reads on
// and gets exactly the body bytes counted, then a reset: nothing more
// reaches it.
// A client that stopped reading, let go: it gets exactly what its count
// says and a reset, whether it reads again only once its connection is
// closed, or at once, while its request still goes on (the road has its
// record to write, its connection to close): from the moment it is
// counted, nothing more reaches it.
TEST_F(AnswerCountTest, AStoppedClientGetsExactlyWhatItsCountSays) {
    for (bool reads_before_the_close : {false, true}) {
        SCOPED_TRACE(reads_before_the_close ? "reads again before the close"
                                            : "reads again once closed");
        TcpPair pair(65536);
        ASSERT_NE(pair.ours, -1);
        CONNECTION_T* connection = connection_of(pair);
        Socket* client = connection->client;
        answer_count_begin(connection);
        const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
        client->Hold(head.data(), static_cast<unsigned>(head.size()));
        client->Blocking(false);
        // Chunks until the system holds what the client does not take.
        const std::string piece = pattern(10000);
        uint64_t offered_body = 0;
        while (client->write_pending < piece.size()) {
            ASSERT_TRUE(net_chunk_write(client, piece.data(), static_cast<int>(piece.size())));
            offered_body += piece.size();
            ASSERT_LT(offered_body, 256u * 1024 * 1024) << "the client took everything";
        }
        // Its window closed: what the system has acknowledged no longer grows.
        uint64_t seen = client->Acknowledged();
        int same = 0;
        ASSERT_TRUE(wait_until([&] {
            uint64_t now = client->Acknowledged();
            same = now == seen ? same + 1 : 0;
            seen = now;
            return same >= 10;
        }));
        // As the relay marks a client that took nothing for the time-out.
        client->hung_up = true;
        int64_t counted = answer_count_body(connection);
        EXPECT_GT(counted, 0);
        EXPECT_LT(static_cast<uint64_t>(counted), offered_body);
        EXPECT_EQ(connection->client_keepalive, 0);
        EXPECT_EQ(answer_count_body(connection), counted);

        std::string received;
        char buffer[65536];
        ssize_t got = 0;
        int error = 0;
        if (reads_before_the_close) {
            // All it can get while the proxy's end is still open: until the
            // reset, or until nothing more comes for a while.
            struct timeval patience = {1, 0};
            setsockopt(pair.peer, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
            while ((got = recv(pair.peer, buffer, sizeof buffer, 0)) > 0)
                received.append(buffer, static_cast<size_t>(got));
            error = errno;
        }
        delete connection->client;
        connection->client = nullptr;
        if (!reads_before_the_close || error == EAGAIN) {
            while ((got = recv(pair.peer, buffer, sizeof buffer, 0)) > 0)
                received.append(buffer, static_cast<size_t>(got));
            error = errno;
        }
        EXPECT_EQ(got, -1);
        EXPECT_EQ(error, ECONNRESET);
        ASSERT_EQ(received.compare(0, head.size(), head), 0);
        EXPECT_EQ(chunked_body_bytes(received.substr(head.size())),
                  static_cast<size_t>(counted));
        connection_free(connection);
    }
}

// A client that reads a little and stops while an answer goes on in
// pieces - chunks of one size (100, 1,500, 4,000 bytes: the notes fold),
// chunks of changing sizes (they do not: beyond the bound the socket waits
// for the client's acknowledgements), or a body with a length - is let go
// once it takes nothing for a second (net_drain, as the relays wait), and
// its count is exactly the body bytes it then reads out of what reached
// it, however many chunks were on their way. The proxy's send buffer is
// the largest the system gives, so that it holds tens of thousands of
// chunks for the client.
TEST_F(AnswerCountTest, AStalledClientOfManyChunksGetsExactlyWhatItsCountSays) {
    struct Case {
        const char* name;
        bool chunked;
        unsigned most;     // piece sizes: `most`, or 1..most changing
        bool changing;
        bool must_await;   // the notes' bound must hold bytes back
    } cases[] = {
        {"chunks of 100 bytes", true, 100, false, false},
        {"chunks of 1,500 bytes", true, 1500, false, false},
        {"chunks of 4,000 bytes", true, 4000, false, false},
        {"chunks of 1 to 300 bytes", true, 300, true, true},
        {"chunks of 1 to 3,000 bytes", true, 3000, true, false},
        {"a body with a length", false, 1000, false, false},
    };
    const std::string data = pattern(4000);
    const size_t first_read = 100000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TcpPair pair(65536);
        ASSERT_NE(pair.ours, -1);
        int large = 64 * 1024 * 1024;
        setsockopt(pair.ours, SOL_SOCKET, SO_SNDBUF, &large, sizeof large);
        // The client reads first_read bytes, stops until its connection's
        // end, then reads what reached it.
        std::string received;
        std::atomic<bool> stopped{false};
        std::atomic<bool> resume{false};
        std::thread reader([&] {
            char buffer[65536];
            for (;;) {
                if (!stopped && received.size() >= first_read) {
                    stopped = true;
                    while (!resume)
                        usleep(1000);
                }
                ssize_t got = recv(pair.peer, buffer, sizeof buffer, 0);
                if (got <= 0)
                    break;
                received.append(buffer, static_cast<size_t>(got));
            }
        });
        CONNECTION_T* connection = connection_of(pair);
        Socket* client = connection->client;
        answer_count_begin(connection);
        const std::string head = c.chunked
                                     ? "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                                     : "HTTP/1.1 200 OK\r\nContent-Length: 99999999999\r\n\r\n";
        client->Hold(head.data(), static_cast<unsigned>(head.size()));
        client->Blocking(false);
        uint32_t state = 11;
        uint64_t offered_body = 0;
        bool awaited = false;
        size_t most_kept = 0;
        for (;;) {
            unsigned size = c.most;
            if (c.changing) {
                state = state * 1103515245u + 12345u;
                size = 1 + (state >> 8) % c.most;
            }
            bool written = c.chunked ? net_chunk_write(client, data.data(), static_cast<int>(size))
                                     : client->Write(data.data(), static_cast<int>(size)) != -1;
            ASSERT_TRUE(written);
            offered_body += size;
            awaited = awaited || client->AwaitsAcknowledgement();
            most_kept = std::max(most_kept, client->OverheadNotesKept());
            // As the relays do: a few blocks queued, then a wait for the
            // client while it takes some within the time-out.
            if (client->write_pending > 65536) {
                if (!net_drain(client, 1))
                    break;
                client->Blocking(false);
            }
            ASSERT_LT(offered_body, 1024ull * 1024 * 1024) << "the client took everything";
        }
        EXPECT_TRUE(client->hung_up);
        // Chunks of one size take a few notes and never wait for
        // acknowledgements; chunks of changing sizes take the notes of what
        // the client has not acknowledged, within the bound, and of what
        // is queued (at most a few blocks).
        if (c.must_await) {
            EXPECT_TRUE(awaited);
        } else if (!c.changing) {
            EXPECT_FALSE(awaited);
            EXPECT_LE(most_kept, 3u);
        }
        EXPECT_LT(most_kept, 2u * SOCKET_OVERHEAD_RUNS);
        int64_t counted = answer_count_body(connection);
        delete connection->client;
        connection->client = nullptr;
        resume = true;
        reader.join();
        ASSERT_GE(received.size(), head.size());
        ASSERT_EQ(received.compare(0, head.size(), head), 0);
        std::string body = received.substr(head.size());
        uint64_t got = c.chunked ? chunked_body_bytes(body) : body.size();
        EXPECT_EQ(static_cast<uint64_t>(counted), got)
            << "offered " << offered_body << ", received " << received.size();
        EXPECT_GT(got, 0u);
        connection_free(connection);
    }
}

// A client let go while the request goes on keeps the count it had then,
// also once its socket is gone; a request without a client of its own
// keeps the size the road set.
TEST_F(AnswerCountTest, ALetGoClientKeepsItsCountAndNoClientKeepsTheRoadsSize) {
    TcpPair pair;
    ASSERT_NE(pair.ours, -1);
    CONNECTION_T* connection = connection_of(pair);
    answer_count_begin(connection);
    Filebuf page;
    page.Add("twelve bytes", 12);
    EXPECT_NE(net_filebuf_send(&page, connection, SIDE_CLIENT), -1);
    answer_count_client_leaves(connection);
    delete connection->client;
    connection->client = nullptr;
    connection->flags |= CONN_NO_CLIENT;
    connection->log.size = 40000000;
    access_record_write(connection);
    EXPECT_EQ(connection->log.size, 12);
    connection_free(connection);

    CONNECTION_T* prefetch = connection_new();
    prefetch->flags = CONN_PREFETCH | CONN_NO_CLIENT;
    answer_count_begin(prefetch);
    prefetch->log.size = 4096;
    EXPECT_EQ(answer_count_body(prefetch), -1);
    access_record_write(prefetch);
    EXPECT_EQ(prefetch->log.size, 4096);
    connection_free(prefetch);
}
