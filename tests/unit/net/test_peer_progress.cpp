// PeerProgress through a blocking Socket send over real loopback TCP: a
// reader whose receive window stays closed between its reads is judged by
// the room it makes, with the closed window's allowance; one that reads
// nothing is given up once that allowance is over, not before; the
// allowance follows the room the peer was seen to make at once, its first
// fill (all its system took before its window first closed) included.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/misc_time.h"
#include "net/peer_progress.h"
#include "net/socket.h"
#include "support/net_test_support.h"

namespace {

class PeerProgressTest : public nettest::NetTest {};

// A TCP connection on loopback: `sender` is the accepted end, with a small
// send buffer so that a send waits for the reader soon; `reader` the
// connecting end, with a receive buffer of its own size (fixed, so that
// the system does not grow it as it learns the reader's pace).
struct TcpPair {
    int sender = -1;
    int reader = -1;
    explicit TcpPair(int receive_buffer, int send_buffer = 32768) {
        nettest::Listener listener;
        reader = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        setsockopt(reader, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        struct sockaddr_in to = {};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(listener.port));
        inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
        if (connect(reader, reinterpret_cast<struct sockaddr*>(&to), sizeof to) == 0)
            sender = listener.accept_one();
        if (sender != -1)
            setsockopt(sender, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
    }
    ~TcpPair() {
        if (reader != -1)
            close(reader);
    }
    // Hands `sender` over (to a Socket, which closes it).
    int take() {
        int fd = sender;
        sender = -1;
        return fd;
    }
};

// The sender's end as the proxy's socket for a client.
Socket* client_socket(TcpPair& pair) {
    Socket* sock = new Socket(pair.take());
    sock->closed_window_waited = true;
    return sock;
}

// What the reader's system holds now, up to `most` bytes, without waiting.
size_t drain_now(int fd, std::string* into, size_t most) {
    char buffer[65536];
    size_t total = 0;
    while (total < most) {
        size_t want = most - total < sizeof buffer ? most - total : sizeof buffer;
        ssize_t got = recv(fd, buffer, want, MSG_DONTWAIT);
        if (got <= 0)
            return total;
        into->append(buffer, static_cast<size_t>(got));
        total += static_cast<size_t>(got);
    }
    return total;
}

// What the reader's system holds for it (bytes received, not read).
int reader_holds(int fd) {
    int queued = -1;
    ioctl(fd, FIONREAD, &queued);
    return queued;
}

// The sender's view of its peer: what it acknowledged, the room it
// advertises beyond, and the segment size.
struct WindowSeen {
    uint64_t acked = 0;
    uint64_t room = 0;
    uint64_t segment = 0;
};

WindowSeen window_seen(int fd) {
    struct tcp_info info = {};
    socklen_t length = sizeof info;
    WindowSeen seen;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) == 0) {
        seen.acked = info.tcpi_bytes_acked;
        seen.room = info.tcpi_snd_wnd;
        seen.segment = info.tcpi_snd_mss;
    }
    return seen;
}

// The allowance of a client whose window is closed, for the most room it
// was seen to make at once, and a time-out of `timeout_ms`.
int64_t closed_allowance_ms(uint64_t room, int64_t timeout_ms) {
    if (room < PEER_ROOM_FLOOR)
        room = PEER_ROOM_FLOOR;
    int64_t freeing = static_cast<int64_t>(room * 1000 / PEER_STEADY_RATE);
    int64_t most = static_cast<int64_t>(PEER_CLOSED_WINDOW_MOST_SECONDS) * 1000;
    if (freeing > most)
        freeing = most;
    return freeing > timeout_ms ? freeing : timeout_ms;
}

// A reader that takes up to `piece` bytes every `pause_us` while the send
// goes on, then the rest as it comes, until it has `total` bytes.
struct PacedReader {
    std::string received;
    std::atomic<bool> sent{false};
    std::thread thread;

