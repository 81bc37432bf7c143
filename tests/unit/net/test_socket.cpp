// Socket: buffering, line reading, writing with queued bytes, callbacks,
// rate groups and byte counters, against a real socket pair.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/filebuf.h"
#include "core/misc_time.h"
#include "net/socket.h"
#include "support/net_test_support.h"

using nettest::Pair;

namespace {

class SocketTest : public nettest::NetTest {};

struct EventLog {
    std::vector<std::string> seen;
    int answer = 0;
};

int record_event(void* argument, unsigned length, char* data) {
    EventLog* events = static_cast<EventLog*>(argument);
    int len = static_cast<int>(length);
    events->seen.push_back(std::to_string(len) + ":" +
                           (data != nullptr && len > 0 ? std::string(data, static_cast<size_t>(len))
                                                       : std::string()));
    return events->answer;
}

// Fills the socket's send path until the kernel takes nothing more.
size_t fill_until_full(int fd) {
    int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    std::string chunk(65536, 'f');
    size_t total = 0;
    for (;;) {
        ssize_t n = send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
        if (n <= 0)
            break;
        total += static_cast<size_t>(n);
    }
    fcntl(fd, F_SETFL, flags);
    return total;
}

// What one read (with the wait given, -1 for none) returns of `text`, which
// the peer sends after `delay_us` from a thread of its own.
std::string read_sent_later(Socket& sock, int peer, const std::string& text, useconds_t delay_us,
                            int wait) {
    std::thread writer([&] {
        usleep(delay_us);
        nettest::send_all(peer, text);
    });
    char got[64] = {};
    int count = sock.Read(got, static_cast<int>(text.size()), wait);
    writer.join();
    return count > 0 ? std::string(got, static_cast<size_t>(count)) : std::to_string(count);
}

double seconds_since(const struct timespec& begin) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec - begin.tv_sec) +
           static_cast<double>(now.tv_nsec - begin.tv_nsec) / 1e9;
}

} // namespace

TEST_F(SocketTest, ReadServesBufferedBytesBeforeTheDescriptor) {
    Pair pair;
    Socket sock(pair.take());
    sock.PushFront("0123456789abcdefghijklmno", 25);
    char buf[32] = {};
    // No byte waits on the descriptor: the buffer alone answers at once.
    EXPECT_EQ(sock.Read(buf, 10, 1), 10);
    EXPECT_EQ(std::string(buf, 10), "0123456789");
    EXPECT_EQ(sock.read_pending, 15u);

    // A request larger than the buffer waits; a time-out takes nothing.
    EXPECT_EQ(sock.Read(buf, 20, 1), -1);
    EXPECT_EQ(sock.read_pending, 15u);

    // Once bytes arrive, the buffered ones come first.
    nettest::send_all(pair.peer, "XYZ");
    EXPECT_EQ(sock.Read(buf, 20, 5), 18);
    EXPECT_EQ(std::string(buf, 18), "abcdefghijklmnoXYZ");
}

TEST_F(SocketTest, PartialBufferThenDescriptorInOneRead) {
    Pair pair;
    Socket sock(pair.take());
    sock.PushFront("abcde", 5);
    nettest::send_all(pair.peer, "fghij");
    char buf[16] = {};
    EXPECT_EQ(sock.Read(buf, 10, 5), 10);
    EXPECT_EQ(std::string(buf, 10), "abcdefghij");
    EXPECT_EQ(sock.read_pending, 0u);
}

TEST_F(SocketTest, BufferModeAppendsAndFiresNoEvent) {
    Pair pair;
    Socket sock(pair.take());
    EventLog events;
    sock.CallBackAdd(record_event, &events, SOCKET_EVENT_READ | SOCKET_EVENT_ERROR);
    sock.PushFront("old", 3);
    nettest::send_all(pair.peer, "new!");
    EXPECT_EQ(sock.Read(nullptr, -1, 5), 4);
    EXPECT_EQ(sock.read_pending, 7u);
    EXPECT_EQ(std::string(sock.read_buffer, 7), "oldnew!");
    EXPECT_TRUE(events.seen.empty());

    char buf[8] = {};
    EXPECT_EQ(sock.Read(buf, 7), 7);
    ASSERT_EQ(events.seen.size(), 1u);
    EXPECT_EQ(events.seen[0], "7:oldnew!");
}

TEST_F(SocketTest, SurplusOfAReadWaitsForTheNextOne) {
    Pair pair;
    Socket sock(pair.take());
    // A buffer that was used once is kept (one step) and takes the surplus.
    nettest::send_all(pair.peer, "x");
    ASSERT_EQ(sock.Read(nullptr, -1, 5), 1);
    char one;
    ASSERT_EQ(sock.Read(&one, 1), 1);
    ASSERT_EQ(sock.read_capacity, SOCKET_BUFFER_STEP);

    std::string sent;
    for (int i = 0; i < 100; i++)
        sent += static_cast<char>('A' + i % 26);
    nettest::send_all(pair.peer, sent);
    char buf[128] = {};
    ASSERT_EQ(sock.Read(buf, 10, 5), 10);
    EXPECT_EQ(sock.read_pending, 90u);
    // The next read is served from the buffer alone.
    pair.close_peer();
    ASSERT_EQ(sock.Read(buf + 10, 90), 90);
    EXPECT_EQ(std::string(buf, 100), sent);
    EXPECT_EQ(sock.Read(buf, 10), 0); // end of stream
}

