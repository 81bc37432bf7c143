// Relays and body transfer over socket pairs: chunk framing, short bodies
// marked failed, silent and closing peers, the buffer cap, tunnels both
// ways with their idle time-out, a relay that outlives its client for the
// sake of a shared cache object, and waits for a slow peer that count its
// progress.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "cache/cache.h"
#include "core/filebuf.h"
#include "core/misc_time.h"
#include "http/header.h"
#include "http/header_io.h"
#include "net/relay.h"
#include "support/upstream_test_support.h"

using namespace nettest;

namespace {

class RelayTest : public LinkedConnectionFixture {
protected:
    static std::string pattern(size_t n) {
        std::string text(n, '\0');
        for (size_t i = 0; i < n; i++)
            text[i] = static_cast<char>('a' + i % 26);
        return text;
    }
    static Filebuf* buffer_of(const std::string& text) {
        Filebuf* fb = new Filebuf();
        fb->Add(text.data(), static_cast<unsigned>(text.size()));
        return fb;
    }
    bool failed() { return (conn->flags & CONN_TRANSFER_FAILED) != 0; }
};

TEST_F(RelayTest, ChunkedSendFramesBlocksAndEndsWithTheLastChunk) {
    std::string body = pattern(20000);
    std::unique_ptr<Filebuf> fb(buffer_of(body));
    EXPECT_EQ(net_filebuf_send_chunked(fb.get(), conn, SIDE_CLIENT), 20000);
    std::string expected = "2000\r\n" + body.substr(0, 8192) + "\r\n2000\r\n" +
                           body.substr(8192, 8192) + "\r\ne20\r\n" + body.substr(16384) +
                           "\r\n0\r\n\r\n";
    EXPECT_EQ(read_until(client_link.peer, "0\r\n\r\n", 5), expected);
    EXPECT_FALSE(failed());

    std::unique_ptr<Filebuf> part(buffer_of("abc"));
    EXPECT_EQ(net_filebuf_send_chunked_p(part.get(), conn, SIDE_SERVER), 3);
    EXPECT_EQ(read_until(server_link.peer, "abc\r\n", 5), "3\r\nabc\r\n");
}

TEST_F(RelayTest, ChunkedSendToAGonePeerNeverWritesTheLastChunk) {
    client_link.close_peer();
    std::unique_ptr<Filebuf> fb(buffer_of(pattern(50000)));
    EXPECT_LT(net_filebuf_send_chunked(fb.get(), conn, SIDE_CLIENT), 50000);
    EXPECT_TRUE(failed());
    EXPECT_EQ(conn->client_keepalive, 0);
    EXPECT_NE(log().find("chunked send to the client failed"), std::string::npos);
}

TEST_F(RelayTest, NothingGoesToAnAbsentClient) {
    conn->flags |= CONN_NO_CLIENT;
    std::unique_ptr<Filebuf> fb(buffer_of("twelve bytes"));
    EXPECT_EQ(net_filebuf_send(fb.get(), conn, SIDE_CLIENT), 12);
    EXPECT_EQ(net_filebuf_send_chunked(fb.get(), conn, SIDE_CLIENT), 12);
    EXPECT_EQ(read_until_close(client_link.peer, 1), "");
    // The server side is not affected.
    EXPECT_EQ(net_filebuf_send(fb.get(), conn, SIDE_SERVER), 12);
    EXPECT_EQ(read_until(server_link.peer, "bytes", 5), "twelve bytes");
}

TEST_F(RelayTest, PlainSendDeliversMoreThanTheSocketBuffers) {
    std::string body = pattern(3 * 1024 * 1024);
    std::unique_ptr<Filebuf> fb(buffer_of(body));
    std::string got;
    std::thread reader([&] { got = read_until_close(client_link.peer, 5); });
    EXPECT_GE(net_filebuf_send(fb.get(), conn, SIDE_CLIENT), 0);
    delete conn->client;
    conn->client = nullptr;
    reader.join();
    EXPECT_EQ(got.size(), body.size());
    EXPECT_TRUE(got == body);
    EXPECT_FALSE(failed());
}

TEST_F(RelayTest, TransferOfKnownLengthEndingEarlyIsMarkedFailed) {
    send_all(server_link.peer, pattern(400));
    server_link.close_peer();
    EXPECT_EQ(net_transfer(conn, SIDE_SERVER, 1000), 400);
    EXPECT_TRUE(failed());
    EXPECT_NE(log().find("network: [IP: 10.0.0.9] transfer failed"), std::string::npos);
    EXPECT_EQ(read_until(client_link.peer, pattern(400), 5), pattern(400));
}

TEST_F(RelayTest, TransferUntilCloseEndsCleanly) {
    std::string body = pattern(100000);
    std::thread writer([&] {
        send_all(server_link.peer, body);
        server_link.close_peer();
    });
    std::string got;
    std::thread reader([&] { got = read_until_close(client_link.peer, 5); });
    EXPECT_EQ(net_transfer(conn, SIDE_SERVER, -1), 100000);
    writer.join();
    delete conn->client;
    conn->client = nullptr;
    reader.join();
    EXPECT_FALSE(failed());
    EXPECT_TRUE(got == body);
}

// A body until close ends only where its source closes: a source that goes
// silent for the time-out has cut it short, whether relayed or read.
TEST_F(RelayTest, BodyUntilCloseWhoseSourceGoesSilentIsMarkedFailed) {
    send_all(server_link.peer, "part");
    EXPECT_EQ(net_transfer(conn, SIDE_SERVER, -1), 4);
    EXPECT_TRUE(failed());
    EXPECT_EQ(read_until(client_link.peer, "part", 5), "part");

    conn->flags &= ~CONN_TRANSFER_FAILED;
    send_all(server_link.peer, "more");
    Filebuf fb;
    EXPECT_EQ(net_filebuf_read_upto(&fb, conn, SIDE_SERVER, 1000), 0);
    EXPECT_EQ(std::string(fb.data, fb.size), "more");
    EXPECT_TRUE(failed());
}

TEST_F(RelayTest, AnswerRelayFramesEachPieceAsAChunkInAChunkedAnswer) {
    conn->flags |= CONN_ANSWER_CHUNKED;
    std::thread writer([&] {
        send_all(server_link.peer, "first");
        usleep(100000);
        send_all(server_link.peer, "second!");
        server_link.close_peer();
    });
    EXPECT_EQ(net_transfer_answer(conn, -1), 12);
    writer.join();
    EXPECT_FALSE(failed());
    EXPECT_EQ(read_until(client_link.peer, "second!\r\n", 5), "5\r\nfirst\r\n7\r\nsecond!\r\n");
}

TEST_F(RelayTest, TransferOfExactLengthLeavesTheRestForTheNextMessage) {
    send_all(server_link.peer, "0123456789NEXT");
    EXPECT_EQ(net_transfer(conn, SIDE_SERVER, 10), 10);
    EXPECT_FALSE(failed());
    EXPECT_EQ(read_until(client_link.peer, "9", 5), "0123456789");
    char rest[5] = "";
    EXPECT_EQ(conn->server->Read(rest, 4, 1), 4);
    EXPECT_STREQ(rest, "NEXT");
}

// Most of an answer came with its header and waits in the read buffer,
// with room where the header was taken out; the rest is in the socket
// already. The body reaches the client whole and in order, and what follows
// it stays for the next message.
TEST_F(RelayTest, BodyPartlyReadWithItsHeaderArrivesWholeAndInOrder) {
    const std::string header = "HTTP/1.1 200 OK\r\nContent-Length: 33000\r\n\r\n";
    const std::string body = pattern(33000);
    send_all(server_link.peer, header + body.substr(0, 30000));
    while (conn->server->read_pending < header.size() + 30000)
        ASSERT_GT(conn->server->Read(nullptr, -1, 5), 0);
    conn->server->TakeBuffered(static_cast<unsigned>(header.size()));
    send_all(server_link.peer, body.substr(30000) + "NEXT");

    EXPECT_EQ(net_transfer(conn, SIDE_SERVER, 33000), 33000);
    EXPECT_FALSE(failed());
    std::string got;
    char piece[4096];
    while (got.size() < body.size()) {
        struct pollfd entry = {client_link.peer, POLLIN, 0};
        ssize_t n = poll(&entry, 1, 5000) == 1 ? read(client_link.peer, piece, sizeof piece) : 0;
        if (n <= 0)
            break;
        got.append(piece, static_cast<size_t>(n));
    }
    EXPECT_EQ(got.size(), body.size());
    EXPECT_TRUE(got == body);
    char rest[5] = "";
    EXPECT_EQ(conn->server->Read(rest, 4, 1), 4);
    EXPECT_STREQ(rest, "NEXT");
}

TEST_F(RelayTest, TransferToAGoneClientIsMarkedFailed) {
    client_link.close_peer();
    std::thread writer([&] { send_all(server_link.peer, pattern(200000)); });
    net_transfer(conn, SIDE_SERVER, 200000);
    server_link.close_peer();
    writer.join();
    EXPECT_TRUE(failed());
    EXPECT_EQ(conn->client_keepalive, 0);
}

TEST_F(RelayTest, TransferGoesOnWithoutClientForAnotherCacheReader) {
    CACHEMAP object = {};
    object.refcount = 2;
    conn->cachemap = &object;
    conn->flags |= CONN_CACHE_STORE;
    send_all(server_link.peer, pattern(1000));
    std::thread writer([&] {
        read_until(client_link.peer, pattern(1000), 5);
        client_link.close_peer();
        usleep(200000);
        send_all(server_link.peer, pattern(500));
        server_link.close_peer();
    });
    EXPECT_EQ(net_transfer(conn, SIDE_SERVER, 1500), 1500);
    writer.join();
    EXPECT_FALSE(failed());
    EXPECT_EQ(conn->client, nullptr);
    EXPECT_TRUE(conn->flags & CONN_NO_CLIENT);
    EXPECT_NE(log().find("allowing transfer with no client to continue"), std::string::npos);
    conn->cachemap = nullptr;
}

TEST_F(RelayTest, TransferStopsWhenTheClientGoesAndNobodyElseWaits) {
    CACHEMAP object = {};
    object.refcount = 1;
    conn->cachemap = &object;
    conn->flags |= CONN_CACHE_STORE;
    client_link.close_peer();
    send_all(server_link.peer, pattern(100));
    std::thread writer([&] {
        usleep(300000);
        send_all(server_link.peer, pattern(100));
    });
    net_transfer(conn, SIDE_SERVER, 5000);
    writer.join();
    EXPECT_TRUE(failed());
    EXPECT_NE(conn->client, nullptr);
    EXPECT_FALSE(conn->flags & CONN_NO_CLIENT);
    conn->cachemap = nullptr;
}

TEST_F(RelayTest, ReadIntoBufferEndings) {
    // A silent peer with an open-ended read: what arrived, success.
    send_all(server_link.peer, "partial");
    Filebuf fb;
    EXPECT_EQ(net_filebuf_read(&fb, conn, SIDE_SERVER, -1), 1);
    EXPECT_EQ(std::string(fb.data, fb.size), "partial");
    EXPECT_FALSE(failed());

    // The exact length, then nothing more is taken.
    send_all(server_link.peer, "abcdefXYZ");
    Filebuf exact;
    EXPECT_EQ(net_filebuf_read(&exact, conn, SIDE_SERVER, 6), 1);
    EXPECT_EQ(std::string(exact.data, exact.size), "abcdef");

    // A known length cut short by a close: failure, marked.
    server_link.close_peer();
    Filebuf short_body;
    EXPECT_EQ(net_filebuf_read(&short_body, conn, SIDE_SERVER, 10), 0);
    EXPECT_EQ(std::string(short_body.data, short_body.size), "XYZ");
    EXPECT_TRUE(failed());
}

TEST_F(RelayTest, ReadUntilCloseGivesZeroWithoutMark) {
    send_all(server_link.peer, "whole");
    server_link.close_peer();
    Filebuf fb;
    EXPECT_EQ(net_filebuf_read(&fb, conn, SIDE_SERVER, -1), 0);
    EXPECT_EQ(std::string(fb.data, fb.size), "whole");
    EXPECT_FALSE(failed());
}

// Reading up to a bound: a body within it is read as with len -1; one
// beyond it stops one byte past the bound, unfailed, the rest still on the
// socket for a relay.
TEST_F(RelayTest, ReadUptoStopsPastTheBoundWithTheRestLeft) {
    struct Case {
        size_t size;
        uint64_t most;
        int result;
        size_t kept;
    } cases[] = {
        {1000, 1000, 0, 1000}, {999, 1000, 0, 999}, {1001, 1000, 2, 1001},
        {50000, 1000, 2, 1001}, {0, 1000, 0, 0},    {10, 0, 2, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        Pair client;
        Pair server;
        CONNECTION_T* one = connection_on(client);
        one->server = new Socket(server.take());
        std::string body = pattern(c.size);
        send_all(server.peer, body);
        server.close_peer();
        Filebuf fb;
        EXPECT_EQ(net_filebuf_read_upto(&fb, one, SIDE_SERVER, c.most), c.result);
        EXPECT_EQ(fb.size, c.kept);
        EXPECT_EQ((one->flags & CONN_TRANSFER_FAILED) != 0, false);
        Filebuf rest;
        net_filebuf_read(&rest, one, SIDE_SERVER, -1);
        EXPECT_EQ(std::string(fb.data, fb.size) + std::string(rest.data, rest.size), body);
        release_connection(one);
    }
}

TEST_F(RelayTest, KnownLengthGoneSilentIsMarkedFailed) {
    send_all(client_link.peer, "12345");
    EXPECT_EQ(net_filebuf_read(NULL, conn, SIDE_CLIENT, 10), 0);
    EXPECT_TRUE(failed());
}

TEST_F(RelayTest, BodyOfUnknownLengthIsCappedAtTheBufferLimit) {
    general.maxdownloadbuffer = "100000";
    apply_general();
    std::thread writer([&] {
        send_all(server_link.peer, pattern(300000));
        server_link.close_peer();
    });
    Filebuf fb;
    EXPECT_EQ(net_filebuf_read(&fb, conn, SIDE_SERVER, -1), 0);
    delete conn->server; // the writer stops at the closed socket
    conn->server = nullptr;
    writer.join();
    EXPECT_TRUE(failed());
    EXPECT_LE(fb.size, 100001u);
    EXPECT_NE(log().find("body exceeds the buffer limit of 100000 bytes"), std::string::npos);

    // Chunk by chunk the same cap holds over the whole body.
    conn->flags = 0;
    Pair link;
    delete conn->server;
    conn->server = new Socket(link.take());
    std::thread chunks([&] { send_all(link.peer, pattern(120000)); });
    Filebuf collected;
    int result = 1;
    for (int i = 0; i < 12 && result == 1; i++)
        result = net_filebuf_read(&collected, conn, SIDE_SERVER, 10000);
    delete conn->server;
    conn->server = nullptr;
    chunks.join();
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(failed());

    // A declared length the caller chose to buffer is read whole.
    conn->flags = 0;
    Pair declared;
    delete conn->server;
    conn->server = new Socket(declared.take());
    std::thread body([&] { send_all(declared.peer, pattern(150000)); });
    Filebuf whole;
    EXPECT_EQ(net_filebuf_read(&whole, conn, SIDE_SERVER, 150000), 1);
    body.join();
    EXPECT_EQ(whole.size, 150000u);
}

// The read callback lets the client go in the middle of a buffered read (as
// the buffer wait's "downloading" page does, deleting the client's socket):
// the read goes on to the end of the body without it.
TEST_F(RelayTest, ReadIntoBufferGoesOnWhenItsCallbackLetsTheClientGo) {
    struct Letting {
        CONNECTION_T* conn;
        std::atomic<bool> done{false};
    } letting{conn};
    conn->server->CallBackAdd(
        [](void* argument, unsigned, char*) {
            auto* state = static_cast<Letting*>(argument);
            if (!state->done) {
                delete state->conn->client;
                state->conn->client = nullptr;
                state->conn->flags |= CONN_NO_CLIENT;
                state->done = true;
            }
            return 0;
        },
        &letting, SOCKET_EVENT_READ);
    send_all(server_link.peer, pattern(1000));
    // The rest comes only once the client is gone, so the read waits for
    // it without the client.
    std::thread writer([&] {
        for (int i = 0; i < 30000 && !letting.done; i++)
            usleep(1000);
        client_link.close_peer();
        send_all(server_link.peer, pattern(500));
    });
    Filebuf fb;
    EXPECT_EQ(net_filebuf_read(&fb, conn, SIDE_SERVER, 1500), 1);
    writer.join();
    EXPECT_TRUE(letting.done);
    EXPECT_EQ(fb.size, 1500u);
    EXPECT_FALSE(failed());
    EXPECT_EQ(log().find("lost while reading data"), std::string::npos) << log();
}

TEST_F(RelayTest, WhileReadingTheServerClientBytesAreKept) {
    send_all(client_link.peer, "GET /next");
    std::thread writer([&] {
        usleep(100000);
        send_all(server_link.peer, "body");
    });
    Filebuf fb;
    EXPECT_EQ(net_filebuf_read(&fb, conn, SIDE_SERVER, 4), 1);
    writer.join();
    EXPECT_EQ(std::string(fb.data, fb.size), "body");
    char pipelined[10] = "";
    EXPECT_EQ(conn->client->Read(pipelined, 9, 1), 9);
    EXPECT_STREQ(pipelined, "GET /next");
}

TEST_F(RelayTest, CacheSendWritesTheStoredBodyFromTheOffset) {
    char stored[] = "HTTP/1.1 200 OK\r\n\r\nbody-bytes";
    CACHEMAP object = {};
    object.addr = stored;
    object.start = 19;
    object.size = sizeof stored - 1;
    EXPECT_EQ(net_cache_send(&object, conn, SIDE_CLIENT, 5), 5);
    EXPECT_EQ(net_cache_send(&object, conn, SIDE_CLIENT, 99), 0);
    EXPECT_EQ(read_until(client_link.peer, "bytes", 5), "bytes");
}

// Each side's half-close reaches the other as a half-close, while the other
// way goes on; the tunnel ends once both have ended their sending (well
// before its idle time-out).
TEST_F(RelayTest, TunnelPassesHalfClosesOnUntilBothSidesEnded) {
    std::string up = pattern(70000) + "<end of upload>";
    std::string down = pattern(90000) + "<end of download>";
    std::string late = "words after the server ended";
    std::string at_server, at_client, late_at_server;
    std::thread server_side([&] {
        send_all(server_link.peer, down);
        at_server = read_until(server_link.peer, "<end of upload>", 5);
        shutdown(server_link.peer, SHUT_WR);
        late_at_server = read_until_close(server_link.peer, 5);
    });
    std::thread client_side([&] {
        send_all(client_link.peer, up);
        // Everything, then the end the server's half-close became.
        at_client = read_until_close(client_link.peer, 5);
        send_all(client_link.peer, late);
        shutdown(client_link.peer, SHUT_WR);
    });
    int total = net_proxy(conn, -1);
    server_side.join();
    client_side.join();
    EXPECT_EQ(total, static_cast<int>(up.size() + down.size() + late.size()));
    EXPECT_TRUE(at_server == up);
    EXPECT_TRUE(at_client == down);
    EXPECT_EQ(late_at_server, late);
    EXPECT_EQ(log().find("tunnel idle"), std::string::npos);
}

// A client that half-closed after its request still waits for the answer:
// the wait for the response header, the body read for the checks and the
// relay all go on and deliver. One that is gone (closed: a hang-up on the
// socket) ends each of them at once.
TEST_F(RelayTest, AHalfClosedClientStillGetsItsAnswerAGoneOneEndsTheWork) {
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 30000\r\n\r\n";
    const std::string body = pattern(30000);
    enum Reader { HEADER, READ, RELAY };
    for (Reader reader : {HEADER, READ, RELAY})
        for (bool gone : {false, true}) {
            SCOPED_TRACE(std::to_string(reader) + (gone ? " gone" : " half-closed"));
            Pair client, server;
            CONNECTION_T* one = connection_on(client);
            one->server = new Socket(server.take());
            one->client_keepalive = one->server_keepalive = 1;
            if (gone)
                client.close_peer();
            else
                shutdown(client.peer, SHUT_WR);
            // The answer comes once the proxy has seen the client's end.
            std::thread origin([&] {
                usleep(300000);
                send_all(server.peer, reader == HEADER ? head : body);
            });
            if (reader == HEADER) {
                char* text = header_get(one, SIDE_SERVER, 5);
                EXPECT_EQ(std::string(text != nullptr ? text : ""), gone ? "" : head);
                free(text);
            } else if (reader == READ) {
                Filebuf fb;
                EXPECT_EQ(net_filebuf_read(&fb, one, SIDE_SERVER, 30000), gone ? 0 : 1);
                EXPECT_EQ(fb.size, gone ? 0u : 30000u);
            } else {
                int moved = net_transfer(one, SIDE_SERVER, 30000);
                EXPECT_EQ((one->flags & CONN_TRANSFER_FAILED) != 0, gone);
                if (!gone) {
                    EXPECT_EQ(moved, 30000);
                    EXPECT_TRUE(read_until(client.peer, body, 5) == body);
                }
            }
            origin.join();
            EXPECT_EQ(one->client->input_ended, !gone);
            release_connection(one);
        }
}

// A client that keeps sending while its answer is awaited or relayed (its
// next requests, or a flood): what it sent is kept for its next request up
// to the read-ahead bound, the rest waits in the system's buffers, and the
// answer still arrives whole. Crossed: the wait for the response header,
// the body read for the checks, the relay.
TEST_F(RelayTest, AClientSendingOnIsReadOnlyAsFarAsTheReadAheadBound) {
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 30000\r\n\r\n";
    const std::string body = pattern(30000);
    enum Reader { HEADER, READ, RELAY };
    for (Reader reader : {HEADER, READ, RELAY}) {
        SCOPED_TRACE(reader);
        Pair client, server;
        CONNECTION_T* one = connection_on(client);
        one->server = new Socket(server.take());
        one->client_keepalive = one->server_keepalive = 1;
        int sending = client.peer;
        fcntl(sending, F_SETFL, fcntl(sending, F_GETFL) | O_NONBLOCK);
        std::atomic<bool> stop{false};
        std::atomic<size_t> sent{0};
        std::thread flood([&] {
            const std::string piece(65536, 'G');
            while (!stop)
                if (ssize_t n = send(sending, piece.data(), piece.size(), MSG_NOSIGNAL); n > 0)
                    sent += static_cast<size_t>(n);
                else
                    usleep(1000);
        });
        // The answer comes once the client has sent far beyond the bound.
        std::thread origin([&] {
            for (int waited = 0; sent < 4 * NET_READ_AHEAD_MAX && waited < 2000; waited++)
                usleep(1000);
            usleep(300000);
            send_all(server.peer, reader == HEADER ? head : body);
        });
        if (reader == HEADER) {
            char* text = header_get(one, SIDE_SERVER, 5);
            EXPECT_EQ(std::string(text != nullptr ? text : ""), head);
            free(text);
        } else if (reader == READ) {
            Filebuf fb;
            EXPECT_EQ(net_filebuf_read(&fb, one, SIDE_SERVER, 30000), 1);
            EXPECT_EQ(fb.size, 30000u);
        } else {
            EXPECT_EQ(net_transfer(one, SIDE_SERVER, 30000), 30000);
            EXPECT_FALSE(one->flags & CONN_TRANSFER_FAILED);
        }
        origin.join();
        stop = true;
        flood.join();
        EXPECT_GT(sent.load(), 2 * NET_READ_AHEAD_MAX);
        EXPECT_LE(one->client->read_pending, NET_READ_AHEAD_MAX + 65536u);
        release_connection(one);
    }
}

TEST_F(RelayTest, IdleTunnelEndsAfterTheTimeout) {
    send_all(client_link.peer, "hello");
    EXPECT_EQ(net_proxy(conn, -1), 5);
    EXPECT_EQ(read_until(server_link.peer, "hello", 2), "hello");
    // Its category once: the logger writes it.
    EXPECT_NE(log().find("] network: [IP: "), std::string::npos) << log();
    EXPECT_NE(log().find("] tunnel idle for 1 seconds, closed"), std::string::npos) << log();
    EXPECT_EQ(log().find("network: network:"), std::string::npos) << log();
}

TEST_F(RelayTest, BytesBufferedBeforeTheTunnelGoUpAtOnce) {
    // The client spoke right after its CONNECT: the header reader left those
    // bytes in the client socket's buffer, and nothing more is coming until
    // the server answers them.
    send_all(client_link.peer, "early");
    ASSERT_EQ(conn->client->Read(nullptr, -1), 5);
    std::string at_server, at_client;
    std::thread server_side([&] {
        at_server = read_until(server_link.peer, "early", 3);
        send_all(server_link.peer, "reply");
    });
    std::thread client_side([&] {
        at_client = read_until(client_link.peer, "reply", 4);
        client_link.close_peer();
    });
    net_proxy(conn, -1);
    server_side.join();
    client_side.join();
    EXPECT_EQ(at_server, "early");
    EXPECT_EQ(at_client, "reply");
}

TEST_F(RelayTest, TunnelWithLengthStopsThere) {
    send_all(client_link.peer, "0123456789");
    EXPECT_EQ(net_proxy(conn, 4), 4);
    EXPECT_EQ(read_until(server_link.peer, "3", 2), "0123");
}

// The body of a 206 or of an error page whose origin pauses for longer
// than a second still arrives whole: every read waits the I/O time-out.
TEST_F(RelayTest, NonOkResponseBodyWaitsTheIoTimeout) {
    conn->response = header_new();
    general.timeout = 5;
    apply_general();
    for (int status : {206, 404}) {
        for (bool relayed : {false, true}) {
            SCOPED_TRACE(std::to_string(status) + (relayed ? " relayed" : " read"));
            conn->response->status = status;
            conn->flags = 0;
            std::thread origin([&] {
                send_all(server_link.peer, "part one ");
                usleep(1500000);
                send_all(server_link.peer, "and two");
            });
            Filebuf fb;
            if (relayed) {
                EXPECT_EQ(net_transfer(conn, SIDE_SERVER, 16), 16);
                EXPECT_EQ(read_until(client_link.peer, "part one and two", 5), "part one and two");
            } else {
                EXPECT_EQ(net_filebuf_read(&fb, conn, SIDE_SERVER, 16), 1);
                EXPECT_EQ(std::string(fb.data, fb.size), "part one and two");
            }
            origin.join();
            EXPECT_FALSE(failed());
        }
    }
}

// The wait for a slow peer counts its progress: a reader taking a little at
// a time, far slower than the time-out would allow for its whole queue, gets
// everything; one that takes nothing, or stops, is let go a time-out after
// its last progress.
TEST_F(RelayTest, AWaitForASlowPeerLastsWhileItTakesBytes) {
    struct Case {
        const char* name;
        int64_t read_ms; // how long the peer reads (-1: to the end)
        bool delivered;
    };
    for (const Case& c : {Case{"steady", -1, true}, Case{"nothing", 0, false},
                          Case{"stops", 1500, false}}) {
        SCOPED_TRACE(c.name);
        Pair pair;
        Socket sock(pair.take());
        // More than the system's buffer of the pair holds, and more than
        // the peer that stops takes before it does.
        std::string bytes = pattern(500000);
        sock.Blocking(false);
        ASSERT_NE(sock.Write(bytes.data(), static_cast<int>(bytes.size())), -1);
        ASSERT_GT(sock.write_pending, 0u);
        int peer = pair.peer;
        int64_t began = monotonic_milliseconds();
        int64_t last_read = began;
        std::atomic<bool> waited{false};
        std::thread reader([&] {
            // 8 KB every 80 ms: 100 KB/s, some three seconds until all is
            // handed to the system; its buffer takes more than the
            // time-out to empty.
            std::string got;
            char piece[8192];
            while (c.read_ms < 0 || monotonic_milliseconds() - began < c.read_ms) {
                usleep(80000);
                ssize_t n = recv(peer, piece, sizeof piece, MSG_DONTWAIT);
                if (n == 0)
                    break;
                if (n > 0) {
                    got.append(piece, static_cast<size_t>(n));
                    last_read = monotonic_milliseconds();
                }
                // Everything came, or the wait is over and nothing more comes.
                if (got.size() == bytes.size() || (n < 0 && waited))
                    break;
            }
        });
        bool delivered = net_drain(&sock, 1);
        int error = errno;
        int64_t ended = monotonic_milliseconds();
        waited = true;
        reader.join();
        EXPECT_EQ(delivered, c.delivered);
        if (!c.delivered) {
            EXPECT_EQ(error, ETIMEDOUT);
            EXPECT_TRUE(sock.hung_up);
            EXPECT_GE(ended - last_read, 1000);
            EXPECT_LT(ended - last_read, 1000 + 2 * PEER_LOOK_MS + 1000);
        } else {
            EXPECT_GT(ended - began, 2000); // it took longer than the time-out
        }
    }
}

} // namespace
