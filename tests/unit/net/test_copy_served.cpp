// A client served from the copy it fills, over socket pairs and a real cache
// section: the relay of a response being stored (http_transfer, as the
// request road runs it, then answer_end) with a client that reads nothing
// while another request follows the copy, for every framing of the answer.
// The fill goes on at the origin's pace and the client then gets the whole
// body in its framing; a client that stops is let go without cutting the
// fill; a copy that stops growing hands the client over to the origin's
// bytes; without a follower the client's pace holds, as before.
#include <gtest/gtest.h>

#include <errno.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "cache/cache.h"
#include "core/misc_time.h"
#include "http/answer_body.h"
#include "http/header.h"
#include "http/header_io.h"
#include "http/proto_http.h"
#include "net/copy_served.h"
#include "net/relay.h"
#include "support/cache_test_support.h"
#include "support/section_test_support.h"
#include "support/upstream_test_support.h"

using namespace nettest;
using cachetest::pattern;

namespace {

const char* const URL = "http://origin.test:80/file";

// How the origin frames the body, and so what the answer to an HTTP/1.1
// client is: "length" as it came, "chunked" in the origin's chunks,
// "until_close" (the origin closes to end it) in chunks of the relay's.
struct Framing {
    const char* name;
    const char* header;
    bool origin_chunks;
    bool until_close;
    bool answer_chunked() const { return origin_chunks || until_close; }
};

const Framing LENGTH = {"length", "Content-Length: %zu\r\n", false, false};
const Framing CHUNKED = {"chunked", "Transfer-Encoding: chunked\r\n", true, false};
const Framing UNTIL_CLOSE = {"until_close", "", false, true};

// The origin's bytes for the body in its framing: chunks of 50000 bytes.
std::string framed_by_origin(const Framing& framing, const std::string& body) {
    if (!framing.origin_chunks)
        return body;
    std::string out;
    for (size_t at = 0; at < body.size(); at += 50000) {
        size_t n = std::min<size_t>(50000, body.size() - at);
        char line[32];
        snprintf(line, sizeof line, "%zx\r\n", n);
        out += line + body.substr(at, n) + "\r\n";
    }
    return out + "0\r\n\r\n";
}

// The body of a chunked answer; `whole` tells whether its last chunk came
// and every chunk was framed right.
std::string unchunked(const std::string& text, bool* whole) {
    std::string body;
    size_t at = 0;
    *whole = false;
    for (;;) {
        size_t end = text.find("\r\n", at);
        if (end == std::string::npos)
            return body;
        size_t size = strtoul(text.substr(at, end - at).c_str(), nullptr, 16);
        at = end + 2;
        if (size == 0) {
            *whole = text.compare(at, 2, "\r\n") == 0 && at + 2 == text.size();
            return body;
        }
        if (at + size + 2 > text.size() || text.compare(at + size, 2, "\r\n") != 0)
            return body + text.substr(at, std::min(size, text.size() - at));
        body += text.substr(at, size);
        at += size + 2;
    }
}

// What the client receives of its answer: up to the last chunk of a chunked
// one (the body, letters only, never holds its text), else `size` bytes;
// less when the proxy goes silent for 5 s.
std::string read_answer(int fd, const Framing& framing, size_t size) {
    if (framing.answer_chunked())
        return read_until(fd, "0\r\n\r\n", 5);
    std::string got;
    char piece[65536];
    while (got.size() < size) {
        struct pollfd entry = {fd, POLLIN, 0};
        if (poll(&entry, 1, 5000) != 1)
            break;
        ssize_t n = read(fd, piece, std::min(sizeof piece, size - got.size()));
        if (n <= 0)
            break;
        got.append(piece, static_cast<size_t>(n));
    }
    return got;
}

class CopyServedTest : public LinkedConnectionFixture {
protected:
    CACHEMAP* follower = nullptr;

    void SetUp() override {
        LinkedConnectionFixture::SetUp();
        // Room for a busy host where no client is to be let go; the tests of
        // clients that stop set their own.
        io_timeout(10);
        configure_cache("8M");
        conn->request = http_header_parse_request(
            "GET http://origin.test/file HTTP/1.1\r\nHost: origin.test\r\n\r\n");
        ASSERT_NE(conn->request, nullptr);
    }
    void TearDown() override {
        if (follower != nullptr)
            cache_section->cache_close(follower, false);
        if (conn->cachemap != nullptr) {
            if (conn->flags & CONN_CACHE_STORE)
                cache_section->invalidate(conn->cachemap);
            else
                cache_section->cache_close(conn->cachemap, false);
            conn->cachemap = nullptr;
        }
        copy_served_free(conn);
        LinkedConnectionFixture::TearDown();
    }

    void io_timeout(int seconds) {
        general.timeout = seconds;
        apply_general();
    }