TEST_F(SocketTest, GetLineCutsLongLinesButConsumesThem) {
    Pair pair;
    Socket sock(pair.take());
    nettest::send_all(pair.peer, "abcdefghij\nsecond\r\nthird\n");
    char line[64];
    EXPECT_EQ(sock.GetLine(line, 8, 5), 8);
    EXPECT_STREQ(line, "abcdefg");
    EXPECT_EQ(sock.GetLine(line, sizeof line, 5), 8);
    EXPECT_STREQ(line, "second\r\n");
    // Without a destination: 0 when the line was already buffered.
    EXPECT_EQ(sock.GetLine(nullptr, -1, 5), 0);
    EXPECT_EQ(sock.read_pending, 0u);
    pair.close_peer();
    EXPECT_EQ(sock.GetLine(line, sizeof line, 5), 0);
}

TEST_F(SocketTest, PeekLineLeavesTheWholeLineInPlace) {
    Pair pair;
    Socket sock(pair.take());
    // A line longer than any caller's copy, sent in two parts: the peek
    // waits for its end, and the line stays whole at the front.
    std::string longer(20000, 'x');
    std::thread sender([fd = pair.peer, longer] {
        nettest::send_all(fd, "Name: " + longer.substr(0, 10000));
        struct timespec pause = {0, 50 * 1000 * 1000};
        nanosleep(&pause, nullptr);
        nettest::send_all(fd, longer.substr(10000) + "\r\nnext\n");
    });
    int length = sock.PeekLine(5);
    sender.join();
    ASSERT_EQ(length, static_cast<int>(6 + longer.size() + 2));
    EXPECT_EQ(std::string(sock.read_buffer, static_cast<size_t>(length)),
              "Name: " + longer + "\r\n");
    // Nothing is taken until the caller says so; the next peek finds the
    // same line.
    EXPECT_EQ(sock.PeekLine(5), length);
    sock.TakeBuffered(static_cast<unsigned>(length));
    ASSERT_EQ(sock.PeekLine(5), 5);
    EXPECT_EQ(std::string(sock.read_buffer, 5), "next\n");
    sock.TakeBuffered(5);
    pair.close_peer();
    EXPECT_EQ(sock.PeekLine(5), 0);
}

// A line without end is refused at the line cap, whichever way it is read,
// and what was taken in of it stays bounded by the cap and one read.
TEST_F(SocketTest, AnEndlessLineIsRefusedByEveryLineReader) {
    const std::pair<const char*, std::function<int(Socket&)>> readers[] = {
        {"PeekLine", [](Socket& sock) { return sock.PeekLine(5); }},
        {"GetLine",
         [](Socket& sock) {
             static char line[16384];
             return sock.GetLine(line, 16382, 5);
         }},
    };
    for (const auto& [name, read_line] : readers) {
        SCOPED_TRACE(name);
        size_t logged_before = log().size();
        Pair pair;
        Socket sock(pair.take());
        std::thread flood([fd = pair.peer] {
            std::string chunk(16384, 'a');
            for (int i = 0; i < 64; i++) // 1 MiB, never a line feed
                if (send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) <= 0)
                    break;
        });
        EXPECT_EQ(read_line(sock), -1);
        EXPECT_LE(sock.read_pending, SOCKET_LINE_LIMIT + BLOCKSIZE);
        EXPECT_LE(sock.read_capacity, SOCKET_LINE_LIMIT + BLOCKSIZE + SOCKET_BUFFER_STEP);
        EXPECT_NE(log().find("warning: socket: line without end after", logged_before),
                  std::string::npos);
        shutdown(sock.fd, SHUT_RDWR); // the flood's blocked send fails now
        flood.join();
    }
}

TEST_F(SocketTest, FrozenWritesWaitForFlush) {
    Pair pair;
    Socket sock(pair.take());
    EventLog events;
    sock.CallBackAdd(record_event, &events, SOCKET_EVENT_WRITE);
    sock.Freeze(true);
    EXPECT_EQ(sock.Write("abc", 3), 0);
    EXPECT_EQ(sock.Write("def", 3), 0);
    EXPECT_EQ(sock.write_pending, 6u);
    ASSERT_EQ(events.seen.size(), 2u);
    EXPECT_EQ(events.seen[0], "3:abc");
    char probe[8];
    EXPECT_EQ(recv(pair.peer, probe, sizeof probe, MSG_DONTWAIT), -1); // nothing sent
    EXPECT_EQ(sock.Flush(), 0);
    EXPECT_FALSE(sock.frozen);
    EXPECT_EQ(sock.write_pending, 0u);
    EXPECT_EQ(nettest::read_until(pair.peer, "abcdef", 5), "abcdef");
}

// A write that would block keeps its bytes queued and says so (0): the
// caller must neither send them again nor give them up.
TEST_F(SocketTest, WouldBlockWriteIsQueuedNotFailed) {
    Pair pair;
    int fd = pair.take();
    Socket sock(fd);
    ASSERT_EQ(sock.Blocking(false), 0);
    size_t filler = fill_until_full(fd);
    ASSERT_GT(filler, 0u);

    EventLog events;
    sock.CallBackAdd(record_event, &events, SOCKET_EVENT_ERROR);
    std::string first(1000, '1'), second(500, '2');
    EXPECT_EQ(sock.Write(first.data(), static_cast<int>(first.size())), 0);
    EXPECT_EQ(sock.write_pending, 1000u);
    // Further bytes queue behind the first ones; draining finds no room yet.
    EXPECT_EQ(sock.Write(second.data(), static_cast<int>(second.size())), 0);
    EXPECT_EQ(sock.Write(nullptr, -1), 0);
    EXPECT_EQ(sock.write_pending, 1500u);
    EXPECT_TRUE(events.seen.empty());

    std::string received;
    std::thread reader([&] { received = nettest::read_until_close(pair.peer, 5); });
    sock.Flush();
    EXPECT_EQ(sock.write_pending, 0u);
    shutdown(sock.fd, SHUT_WR);
    reader.join();
    EXPECT_EQ(received, std::string(filler, 'f') + first + second);
}

