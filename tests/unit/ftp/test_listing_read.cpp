// The reading of a directory listing over loopback TCP, the server and the
// client played by the test: whole when the server closes its data
// connection; cut at its size bound however fast it pours; given up at the
// time-out counted from its first byte however it trickles, or from the
// call when nothing comes; a reset data connection is broken; a client that
// resets ends the reading at once, while one that half-closed still waits
// and one that sends its next request meanwhile keeps it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "ftp/listing_read.h"
#include "net/socket.h"
#include "support/net_test_support.h"

namespace {

using Connection = nettest::LoopbackPair;

class Kept : public FtpListingSink {
public:
    void Take(const char* bytes, unsigned length) override { text.append(bytes, length); }
    std::string text;
};

// Plays a peer on its own thread until told to stop; joined by the
// destructor.
class Player {
public:
    template <typename Play>
    explicit Player(Play play) : thread_([this, play] { play(stop_); }) {}
    ~Player() {
        stop_ = true;
        thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Sleeps `ms` milliseconds by the clock unless told to stop first; false
// then. (Counted by the clock, not by naps: on a busy machine each nap
// lasts longer than it asks, and a pace counted in naps would slow down.)
bool pause_unless_stopped(const std::atomic<bool>& stop, int ms) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (auto now = std::chrono::steady_clock::now(); now < until;
         now = std::chrono::steady_clock::now()) {
        if (stop)
            return false;
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(until - now, std::chrono::milliseconds(10)));
    }
    return !stop;
}

// A byte every `every_ms` milliseconds, the first after `first_ms`, until
// stopped or the reader closes, for ten seconds at most: a reader that
// never gives up still ends.
void trickle(int fd, const std::atomic<bool>& stop, int first_ms, int every_ms) {
    if (!pause_unless_stopped(stop, first_ms))
        return;
    for (int sent = 0; sent * every_ms < 10000; sent++)
        if (send(fd, "x", 1, MSG_NOSIGNAL) != 1 || !pause_unless_stopped(stop, every_ms))
            return;
}

// Bytes without pause, as fast as the reader takes them, until stopped or
// the reader closes.
void pour(int fd, const std::atomic<bool>& stop) {
    const std::string block(8192, 'y');
    while (!stop) {
        if (send(fd, block.data(), block.size(), MSG_NOSIGNAL | MSG_DONTWAIT) != -1)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

constexpr int64_t TIMEOUT_MS = 1500;

} // namespace

// How the listing comes, against what the reader makes of it and when.
TEST(FtpListingRead, BoundedInSizeAndInTimeFromItsFirstByte) {
    signal(SIGPIPE, SIG_IGN);
    const std::string LISTING =
        "-rw-r--r--    1 owner    group        1234 Jan 02  2020 first.txt\r\n"
        "drwxr-xr-x    2 owner    group        4096 Mar 03 12:30 sub\r\n";
    enum Pace { WHOLE_AT_ONCE, EXACTLY_MOST, POURED, TRICKLED, TRICKLED_LATE, SILENT, RESET };
    const struct {
        const char* why;
        Pace pace;
        ftp_listing_end_t end;
        double least, most; // seconds the reading takes
    } cases[] = {
        // The upper bounds lie well before the trickles' own end (ten
        // seconds): a busy machine may wake the reader late, but one that
        // waits for the listing's end instead of its bound is caught.
        {"whole, then the data connection closed", WHOLE_AT_ONCE, FTP_LISTING_WHOLE, 0, 1.0},
        {"exactly the most it may be", EXACTLY_MOST, FTP_LISTING_WHOLE, 0, 1.0},
        {"poured out without end", POURED, FTP_LISTING_TOO_LARGE, 0, 5.0},
        {"a byte every 100 ms for ever", TRICKLED, FTP_LISTING_TOO_SLOW, 1.45, 5.0},
        // The time runs from the first byte, not from the call.
        {"the first byte late, then a byte every 100 ms", TRICKLED_LATE, FTP_LISTING_TOO_SLOW,
         2.15, 6.0},
        {"nothing at all", SILENT, FTP_LISTING_TOO_SLOW, 1.45, 5.0},
        {"some bytes, then a reset", RESET, FTP_LISTING_BROKEN, 0, 1.0},
    };
    const uint64_t most = 4096;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        Connection data;
        ASSERT_NE(data.theirs, -1);
        switch (c.pace) {
        case WHOLE_AT_ONCE:
            nettest::send_all(data.theirs, LISTING);
            data.end();
            break;
        case EXACTLY_MOST:
            nettest::send_all(data.theirs, std::string(most, 'x'));
            data.end();
            break;
        case RESET:
            nettest::send_all(data.theirs, LISTING);
            data.reset();
            break;
        default:
            break;
        }
        Socket socket(data.ours);
        Kept kept;
        auto start = std::chrono::steady_clock::now();
        ftp_listing_end_t end;
        {
            int theirs = data.theirs;
            Pace pace = c.pace;
            Player server([theirs, pace, most](const std::atomic<bool>& stop) {
                if (pace == TRICKLED)
                    trickle(theirs, stop, 0, 100);
                else if (pace == TRICKLED_LATE)
                    trickle(theirs, stop, 700, 100);
                else if (pace == POURED)
                    pour(theirs, stop);
            });
            end = ftp_listing_read(&socket, nullptr, TIMEOUT_MS, most, &kept);
        }
        double took = seconds_since(start);
        EXPECT_EQ(end, c.end);
        EXPECT_GE(took, c.least);
        EXPECT_LT(took, c.most);
        EXPECT_LE(kept.text.size(), most);
        if (c.pace == WHOLE_AT_ONCE) {
            EXPECT_EQ(kept.text, LISTING);
        }
        if (c.pace == EXACTLY_MOST || c.pace == POURED) {
            EXPECT_EQ(kept.text.size(), most);
        }
        EXPECT_EQ(socket.read_pending, 0u);
    }
}

// The client while a listing trickles: one that resets is gone at once;
// one that half-closed after its request, or sends its next request, still
// waits, and what it sent is kept for the next request.
TEST(FtpListingRead, TheClientIsWatchedMeanwhile) {
    signal(SIGPIPE, SIG_IGN);
    enum Client { RESETS, HALF_CLOSES, SENDS };
    const struct {
        const char* why;
        Client client;
        ftp_listing_end_t end;
        double least, most;
    } cases[] = {
        // The listing of a client that resets would trickle for ten
        // seconds: the reading ends long before, once the client is gone.
        {"resets", RESETS, FTP_LISTING_CLIENT_GONE, 0.25, 5.0},
        // Whole after a second; the client's time-out is 30.
        {"half-closes", HALF_CLOSES, FTP_LISTING_WHOLE, 0.95, 10.0},
        {"sends its next request", SENDS, FTP_LISTING_WHOLE, 0.95, 10.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        Connection data, client;
        ASSERT_NE(data.theirs, -1);
        ASSERT_NE(client.theirs, -1);
        Socket data_socket(data.ours);
        Socket client_socket(client.ours);
        Kept kept;
        auto start = std::chrono::steady_clock::now();
        ftp_listing_end_t end;
        {
            int server_fd = data.theirs;
            // The listing trickles for a second, then ends; for ten when
            // its client resets.
            int bytes = c.client == RESETS ? 100 : 10;
            Player server([server_fd, bytes](const std::atomic<bool>& stop) {
                for (int i = 0; i < bytes && pause_unless_stopped(stop, 100); i++)
                    send(server_fd, "x", 1, MSG_NOSIGNAL);
                shutdown(server_fd, SHUT_WR);
            });
            Client what = c.client;
            Connection* client_end = &client;
            Player browser([what, client_end](const std::atomic<bool>& stop) {
                if (!pause_unless_stopped(stop, 300))
                    return;
                if (what == RESETS)
                    client_end->reset();
                else if (what == HALF_CLOSES)
                    shutdown(client_end->theirs, SHUT_WR);
                else
                    nettest::send_all(client_end->theirs, "GET ftp://h/next HTTP/1.1\r\n\r\n");
            });
            end = ftp_listing_read(&data_socket, &client_socket, 30000, 4096, &kept);
        }
        double took = seconds_since(start);
        EXPECT_EQ(end, c.end);
        EXPECT_GE(took, c.least);
        EXPECT_LT(took, c.most);
        if (c.client != RESETS) {
            EXPECT_EQ(kept.text, std::string(10, 'x'));
        }
        if (c.client == SENDS) {
            EXPECT_EQ(std::string(client_socket.read_buffer, client_socket.read_pending),
                      "GET ftp://h/next HTTP/1.1\r\n\r\n");
        }
    }
}