    static void configure_cache(const std::string& max_size) {
        sectiontest::load(*cache_section,
                          "<cache>" + sectiontest::elements({{"enabled", "true"},
                                                             {"memory_size", "64M"},
                                                             {"memory_free_extra", "1M"},
                                                             {"max_size", max_size},
                                                             {"prefetch_window", "60"}}) +
                              "</cache>");
    }

    // The response is stored as it is relayed (the road's cache_open), and
    // with `followed` another request holds the copy, as a follower does.
    void begin_fill(const Framing& framing, size_t size, bool followed) {
        char fields[64];
        snprintf(fields, sizeof fields, framing.header, size);
        std::string head = std::string("HTTP/1.1 200 OK\r\nCache-Control: max-age=600\r\n") +
                           fields + "\r\n";
        conn->response = http_header_parse_response(head.c_str());
        ASSERT_NE(conn->response, nullptr);
        conn->cachemap = cache_section->cache_open(conn, URL, head.c_str(), CACHE_WRITING);
        ASSERT_NE(conn->cachemap, nullptr);
        conn->flags |= CONN_CACHE_STORE;
        answer_framing_settle(conn);
        if (followed) {
            follower = cache_section->cache_open(nullptr, URL, nullptr, 0);
            ASSERT_EQ(follower, conn->cachemap);
        }
    }

    // The origin sends the body in its framing (and closes after a body
    // that ends so), from a thread the caller joins.
    std::thread origin(const Framing& framing, const std::string& body) {
        std::string bytes = framed_by_origin(framing, body);
        int fd = server_link.peer;
        bool closes = framing.until_close;
        return std::thread([fd, bytes, closes] {
            send_all(fd, bytes);
            if (closes)
                shutdown(fd, SHUT_WR);
        });
    }

    // The relay as the streamed road runs it: the body, then the answer's
    // end.
    void relay_and_end() {
        http_transfer(conn, SIDE_SERVER);
        answer_end(conn, !(conn->flags & CONN_TRANSFER_FAILED));
    }

    // The body the client received, and whether it ended as a whole one.
    static std::string received_body(const Framing& framing, const std::string& text,
                                     size_t size, bool* whole) {
        if (!framing.answer_chunked()) {
            *whole = text.size() == size;
            return text;
        }
        return unchunked(text, whole);
    }