// A held header leaves with the next Write in one system call, both counted;
// when the peer takes only part, the rest of both stays queued in order and
// the held buffer stays as small as the header (no 64 KiB step).
TEST_F(SocketTest, HeldBytesLeaveWithTheNextWriteInOrder) {
    {
        Pair pair;
        Socket sock(pair.take());
        sock.Hold("HEAD", 4);
        EXPECT_EQ(sock.write_pending, 4u);
        EXPECT_LT(sock.write_capacity, SOCKET_BUFFER_STEP);
        EXPECT_EQ(sock.bytes_written, 0u);
        EXPECT_EQ(sock.Write("body", 4), 4); // the new bytes sent now
        EXPECT_EQ(sock.write_pending, 0u);
        EXPECT_EQ(sock.bytes_written, 8u);
        char got[16] = {};
        EXPECT_EQ(recv(pair.peer, got, sizeof got, MSG_DONTWAIT), 8);
        EXPECT_STREQ(got, "HEADbody");
    }
    Pair pair;
    int fd = pair.take();
    Socket sock(fd);
    ASSERT_EQ(sock.Blocking(false), 0);
    size_t filler = fill_until_full(fd);
    std::string head(300, 'h'), body(5000, 'b');
    sock.Hold(head.data(), static_cast<unsigned>(head.size()));
    EXPECT_EQ(sock.Write(body.data(), static_cast<int>(body.size())), 0); // all queued
    EXPECT_EQ(sock.write_pending, 5300u);
    std::string received;
    std::thread reader([&] { received = nettest::read_until_close(pair.peer, 5); });
    sock.Flush();
    shutdown(sock.fd, SHUT_WR);
    reader.join();
    EXPECT_EQ(received, std::string(filler, 'f') + head + body);
}

// The mode of a stream socket holds per call: a non-blocking read of an
// empty socket returns at once while its descriptor stays blocking (no
// fcntl for each switch), and a blocking one waits for the bytes. A
// descriptor that is no socket gets the mode on the descriptor itself.
TEST_F(SocketTest, ModeOfAStreamSocketHoldsPerCall) {
    Pair pair;
    Socket sock(pair.take());
    ASSERT_EQ(sock.Blocking(false), 0);
    EXPECT_EQ(fcntl(sock.fd, F_GETFL) & O_NONBLOCK, 0);
    char got[8];
    errno = 0;
    EXPECT_EQ(sock.Read(got, sizeof got), -1);
    EXPECT_EQ(errno, EAGAIN);

    ASSERT_EQ(sock.Blocking(true), 0);
    EXPECT_EQ(read_sent_later(sock, pair.peer, "late", 100000, -1), "late");

    int pipe_ends[2];
    ASSERT_EQ(pipe(pipe_ends), 0);
    Socket piped(pipe_ends[0]);
    ASSERT_EQ(piped.Blocking(false), 0);
    EXPECT_EQ(fcntl(pipe_ends[0], F_GETFL) & O_NONBLOCK, O_NONBLOCK);
    ASSERT_EQ(piped.Blocking(true), 0);
    EXPECT_EQ(fcntl(pipe_ends[0], F_GETFL) & O_NONBLOCK, 0);
    close(pipe_ends[1]);
}

// A zero wait never blocks, even on a socket in blocking mode: nothing
// waiting is -1 at once, waiting bytes are read (into the buffer or the
// caller's area), and a closed peer is 0.
TEST_F(SocketTest, ZeroWaitReadNeverBlocks) {
    Pair pair;
    Socket sock(pair.take());
    ASSERT_EQ(sock.Blocking(true), 0);
    struct timespec begin;
    clock_gettime(CLOCK_MONOTONIC, &begin);
    EXPECT_EQ(sock.Read(nullptr, -1, 0), -1);
    char got[8];
    EXPECT_EQ(sock.Read(got, sizeof got, 0), -1);
    EXPECT_LT(seconds_since(begin), 0.5);

    nettest::send_all(pair.peer, "GET /");
    for (int tries = 0; tries < 100 && sock.read_pending == 0; tries++)
        if (sock.Read(nullptr, -1, 0) <= 0)
            usleep(10000);
    ASSERT_EQ(sock.read_pending, 5u);
    nettest::send_all(pair.peer, "x");
    usleep(20000);
    EXPECT_EQ(sock.Read(got, 6, 0), 6);
    EXPECT_EQ(std::string(got, 6), "GET /x");

    close(pair.peer);
    pair.peer = -1;
    EXPECT_EQ(sock.Read(nullptr, -1, 0), 0);
}

// The receive time-out armed on the descriptor, in microseconds.
static long armed_us(int fd) {
    struct timeval armed = {0, 0};
    socklen_t length = sizeof armed;
    getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &armed, &length);
    return armed.tv_sec * 1000000L + armed.tv_usec;
}