    PacedReader(int fd, size_t total, size_t piece, useconds_t pause_us) {
        struct timeval bound = {20, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
        thread = std::thread([this, fd, total, piece, pause_us] {
            int64_t end = monotonic_milliseconds() + 60000;
            while (received.size() < total && monotonic_milliseconds() < end) {
                if (!sent.load()) {
                    usleep(pause_us);
                    drain_now(fd, &received, piece);
                    continue;
                }
                char buffer[65536];
                ssize_t got = recv(fd, buffer, sizeof buffer, 0);
                if (got <= 0)
                    break;
                received.append(buffer, static_cast<size_t>(got));
            }
        });
    }
};

// Readers of one blocking send, with a send limit of one second; each send
// goes through whole. Slow but steady ones, whose sends last more than twice
// the limit:
// - taking 96 KiB every 2.5 seconds: the sender's system shows writable no
//   more often than that, longer than the limit, and between two reads the
//   reader's window is closed and nothing it does shows. It is judged by
//   the room each read makes, with the closed window's allowance, and the
//   Socket remembers how much room it makes at once after such a pause;
// - taking up to 64 KiB every 250 ms: it frees the third of the sender's
//   512 KiB buffer that the system waits for before it shows the socket
//   writable only after more than the limit, while what it takes shows at
//   every look: the limit counts from the last progress, not from the
//   send's start.
TEST_F(PeerProgressTest, SlowButSteadyReadersKeepTheirSends) {
    struct Case {
        const char* name;
        int receive_buffer;
        int send_buffer;
        size_t bytes;
        size_t piece;
        useconds_t pause_us;
        int64_t took_more_ms; // the send lasts longer than this
        // What the Socket learns of the room it makes at once.
        uint64_t room_at_least;
        uint64_t room_at_most;
    } cases[] = {
        {"its window closed between reads", 65536, 32768, 450000, 98304, 2500000, 2000, 65536,
         UINT64_MAX},
        {"slower than the send buffer's wake-up", 4096, 262144, 800000, 65536, 250000, 2000, 0,
         UINT64_MAX},
        // Its window never holds a segment, but it never pauses: what it
        // takes between two looks is its pace, not room made at once. Only
        // its first fill counts: what its system took before the first
        // look found its window closed, a few of its buffers at most.
        {"fast, with a window smaller than a segment", 4096, 32768, 8000000, 1 << 20, 1000, 0,
         0, 256 * 1024},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TcpPair pair(c.receive_buffer, c.send_buffer);
        ASSERT_NE(pair.sender, -1);
        std::unique_ptr<Socket> sock(client_socket(pair));
        sock->SetSendLimit(1);
        ASSERT_EQ(sock->Blocking(true), 0);
        const std::string bytes(c.bytes, 'w');
        PacedReader reader(pair.reader, bytes.size(), c.piece, c.pause_us);
        int64_t begin = monotonic_milliseconds();
        int written = sock->Write(bytes.data(), static_cast<int>(bytes.size()));
        int64_t took = monotonic_milliseconds() - begin;
        int flushed = sock->Flush();
        reader.sent = true;
        reader.thread.join();
        EXPECT_NE(written, -1);
        EXPECT_EQ(flushed, 0);
        EXPECT_FALSE(sock->send_failed);
        EXPECT_GT(took, c.took_more_ms);
        EXPECT_GE(sock->peer_room_step, c.room_at_least);
        EXPECT_LE(sock->peer_room_step, c.room_at_most);
        EXPECT_EQ(reader.received.size(), bytes.size());
        EXPECT_TRUE(reader.received == bytes);
    }
}

// Readers that take nothing: each one's window closes once its system has
// taken what it holds, and it is given up once it could have freed that
// first fill at the steady rate (at least PEER_ROOM_FLOOR), not before.
// Side by side, each with a send of its own (a client's socket: see the
// server's below).
TEST_F(PeerProgressTest, AReaderThatTakesNothingIsGivenUpOnceItCouldHaveFreedItsFirstFill) {
    struct Case {
        const char* name;
        int receive_buffer;
        // Filled in by the case's thread.
        int64_t took = 0;
        int written = 0;
        int error = 0;
        bool failed = false;
        uint64_t first_fill = 0; // what the reader's system took
        uint64_t room_counted = 0;
    } cases[] = {
        {"a small buffer: the least room", 4096},
        {"a first fill beyond the least room", 32768},
    };
    std::vector<std::thread> sends;
    std::vector<std::unique_ptr<TcpPair>> pairs;
    for (Case& c : cases) {
        pairs.emplace_back(new TcpPair(c.receive_buffer));
        ASSERT_NE(pairs.back()->sender, -1) << c.name;
    }
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        Case* c = &cases[i];
        TcpPair* pair = pairs[i].get();
        sends.emplace_back([c, pair] {
            std::unique_ptr<Socket> sock(client_socket(*pair));
            sock->SetSendLimit(1);
            sock->Blocking(true);
            const std::string bytes(8 * 1024 * 1024, 'n');
            int64_t begin = monotonic_milliseconds();
            c->written = sock->Write(bytes.data(), static_cast<int>(bytes.size()));
            c->error = errno;
            c->took = monotonic_milliseconds() - begin;
            c->failed = sock->send_failed;
            c->room_counted = sock->peer_room_step;
            c->first_fill = static_cast<uint64_t>(reader_holds(pair->reader));
        });
    }
    for (std::thread& send : sends)
        send.join();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.written, -1);
        EXPECT_EQ(c.error, ETIMEDOUT);
        EXPECT_TRUE(c.failed);
        // What it acknowledged, and less than a segment of room beyond.
        EXPECT_GE(c.room_counted, c.first_fill);
        EXPECT_LT(c.room_counted, c.first_fill + 65536 + 1);
        int64_t allowance = closed_allowance_ms(c.room_counted, 1000);
        EXPECT_GE(allowance, static_cast<int64_t>(PEER_ROOM_FLOOR * 1000 / PEER_STEADY_RATE));
        EXPECT_GE(c.took, allowance - 100);
        EXPECT_LT(c.took, allowance + 5000);
    }
    // The second reader's first fill is beyond the least room: it is
    // given longer than the first.
    EXPECT_GT(cases[1].room_counted, PEER_ROOM_FLOOR);
    EXPECT_GT(cases[1].took, cases[0].took + 5000);
}