    int flags_of_copy() { return cache_section->flag_get(conn->cachemap); }
};

class CopyServedFramingTest : public CopyServedTest,
                              public ::testing::WithParamInterface<Framing> {};

// With a follower, a client that reads nothing does not hold the fill: the
// relay takes the whole body from the origin into the copy, then the client
// gets all of it from the copy, in its framing, and the copy is finished
// before the client has taken the rest.
TEST_P(CopyServedFramingTest, AClientFallingBehindAFollowedFillIsServedFromTheCopy) {
    const Framing& framing = GetParam();
    std::string body = pattern(1500000);
    begin_fill(framing, body.size(), true);
    std::thread sender = origin(framing, body);
    http_transfer(conn, SIDE_SERVER);
    sender.join();
    // Nothing was read by the client, and the origin's body is all in.
    EXPECT_NE(conn->copy_served, nullptr);
    EXPECT_EQ(cache_section->get_cachemap_size(conn->cachemap), body.size());
    EXPECT_FALSE(conn->flags & CONN_TRANSFER_FAILED);
    EXPECT_TRUE(log().find("served from the copy") != std::string::npos);

    std::string text;
    std::thread client([&] { text = read_answer(client_link.peer, framing, body.size()); });
    answer_end(conn, true);
    client.join();
    bool whole = false;
    std::string got = received_body(framing, text, body.size(), &whole);
    EXPECT_TRUE(whole);
    EXPECT_TRUE(got == body) << got.size() << " of " << body.size();
    // The fill was finished for the follower; the request now only reads it.
    EXPECT_EQ(conn->copy_served, nullptr);
    EXPECT_FALSE(conn->flags & CONN_CACHE_STORE);
    EXPECT_EQ(flags_of_copy() & (CACHE_WRITING | CACHE_INVALID), 0);
    EXPECT_EQ(conn->client_keepalive, 1);
}

// Without a follower the client's pace holds: a client that reads nothing
// is let go after the time-out, the transfer failed, and the copy, held by
// this request alone, is dropped.
TEST_F(CopyServedTest, WithoutAFollowerAStoppedClientEndsTheFill) {
    io_timeout(1);
    const Framing& framing = LENGTH;
    std::string body = pattern(3000000);
    begin_fill(framing, body.size(), false);
    std::thread sender = origin(framing, body);
    int64_t began = monotonic_milliseconds();
    http_transfer(conn, SIDE_SERVER);
    int64_t took = monotonic_milliseconds() - began;
    // The origin, still sending, learns that the proxy has gone.
    shutdown(conn->server->fd, SHUT_RDWR);
    sender.join();
    EXPECT_EQ(conn->copy_served, nullptr);
    EXPECT_TRUE(conn->flags & CONN_TRANSFER_FAILED);
    EXPECT_EQ(conn->client_keepalive, 0);
    EXPECT_GE(took, 1000); // not before it took nothing for the time-out
    EXPECT_TRUE(log().find("client did not take the relayed data in time") != std::string::npos);
    EXPECT_TRUE(flags_of_copy() & CACHE_INVALID);
}

// A client served from the copy that stops reading while the fill goes on
// is let go once it took nothing for the time-out; the fill goes on without
// it for the follower and ends whole.
TEST_F(CopyServedTest, AStoppedClientOfAFollowedFillIsLetGoAndTheFillGoesOn) {
    io_timeout(1);
    const Framing& framing = CHUNKED;
    std::string body = pattern(1500000);
    begin_fill(framing, body.size(), true);
    std::string bytes = framed_by_origin(framing, body);
    int fd = server_link.peer;
    // The origin sends half at once and the rest over more than the
    // time-out.
    std::thread sender([fd, bytes] {
        size_t half = bytes.size() / 2;
        send_all(fd, bytes.substr(0, half));
        for (size_t at = half; at < bytes.size(); at += 50000) {
            usleep(150000);
            send_all(fd, bytes.substr(at, 50000));
        }
    });
    http_transfer(conn, SIDE_SERVER);
    sender.join();
    EXPECT_FALSE(conn->flags & CONN_TRANSFER_FAILED);
    EXPECT_EQ(conn->client, nullptr);
    EXPECT_TRUE(conn->flags & CONN_NO_CLIENT);
    EXPECT_TRUE(log().find("client did not take the relayed data in time") != std::string::npos);
    EXPECT_TRUE(log().find("allowing transfer with no client to continue") != std::string::npos);
    EXPECT_EQ(cache_section->get_cachemap_size(conn->cachemap), body.size());
    answer_end(conn, true);
    cache_section->cache_close(conn->cachemap, true);
    conn->cachemap = nullptr;
    EXPECT_EQ(cache_section->flag_get(follower) & (CACHE_WRITING | CACHE_INVALID), 0);
}

// A client that stops once the fill has ended is let go at the end of its
// answer: the answer is cut, the copy stays whole for the follower.
TEST_F(CopyServedTest, AClientThatStopsAfterTheFillLosesOnlyItsOwnAnswer) {
    // Longer than the fill takes, even on a busy host.
    io_timeout(3);
    const Framing& framing = LENGTH;
    std::string body = pattern(1500000);
    begin_fill(framing, body.size(), true);
    std::thread sender = origin(framing, body);
    relay_and_end();
    sender.join();
    EXPECT_TRUE(conn->flags & CONN_TRANSFER_FAILED);
    EXPECT_EQ(conn->client_keepalive, 0);
    EXPECT_TRUE(log().find("client did not take the relayed data in time") != std::string::npos);
    EXPECT_FALSE(conn->flags & CONN_CACHE_STORE);
    EXPECT_EQ(flags_of_copy() & (CACHE_WRITING | CACHE_INVALID), 0);
    EXPECT_EQ(cache_section->get_cachemap_size(follower), body.size());
}

// The copy outgrows the largest object while its client is served from it:
// the copy is no longer kept, and the client gets the rest through the
// followers' window, in one answer that ends whole in its framing. (A body
// with a length beyond the largest object is never stored: the framings
// without a length only.)
class CopyServedUnsizedTest : public CopyServedFramingTest {};

TEST_P(CopyServedUnsizedTest, AClientOfACopyThatStopsGrowingGetsTheRestFromTheOrigin) {
    const Framing& framing = GetParam();
    configure_cache("600K");
    std::string body = pattern(1500000);
    begin_fill(framing, body.size(), true);
    std::thread sender = origin(framing, body);
    std::string text;
    // The client reads, but later than the origin sends.
    std::thread client([&] {
        usleep(300000);
        text = read_answer(client_link.peer, framing, body.size());
    });
    relay_and_end();
    sender.join();
    client.join();
    bool whole = false;
    std::string got = received_body(framing, text, body.size(), &whole);
    EXPECT_TRUE(whole);
    EXPECT_TRUE(got == body) << got.size() << " of " << body.size();
    EXPECT_FALSE(conn->flags & CONN_TRANSFER_FAILED);
    EXPECT_TRUE(log().find("is no longer kept (larger than the largest object)") !=
                std::string::npos);
    EXPECT_TRUE(flags_of_copy() & CACHE_INVALID);
}

std::string framing_name(const ::testing::TestParamInfo<Framing>& info) {
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Framings, CopyServedFramingTest,
                         ::testing::Values(LENGTH, CHUNKED, UNTIL_CLOSE), framing_name);
INSTANTIATE_TEST_SUITE_P(Framings, CopyServedUnsizedTest, ::testing::Values(CHUNKED, UNTIL_CLOSE),
                         framing_name);

} // namespace