// On a plain stream socket a wait is the receive itself: bytes that come
// during the wait are read, whatever the socket's mode; a wait that runs
// out takes no buffered byte; a later read without a wait waits for as
// long as it takes, past the time-out an earlier read armed.
TEST_F(SocketTest, AWaitIsTheReceiveAndKeepsEveryReadsLimit) {
    for (bool blocking : {true, false}) {
        SCOPED_TRACE(blocking ? "blocking" : "non-blocking");
        Pair pair;
        Socket sock(pair.take());
        ASSERT_EQ(sock.Blocking(blocking), 0);
        char got[16] = {};
        struct timespec asked;
        clock_gettime(CLOCK_MONOTONIC, &asked);
        EXPECT_EQ(read_sent_later(sock, pair.peer, "late", 100000, 5), "late");
        // The receive waited with the read's limit armed: the whole of it,
        // or, when a stop and a continue cut the receive short, what was
        // left of it then - never less than what is left now.
        long armed = armed_us(sock.fd);
        EXPECT_LE(armed, 5000000);
        EXPECT_GE(armed, 5000000 - static_cast<long>(seconds_since(asked) * 1e6));

        sock.PushFront("ab", 2);
        struct timespec begin;
        clock_gettime(CLOCK_MONOTONIC, &begin);
        EXPECT_EQ(sock.Read(got, 10, 1), -1);
        double waited = seconds_since(begin);
        EXPECT_GE(waited, 0.9);
        EXPECT_LT(waited, 3.0);
        EXPECT_EQ(sock.read_pending, 2u);
        EXPECT_EQ(sock.Read(nullptr, -1, 1), -1);
        EXPECT_EQ(errno, EAGAIN);

        // Bytes that come within the wait join the buffered ones.
        nettest::send_all(pair.peer, "cd");
        EXPECT_EQ(sock.Read(got, 10, 1), 4);
        EXPECT_EQ(std::string(got, 4), "abcd");

        ASSERT_EQ(sock.Blocking(true), 0);
        EXPECT_EQ(read_sent_later(sock, pair.peer, "slow", 1500000, -1), "slow");
    }
}

// ReadWithin waits between its two bounds: a time-out armed already that
// lies between them is kept (no system call to set it), another one is
// replaced by their middle. Nothing coming is -1 with EAGAIN; bytes and the
// peer's end come through as in buffer mode.
TEST_F(SocketTest, ReadWithinKeepsAnArmedTimeOutThatFits) {
    Pair pair;
    Socket sock(pair.take());
    ASSERT_EQ(sock.Blocking(true), 0);
    // Each byte is there before the read: the time-out chosen is seen
    // as chosen, not as a stop and a continue may leave it, re-armed with
    // what was left of an interrupted wait.
    const struct {
        int64_t least_us, most_us;
        long armed_us;
    } reads[] = {
        {10000, 40000, 20000},    // their middle
        {15000, 60000, 20000},    // the armed one fits: kept
        {100000, 400000, 200000}, // it does not: their middle
    };
    for (const auto& read : reads) {
        SCOPED_TRACE(read.most_us);
        nettest::send_all(pair.peer, "x");
        EXPECT_EQ(sock.ReadWithin(read.least_us, read.most_us), 1);
        EXPECT_EQ(armed_us(sock.fd), read.armed_us);
    }
    sock.TakeBuffered(sock.read_pending);
    struct timespec begin;
    clock_gettime(CLOCK_MONOTONIC, &begin);
    EXPECT_EQ(sock.ReadWithin(100000, 400000), -1);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_GE(seconds_since(begin), 0.15);
    EXPECT_LE(armed_us(sock.fd), 200000);

    nettest::send_all(pair.peer, "GET /");
    EXPECT_EQ(sock.ReadWithin(100000, 400000), 5);
    EXPECT_EQ(sock.read_pending, 5u);
    pair.close_peer();
    EXPECT_EQ(sock.ReadWithin(100000, 400000), 0);
    EXPECT_TRUE(sock.input_ended);
}

// A peer sending `text` again and again from a thread of its own: a piece
// every `pace_us` microseconds, or without pause (0) as fast as the reader
// takes it, until stopped or for at most `seconds`.
class SendingPeer {
public:
    SendingPeer(int fd, std::string text, useconds_t pace_us, double seconds)
        : fd_(fd), thread_([this, text, pace_us, seconds] { run(text, pace_us, seconds); }) {}
    ~SendingPeer() { stop(); }
    void stop() {
        stopping_ = true;
        if (thread_.joinable())
            thread_.join();
    }

private:
    void run(const std::string& text, useconds_t pace_us, double seconds) {
        struct timespec begin;
        clock_gettime(CLOCK_MONOTONIC, &begin);
        // Without pause: many pieces a send, each send going on where the
        // last one stopped.
        std::string pouring = text;
        while (pace_us == 0 && pouring.size() < 65536)
            pouring += text;
        size_t at = 0;
        while (!stopping_ && seconds_since(begin) < seconds) {
            struct pollfd entry = {fd_, POLLOUT, 0};
            if (poll(&entry, 1, 50) != 1)
                continue;
            ssize_t sent = send(fd_, pouring.data() + at, pouring.size() - at,
                                MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent < 0 && errno != EAGAIN)
                return;
            if (sent > 0)
                at = (at + static_cast<size_t>(sent)) % pouring.size();
            if (pace_us > 0)
                usleep(pace_us);
        }
    }