// A server that takes nothing is given the time-out alone, closed window
// or not: it reads what it is sent, at no person's pace.
TEST_F(PeerProgressTest, AServerThatTakesNothingIsGivenUpAfterTheTimeOut) {
    TcpPair pair(65536);
    ASSERT_NE(pair.sender, -1);
    Socket sock(pair.take());
    sock.SetSendLimit(1);
    ASSERT_EQ(sock.Blocking(true), 0);
    const std::string bytes(4 * 1024 * 1024, 's');
    int64_t begin = monotonic_milliseconds();
    int written = sock.Write(bytes.data(), static_cast<int>(bytes.size()));
    int error = errno;
    int64_t took = monotonic_milliseconds() - begin;
    EXPECT_EQ(written, -1);
    EXPECT_EQ(error, ETIMEDOUT);
    EXPECT_GE(took, 900);
    EXPECT_LT(took, 5000);
}

// PeerProgress on its own, over a connection whose peer reads nothing: the
// allowance is the time-out while bytes may still go, and once the peer's
// window is closed the time it takes to free, at the steady rate, the most
// room it was seen to make at once: its first fill (what its system holds,
// and less than a segment beyond), or more room seen before, at least
// PEER_ROOM_FLOOR, at most PEER_CLOSED_WINDOW_MOST_SECONDS.
TEST_F(PeerProgressTest, TheAllowanceGrowsOnlyOnceThePeersWindowIsClosed) {
    struct Case {
        const char* name;
        int receive_buffer;
        uint64_t room_seen; // room it was seen to make at once before
        enum { FLOOR, FIRST_FILL, ROOM_SEEN, MOST } given;
    } cases[] = {
        {"a small first fill", 4096, 0, Case::FLOOR},
        {"a first fill beyond the least room", 65536, 0, Case::FIRST_FILL},
        {"less room seen before than its first fill", 65536, 4096, Case::FIRST_FILL},
        {"more room seen before", 65536, 140 * 1024, Case::ROOM_SEEN},
        {"more room seen than the longest wait frees", 65536, 1 << 20, Case::MOST},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TcpPair pair(c.receive_buffer);
        ASSERT_NE(pair.sender, -1);
        std::unique_ptr<Socket> owned(client_socket(pair));
        Socket& sock = *owned;
        sock.peer_room_step = c.room_seen;
        PeerProgress progress(&sock, 2);
        EXPECT_TRUE(progress.alive());
        EXPECT_EQ(progress.allowance_ms(), 2000);
        // Bytes go on being offered: the peer's buffer fills, then the
        // system's, and the peer's window closes.
        sock.Blocking(false);
        const std::string block(65536, 'f');
        ASSERT_TRUE(nettest::wait_until([&] {
            if (sock.write_pending == 0)
                sock.Write(block.data(), static_cast<int>(block.size()));
            else
                sock.Write(nullptr, -1);
            progress.alive();
            return progress.allowance_ms() > 2000;
        }));
        uint64_t holds = static_cast<uint64_t>(reader_holds(pair.reader));
        WindowSeen seen = window_seen(sock.fd);
        EXPECT_LT(seen.room, seen.segment);
        uint64_t room = sock.peer_room_step;
        EXPECT_EQ(progress.allowance_ms(), closed_allowance_ms(room, 2000));
        switch (c.given) {
        case Case::FLOOR:
            EXPECT_LT(room, PEER_ROOM_FLOOR);
            EXPECT_EQ(progress.allowance_ms(),
                      static_cast<int64_t>(PEER_ROOM_FLOOR * 1000 / PEER_STEADY_RATE));
            break;
        case Case::FIRST_FILL:
            EXPECT_GT(holds, PEER_ROOM_FLOOR);
            EXPECT_GE(room, holds);
            EXPECT_LT(room, holds + seen.segment + 1);
            EXPECT_EQ(progress.allowance_ms(),
                      static_cast<int64_t>(room * 1000 / PEER_STEADY_RATE));
            break;
        case Case::ROOM_SEEN:
            EXPECT_EQ(room, c.room_seen);
            EXPECT_EQ(progress.allowance_ms(),
                      static_cast<int64_t>(c.room_seen * 1000 / PEER_STEADY_RATE));
            break;
        case Case::MOST:
            EXPECT_EQ(progress.allowance_ms(),
                      static_cast<int64_t>(PEER_CLOSED_WINDOW_MOST_SECONDS) * 1000);
            break;
        }
        // Its close does not wait for a peer that takes nothing.
        sock.hung_up = true;
    }
}