    int fd_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// A line must come whole by its deadline, and a run of lines read against
// one deadline ends at it, whatever the peer's pace: one that pours lines
// out without pause is cut where one that sends them a while apart, one
// that sends a line a byte at a time and a silent one are. Once the time is
// up nothing more is read from the peer, though it keeps sending: only
// lines already whole in the buffer are still given.
TEST_F(SocketTest, LinesReadAgainstADeadlineEndAtItWhateverThePeersPace) {
    constexpr int64_t WAIT_MS = 400;
    const struct {
        const char* why;
        std::string text; // what the peer sends again and again
        useconds_t pace_us;
        bool lines_come;
    } cases[] = {
        {"lines without pause", "150 Here it comes.\r\n", 0, true},
        {"a line every 50 ms", "150 Here it comes.\r\n", 50000, true},
        {"a line a byte at a time", "x", 20000, false},
        {"a silent peer", "", 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        Pair pair;
        Socket sock(pair.take());
        ASSERT_EQ(sock.Blocking(true), 0);
        std::unique_ptr<SendingPeer> peer;
        if (!c.text.empty())
            peer = std::make_unique<SendingPeer>(pair.peer, c.text, c.pace_us, 10.0);
        struct timespec begin;
        clock_gettime(CLOCK_MONOTONIC, &begin);
        int64_t end_ms = monotonic_milliseconds() + WAIT_MS;
        char line[64];
        int lines = 0;
        int got;
        while ((got = sock.GetLineWithin(line, sizeof line, end_ms - monotonic_milliseconds())) > 0) {
            EXPECT_STREQ(line, c.text.c_str());
            lines++;
        }
        double took = seconds_since(begin);
        EXPECT_EQ(got, -1);
        EXPECT_EQ(lines > 0, c.lines_come);
        EXPECT_GE(took, 0.9 * WAIT_MS / 1000);
        // A loaded host may be late; a reader that kept reading would be
        // held by the peer for its whole ten seconds.
        EXPECT_LT(took, WAIT_MS / 1000.0 + 2.0);
        // The time is up: the peer goes on, nothing more is taken in.
        uint64_t taken = sock.bytes_read;
        if (peer != nullptr) {
            ASSERT_TRUE(nettest::wait_until([&] { return sock.InputPending(); }));
        }
        EXPECT_EQ(sock.GetLineWithin(line, sizeof line, 0), -1);
        EXPECT_EQ(errno, EAGAIN);
        EXPECT_EQ(sock.ReadWithin(0, 0), -1);
        EXPECT_EQ(errno, EAGAIN);
        EXPECT_EQ(sock.bytes_read, taken);
    }
}

// A whole line already in the buffer came in time: it is given after the
// time is up, and the line after it, not yet whole, is not waited for.
TEST_F(SocketTest, ALineBufferedInTimeIsGivenWhenTheTimeIsUp) {
    Pair pair;
    Socket sock(pair.take());
    nettest::send_all(pair.peer, "220 Ready.\r\n220-Part");
    ASSERT_TRUE(nettest::wait_until([&] {
        sock.ReadWithin(10000, 10000);
        return sock.read_pending == 20;
    }));
    char line[64];
    EXPECT_EQ(sock.GetLineWithin(line, sizeof line, 0), 12);
    EXPECT_STREQ(line, "220 Ready.\r\n");
    nettest::send_all(pair.peer, " two\r\n");
    ASSERT_TRUE(nettest::wait_until([&] { return sock.InputPending() && sock.read_pending == 8; }));
    EXPECT_EQ(sock.GetLineWithin(line, sizeof line, -5), -1);
    EXPECT_EQ(sock.read_pending, 8u);
    // With time left the rest comes.
    EXPECT_EQ(sock.GetLineWithin(line, sizeof line, 1000), 14);
    EXPECT_STREQ(line, "220-Part two\r\n");
}

TEST_F(SocketTest, FailedWriteQueuesNothing) {
    Pair pair;
    Socket sock(pair.take());
    EventLog events;
    sock.CallBackAdd(record_event, &events, SOCKET_EVENT_ERROR);
    pair.close_peer();
    EXPECT_EQ(sock.Write("lost", 4), -1);
    EXPECT_EQ(sock.write_pending, 0u);
    ASSERT_EQ(events.seen.size(), 1u);
    EXPECT_EQ(events.seen[0], "-1:");
    EXPECT_NE(log().find("error: [socket write.2:32] Broken pipe"), std::string::npos);
}

TEST_F(SocketTest, PutSockCutsAt8191Characters) {
    Pair pair;
    Socket sock(pair.take());
    std::string text(10000, 'p');
    EXPECT_EQ(sock.PutSock("%s", text.c_str()), 8191);
    sock.Flush();
    shutdown(sock.fd, SHUT_WR);
    EXPECT_EQ(nettest::read_until_close(pair.peer, 5).size(), 8191u);
}

TEST_F(SocketTest, BuffersKeepOneStepAndReleaseLarger) {
    Socket sock;
    sock.Resize(100, 0);
    EXPECT_EQ(sock.read_capacity, SOCKET_BUFFER_STEP);
    sock.Clear(0);
    EXPECT_EQ(sock.read_capacity, SOCKET_BUFFER_STEP); // kept for reuse
    EXPECT_NE(sock.read_buffer, nullptr);

    sock.Resize(131072, 1);
    EXPECT_EQ(sock.write_capacity, 131072u);
    sock.Resize(70000, 1); // it holds the size: unchanged
    EXPECT_EQ(sock.write_capacity, 131072u);
    EXPECT_EQ(sock.write_pending, 70000u);
    sock.Resize(10, 1); // at most four times the size in steps: unchanged
    EXPECT_EQ(sock.write_capacity, 131072u);
    sock.Resize(300000, 1); // more than twice the block: the size in steps
    EXPECT_EQ(sock.write_capacity, 327680u);
    sock.Resize(10, 1); // more than four times: shrinks to the size
    EXPECT_EQ(sock.write_capacity, SOCKET_BUFFER_STEP);
    sock.Resize(65537, 1); // growing: twice the block
    EXPECT_EQ(sock.write_capacity, 131072u);
    sock.Clear(1);
    EXPECT_EQ(sock.write_capacity, 0u);
    EXPECT_EQ(sock.write_buffer, nullptr);
}

// Bytes piling up in a buffer (a peer that reads slowly, a long line
// arriving in small pieces) cost a number of reallocations logarithmic in
// their count, not one copy of all that is held per step.
TEST_F(SocketTest, BuffersGrowGeometrically) {
    for (int side : {0, 1}) {
        Socket sock;
        unsigned& pending = side == 0 ? sock.read_pending : sock.write_pending;
        unsigned& capacity = side == 0 ? sock.read_capacity : sock.write_capacity;
        char*& buffer = side == 0 ? sock.read_buffer : sock.write_buffer;
        unsigned reallocations = 0, seen = 0;
        while (pending < (16u << 20)) {
            unsigned old = pending;
            sock.Resize(old + 4096, side);
            memset(buffer + old, 'q', 4096);
            if (capacity != seen) {
                reallocations++;
                seen = capacity;
            }
        }
        EXPECT_LE(reallocations, 9u) << "side " << side; // 64 KiB to 16 MiB
        EXPECT_EQ(buffer[pending - 1], 'q');
        // Taken out piece by piece, the buffer shrinks as it empties.
        while (pending > 4096)
            sock.Resize(pending > (1u << 20) ? pending - (1u << 20) : 4096, side);
        EXPECT_LE(capacity, 4 * SOCKET_BUFFER_STEP) << "side " << side;
    }
}

TEST_F(SocketTest, PushFrontAndTransferToFilebuf) {
    Socket sock;
    sock.PushFront("world", 5);
    EXPECT_EQ(sock.PushFront("hello ", 6), 5);
    Filebuf fb;
    fb.Add(">", 1);
    EXPECT_EQ(sock.XfertoFilebuf(&fb, 0), 11);
    EXPECT_EQ(std::string(fb.data, fb.size), ">hello world");
    EXPECT_EQ(sock.read_pending, 0u);
    EXPECT_EQ(sock.read_capacity, 0u); // memory released
    EXPECT_EQ(sock.XfertoFilebuf(nullptr, 1), 0);
}

TEST_F(SocketTest, CallbacksRunInOrderByMaskAndStopAtMinusOne) {
    Socket sock;
    EventLog a, b, c;
    int ida = sock.CallBackAdd(record_event, &a, SOCKET_EVENT_READ);
    int idb = sock.CallBackAdd(record_event, &b, SOCKET_EVENT_READ | SOCKET_EVENT_WRITE);
    int idc = sock.CallBackAdd(record_event, &c, SOCKET_EVENT_READ);
    EXPECT_EQ(ida, 0);
    EXPECT_EQ(idb, 1);
    EXPECT_EQ(idc, 2);

    char data[] = "xy";
    EXPECT_EQ(sock.CallBackEvent(SOCKET_EVENT_WRITE, 2, data), 0);
    EXPECT_TRUE(a.seen.empty());
    EXPECT_EQ(b.seen.size(), 1u);

    b.answer = -1;
    EXPECT_EQ(sock.CallBackEvent(SOCKET_EVENT_READ, 2, data), -1);
    EXPECT_EQ(a.seen.size(), 1u);
    EXPECT_EQ(b.seen.size(), 2u);
    EXPECT_TRUE(c.seen.empty()); // the walk stopped at b

    EXPECT_EQ(sock.CallBackRemove(idb), 1);
    sock.CallBackMaskSet(ida, SOCKET_EVENT_ERROR);
    EXPECT_EQ(sock.CallBackMaskGet(ida), SOCKET_EVENT_ERROR);
    EXPECT_EQ(sock.CallBackEvent(SOCKET_EVENT_READ, 2, data), 0);
    EXPECT_EQ(a.seen.size(), 1u);
    EXPECT_EQ(c.seen.size(), 1u);
}

TEST_F(SocketTest, UnknownCallbackIdIsFatal) {
    Socket sock;
    sock.CallBackAdd(record_event, nullptr, SOCKET_EVENT_READ);
    EXPECT_EXIT(sock.CallBackRemove(5), ::testing::ExitedWithCode(1), "");
    EXPECT_EXIT(sock.CallBackMaskGet(5), ::testing::ExitedWithCode(1), "");
    EXPECT_EXIT(sock.CallBackMaskSet(5, 1), ::testing::ExitedWithCode(1), "");
}

TEST_F(SocketTest, ThrottleHandsOutTheWindowQuota) {
    LimitGroup* group = new LimitGroup(10000);
    EXPECT_EQ(group->quota, 1000u);
    Socket sock;
    sock.SetRate(nullptr, group);
    EXPECT_EQ(sock.Throttle(0), 0u); // no read group: no cap
    EXPECT_EQ(sock.Throttle(1), 1000u);
    group->Incr(400);
    EXPECT_EQ(sock.Throttle(1), 600u);

    // The window's budget is spent: the next transfer waits for its end.
    group->Incr(600);
    struct timespec begin;
    clock_gettime(CLOCK_MONOTONIC, &begin);
    EXPECT_EQ(sock.Throttle(1), 1000u);
    EXPECT_GE(seconds_since(begin), 0.05);
    EXPECT_EQ(group->used, 0);

    // Below 10 bytes a second the quota is 0: no cap on the size.
    LimitGroup* slow = new LimitGroup(5);
    EXPECT_EQ(slow->quota, 0u);
    sock.SetRate(slow, nullptr);
    EXPECT_EQ(sock.Throttle(0), 0u);
    bool last_group = group->Delete();
    bool last_slow = slow->Delete();
    EXPECT_TRUE(last_group); // the socket let go of it already
    delete group;
    EXPECT_FALSE(last_slow);
}

// The window arithmetic is 64-bit: a window that began long ago is over,
// whatever the distance, and costs no sleep (up to a window's 100 ms).
// The fastest of a few tries is judged: a busy machine may hold any one of
// them for longer than that.
TEST_F(SocketTest, LongPastWindowIsOverAtOnce) {
    LimitGroup* group = new LimitGroup(10000);
    Socket sock;
    sock.SetRate(group, nullptr);
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    for (time_t ago : {5000L, 3000000L}) {
        double fastest = 1e9;
        for (int attempt = 0; attempt < 5; attempt++) {
            group->used = 5000; // far beyond the quota
            group->window_start.tv_sec = now.tv_sec - ago;
            group->window_start.tv_usec = 0;
            struct timespec begin;
            clock_gettime(CLOCK_MONOTONIC, &begin);
            EXPECT_EQ(sock.Throttle(0), 1000u);
            fastest = std::min(fastest, seconds_since(begin));
            EXPECT_EQ(group->used, 0);
        }
        EXPECT_LT(fastest, 0.05) << ago;
    }
    group->Delete();
}

// Reads need no scratch area of BLOCKSIZE bytes on the stack: a huge
// BLOCKSIZE on a small worker stack still reads correctly.
TEST_F(SocketTest, ReadsFitASmallStackWhateverTheBlocksize) {
    BLOCKSIZE = 64u << 20;
    Pair pair;
    Socket sock(pair.take());
    nettest::send_all(pair.peer, "first line\nsecond part");
    struct Work {
        Socket* sock;
        std::string line, rest;
    } work{&sock, "", ""};
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, 256 * 1024);
    pthread_t reader;
    ASSERT_EQ(pthread_create(&reader, &attributes, [](void* arg) -> void* {
        Work* work = static_cast<Work*>(arg);
        char line[64];
        if (work->sock->GetLine(line, sizeof line, 5) > 0)
            work->line = line;
        char rest[64];
        int n = work->sock->Read(rest, 11, 5);
        if (n > 0)
            work->rest.assign(rest, static_cast<size_t>(n));
        return nullptr;
    }, &work), 0);
    pthread_join(reader, nullptr);
    pthread_attr_destroy(&attributes);
    EXPECT_EQ(work.line, "first line\n");
    EXPECT_EQ(work.rest, "second part");
}

TEST_F(SocketTest, RateGroupsCapReadsAndWrites) {
    Pair pair;
    Socket sock(pair.take());
    LimitGroup* group = new LimitGroup(20000); // 2000 bytes per window
    sock.SetRate(group, group);
    std::string data(5000, 'r');
    nettest::send_all(pair.peer, data);
    char buf[5000];
    ASSERT_TRUE(nettest::wait_until([&] {
        unsigned long unread = 0;
        return net_get_unread(sock.fd, &unread) == 0 && unread == 5000;
    }));
    EXPECT_EQ(sock.Read(buf, 5000, 5), 2000);

    std::string out(5000, 'w');
    EXPECT_EQ(sock.Write(out.data(), 5000), 2000);
    EXPECT_EQ(sock.write_pending, 3000u);
    sock.Flush(); // the rest goes out window by window
    EXPECT_EQ(sock.write_pending, 0u);
    EXPECT_EQ(sock.bytes_written, 5000u);
    EXPECT_EQ(nettest::read_until(pair.peer, out, 5), out);
    group->Delete();
}

TEST_F(SocketTest, ReattachingTheOnlyHeldGroupKeepsIt) {
    LimitGroup* group = new LimitGroup(1000);
    Socket* sock = new Socket();
    sock->SetRate(group, group);
    group->Delete(); // the creator lets go: the socket holds it twice
    EXPECT_EQ(group->count, 2);
    sock->SetRate(group, group);
    EXPECT_EQ(group->count, 2);
    EXPECT_EQ(sock->Throttle(0), 100u); // still alive and usable
    delete sock;                        // the last holder destroys it
}

TEST_F(SocketTest, ByteCountsAreReportedIn64Bits) {
    Socket* sock = new Socket();
    sock->bytes_written = 5000000000ull;
    sock->bytes_read = 4294967296ull + 7;
    delete sock;
    EXPECT_EQ(performance_log->bytes_out.load(), 5000000000ull);
    EXPECT_EQ(performance_log->bytes_in.load(), 4294967303ull);
}

TEST_F(SocketTest, OnlyClientModeEncrypts) {
    Pair pair;
    Socket sock(pair.take());
    EXPECT_FALSE(sock.Encrypt(0, "localhost"));
    EXPECT_FALSE(sock.Encrypt(2, "localhost"));
    EXPECT_EQ(sock.ssl, 0);
    EXPECT_EQ(sock.ssl_handle, nullptr);
}

// Every send of a socket in blocking mode whose peer takes nothing - a
// write, a flush of what is queued, a whole buffer, the flush of the
// socket's end - gives up once the peer took nothing for the send limit,
// instead of holding its thread until the peer goes. The send has failed
// (ETIMEDOUT, logged), and every later send fails at once.
TEST_F(SocketTest, ASendToAPeerThatTakesNothingGivesUpAfterTheSendLimit) {
    enum Operation { WRITE, FLUSH, WRITE_FILEBUF, DESTROY };
    struct Case {
        const char* name;
        Operation operation;
    } cases[] = {
        {"a write", WRITE},
        {"a flush of queued bytes", FLUSH},
        {"a whole buffer", WRITE_FILEBUF},
        {"the flush at the socket's end", DESTROY},
    };
    const std::string bytes(20000, 'x');
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pair pair;
        int fd = pair.take();
        Socket* sock = new Socket(fd);
        sock->SetSendLimit(1);
        ASSERT_EQ(sock->Blocking(true), 0);
        ASSERT_GT(fill_until_full(fd), 0u);
        if (c.operation == FLUSH || c.operation == DESTROY) {
            sock->Freeze(true);
            ASSERT_EQ(sock->Write(bytes.data(), static_cast<int>(bytes.size())), 0);
        }
        std::atomic<bool> done{false};
        int result = 0;
        int error = 0;
        std::thread sender([&] {
            if (c.operation == WRITE)
                result = sock->Write(bytes.data(), static_cast<int>(bytes.size()));
            else if (c.operation == FLUSH)
                result = sock->Flush();
            else if (c.operation == WRITE_FILEBUF) {
                Filebuf buffer;
                buffer.Add(bytes.data(), static_cast<unsigned>(bytes.size()));
                result = sock->WriteFilebuf(&buffer);
            } else {
                delete sock;
                sock = nullptr;
            }
            error = errno;
            done = true;
        });
        bool ended = nettest::wait_until([&] { return done.load(); }, 30);
        // A send that waits for the peer without bound ends when it goes.
        if (!ended)
            pair.close_peer();
        sender.join();
        EXPECT_TRUE(ended);
        if (c.operation == DESTROY)
            continue;
        EXPECT_EQ(result, -1);
        EXPECT_EQ(error, ETIMEDOUT);
        EXPECT_TRUE(sock->send_failed);
        EXPECT_EQ(sock->send_error, ETIMEDOUT);
        EXPECT_NE(log().find("[socket write.2:110] Connection timed out"), std::string::npos);
        // Nothing more is tried: the next send fails at once, without a
        // wait and without a byte.
        uint64_t written = sock->bytes_written;
        int64_t before = monotonic_milliseconds();
        EXPECT_EQ(sock->Write("more", 4), -1);
        EXPECT_EQ(errno, ETIMEDOUT);
        EXPECT_EQ(sock->Flush(), -1);
        EXPECT_LT(monotonic_milliseconds() - before, 500);
        EXPECT_EQ(sock->bytes_written, written);
        delete sock;
    }
}