// A wait often ends because the peer made room (its system took the rest
// of a send), and the next wait begins at once: room it made between the
// two, after a pause with its window closed, is made at once as much as
// room seen within one wait. Not so without a pause, nor when the next
// wait begins long after (the peer's pace, not one step).
TEST_F(PeerProgressTest, RoomMadeBetweenTwoWaitsCountsWhenItFollowsAPause) {
    struct Case {
        const char* name;
        int looks_closed; // looks of the first wait, all finding it closed
        int gap_ms;       // between the reader's taking and the next wait
        bool counted;
    } cases[] = {
        {"after a pause, the next wait at once", PEER_PAUSE_LOOKS, 0, true},
        {"without a pause", PEER_PAUSE_LOOKS - 1, 0, false},
        {"the next wait long after", PEER_PAUSE_LOOKS,
         static_cast<int>(PEER_WAITS_APART_MS) + 1000, false},
    };
    const size_t taken_between = 512 * 1024;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A send buffer that holds more than the reader takes between the
        // waits, so that its system's taking shows at once.
        TcpPair pair(65536, 1 << 20);
        ASSERT_NE(pair.sender, -1);
        std::unique_ptr<Socket> owned(client_socket(pair));
        Socket& sock = *owned;
        sock.Blocking(false);
        const std::string block(65536, 'b');
        ASSERT_TRUE(nettest::wait_until([&] {
            if (sock.write_pending == 0)
                sock.Write(block.data(), static_cast<int>(block.size()));
            else
                sock.Write(nullptr, -1);
            WindowSeen seen = window_seen(sock.fd);
            return sock.write_pending > 0 && seen.room < seen.segment;
        }));
        {
            PeerProgress first(&sock, 60);
            for (int look = 1; look < c.looks_closed; look++)
                EXPECT_TRUE(first.alive());
        }
        // Its first fill was counted at the first look: only what follows
        // counts here.
        sock.peer_room_step = 0;
        std::string taken = nettest::read_while(
            pair.reader, 5, [&](const std::string& got) { return got.size() < taken_between; });
        ASSERT_GE(taken.size(), taken_between);
        if (c.gap_ms > 0)
            usleep(static_cast<useconds_t>(c.gap_ms) * 1000);
        PeerProgress second(&sock, 60);
        // What it took less what its system held at the last look.
        if (c.counted)
            EXPECT_GT(sock.peer_room_step, taken_between / 2);
        else
            EXPECT_EQ(sock.peer_room_step, 0u);
        sock.hung_up = true;
    }
}