// The limit counts from the peer's last progress, not from the send's
// start: a reader that takes 4 KiB every 50 ms frees a piece of the
// system's buffer (32 KiB here) well within the limit each time, and one
// send of 160 KB lasts more than twice the limit in all.
TEST_F(SocketTest, ASlowButSteadyReaderIsNeverCut) {
    Pair pair;
    int fd = pair.take();
    int send_buffer = 32768;
    ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer), 0);
    Socket sock(fd);
    sock.SetSendLimit(1);
    ASSERT_EQ(sock.Blocking(true), 0);
    size_t filler = fill_until_full(fd);
    const std::string bytes(160000, 's');
    size_t total = filler + bytes.size();
    std::atomic<bool> sent{false};
    std::string received;
    struct timeval bound = {20, 0};
    setsockopt(pair.peer, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    std::thread reader([&] {
        std::vector<char> buffer(65536);
        while (received.size() < total) {
            // Slowly while the send waits, then the rest at once.
            size_t want = sent.load() ? buffer.size() : 4096;
            if (!sent.load())
                usleep(50000);
            ssize_t got = recv(pair.peer, buffer.data(), want, 0);
            if (got <= 0)
                break;
            received.append(buffer.data(), static_cast<size_t>(got));
        }
    });
    int64_t begin = monotonic_milliseconds();
    int written = sock.Write(bytes.data(), static_cast<int>(bytes.size()));
    int64_t took = monotonic_milliseconds() - begin;
    int flushed = sock.Flush();
    sent = true;
    reader.join();
    EXPECT_NE(written, -1);
    EXPECT_EQ(flushed, 0);
    EXPECT_GT(took, 2000); // a single send, longer than the limit
    EXPECT_FALSE(sock.send_failed);
    EXPECT_EQ(received.size(), total);
    EXPECT_TRUE(received == std::string(filler, 'f') + bytes);
}