// A body goes out in many waits (a send, a piece, a drain of the queue),
// each with a PeerProgress of its own, and the system may take a wait's
// bytes without the peer taking any (its send buffer grows), which ends
// that wait. The time without progress is the peer's: a wait that begins
// while the peer took nothing since the last one goes on with its clock,
// so a peer that takes nothing is given up after the time-out counted from
// its last progress, however many waits it is written in; one that takes
// bytes between two waits starts the next one afresh.
TEST_F(PeerProgressTest, APeersTimeWithoutProgressRunsOnAcrossWaits) {
    struct Case {
        const char* name;
        size_t read_between_waits; // bytes the peer takes between two waits
        bool given_up;
    } cases[] = {
        {"it takes nothing", 0, true},
        // All it holds: less would free too little room to show.
        {"it takes what it holds between waits", 1 << 20, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TcpPair pair(65536);
        ASSERT_NE(pair.sender, -1);
        // A server's socket: given the time-out, closed window or not.
        Socket sock(pair.take());
        sock.SetSendLimit(1); // its close waits no longer than that
        sock.Blocking(false);
        const std::string block(65536, 'p');
        // The peer's buffer fills, then the system's, and bytes wait in
        // the Socket's queue: offered for half a second.
        int64_t offered_until = monotonic_milliseconds() + 500;
        while (monotonic_milliseconds() < offered_until) {
            if (sock.write_pending == 0)
                sock.Write(block.data(), static_cast<int>(block.size()));
            else
                sock.Write(nullptr, -1);
            usleep(1000);
        }
        int held = 0;
        ASSERT_EQ(ioctl(sock.fd, SIOCOUTQ, &held), 0);
        ASSERT_GT(held, 0);
        ASSERT_GT(sock.write_pending, 0u);
        int64_t begin = monotonic_milliseconds();
        int64_t given_up_after = -1;
        std::string taken;
        // Waits of 300 ms each, one after the other, for 4 s: twice the
        // time-out.
        while (monotonic_milliseconds() - begin < 4000) {
            PeerProgress wait(&sock, 2);
            int64_t wait_end = monotonic_milliseconds() + 300;
            bool alive = true;
            while (alive && monotonic_milliseconds() < wait_end) {
                alive = wait.alive();
                usleep(50000);
            }
            if (!alive) {
                given_up_after = monotonic_milliseconds() - begin;
                break;
            }
            if (c.read_between_waits > 0)
                drain_now(pair.reader, &taken, c.read_between_waits);
        }
        if (c.given_up) {
            EXPECT_GE(given_up_after, 1900);
            EXPECT_LT(given_up_after, 3000);
        } else {
            EXPECT_EQ(given_up_after, -1);
        }
    }
}

} // namespace
