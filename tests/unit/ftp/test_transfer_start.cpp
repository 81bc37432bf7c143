// The start of a transfer while the server talks on its control connection,
// against a server played over loopback TCP. The wait for the first byte:
// whatever the control connection does - silent, a success or a failure
// reply, a reply begun and never ended, "150" or continuation lines poured
// out without pause, closed - data that is there is taken, a failure reply
// before the data ends the wait, the time-out runs to its full length and
// no more is read once it has passed, and a reply is taken only once whole.
// The wait for the server's data connection in active mode: taken while
// "150" pours in, and waited for to the time-out's full length.
#include <gtest/gtest.h>

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "ftp/proto_ftp.h"
#include "ftp/transfer_start.h"
#include "http/http_text.h"
#include "net/network.h"
#include "net/socket.h"
#include "support/log_test_support.h"
#include "support/net_test_support.h"

namespace {

using Connection = nettest::LoopbackPair;

// Sends `text` again and again without pause from a thread of its own,
// until destroyed or the peer closes: a server pouring it out.
class Pourer {
public:
    Pourer(int fd, const std::string& text) {
        std::string pouring;
        while (pouring.size() < 65536)
            pouring += text;
        thread_ = std::thread([this, fd, pouring] {
            size_t at = 0;
            while (!stop_) {
                struct pollfd entry = {fd, POLLOUT, 0};
                if (poll(&entry, 1, 50) != 1)
                    continue;
                ssize_t sent = send(fd, pouring.data() + at, pouring.size() - at,
                                    MSG_NOSIGNAL | MSG_DONTWAIT);
                if (sent < 0 && errno != EAGAIN)
                    return;
                if (sent > 0) {
                    at = (at + static_cast<size_t>(sent)) % pouring.size();
                    poured_ = true;
                }
            }
        });
    }
    ~Pourer() {
        stop_ = true;
        thread_.join();
    }
    bool poured() const { return poured_; }

private:
    std::atomic<bool> stop_{false};
    std::atomic<bool> poured_{false};
    std::thread thread_;
};

bool readable(int fd) {
    struct pollfd entry = {fd, POLLIN, 0};
    return poll(&entry, 1, 0) == 1;
}

// Bytes received on the descriptor and not yet read from it.
int unread(int fd) {
    int count = 0;
    return ioctl(fd, FIONREAD, &count) == 0 ? count : -1;
}

// What the server does on the control connection from before the wait on.
enum ControlPlay {
    SILENT,
    POURING_150,          // "150" without pause
    SUCCESS,              // "226", then nothing
    FAILURE,              // "425", then nothing
    UNFINISHED,           // a multi-line reply begun, never ended
    POURING_CONTINUATION, // a multi-line reply begun, continuation lines without pause
    CLOSED,
    CONTROL_PLAYS
};
const char* const CONTROL_NAMES[] = {"silent", "150 poured out", "226", "425",
                                     "a reply begun, never ended",
                                     "continuation lines poured out", "closed"};

// What it does on the data connection.
enum DataPlay { BYTES, BYTES_LATER, ENDED, RESET, NOTHING, DATA_PLAYS };
const char* const DATA_NAMES[] = {"bytes before the wait", "bytes a moment into the wait",
                                  "closed before the wait", "reset before the wait",
                                  "nothing"};

const char* const UNFINISHED_REPLY = "226-Transfer complete,\r\n and more to say\r\n";
const char* const FAILURE_REPLY = "425 Can't open data connection.\r\n";

// A combination whose outcome depends on which of two connections the
// wait hears from first, which nothing here can order: not played.
constexpr int RACE = -1;

} // namespace

TEST(FtpReplyWhole, AReplyIsTakenOnlyOnceWhole) {
    const std::string long_line = "150 " + std::string(3000, 'x') + "\r\n";
    const struct {
        const char* why;
        std::string bytes;
        unsigned used;
        int code;
        std::string first, last;
    } cases[] = {
        {"one line, another after it", "150 Here.\r\n226 Done.\r\n", 11, 150, "150 Here.",
         "150 Here."},
        {"LF alone ends a line", "226 Done.\n", 10, 226, "226 Done.", "226 Done."},
        {"multi-line, whole", "226-Done,\r\n 226 inside\r\n226 end\r\n150 x\r\n", 33, 226,
         "226-Done,", "226 end"},
        {"multi-line, its end not yet come", "226-Done,\r\n 226 inside\r\n226 e", 0, 0, "", ""},
        {"a line without its LF yet", "150 Here", 0, 0, "", ""},
        {"nothing", "", 0, 0, "", ""},
        {"plain text is a reply of its own", "hello\r\n", 7, 0, "hello", "hello"},
        {"a line too long to keep is cut, its code kept", long_line,
         static_cast<unsigned>(long_line.size()), 150, long_line.substr(0, FTP_LINE_MAX - 1),
         long_line.substr(0, FTP_LINE_MAX - 1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        ftp_reply_t reply;
        EXPECT_EQ(ftp_reply_whole(c.bytes.data(), static_cast<unsigned>(c.bytes.size()), &reply),
                  c.used);
        EXPECT_EQ(reply.code, c.code);
        EXPECT_EQ(std::string(reply.first), c.first);
        EXPECT_EQ(std::string(reply.last), c.last);
    }
}

// Every control connection crossed with every data connection. Data that
// is there when the wait looks wins over anything the control connection
// holds; "150" poured out without pause neither keeps late data from being
// taken nor ends the wait before its time-out, which runs to its full
// length in milliseconds.
TEST(FtpTransferStart, EveryControlConnectionWithEveryDataConnection) {
    signal(SIGPIPE, SIG_IGN);
    constexpr int DATA = FTP_START_DATA, TIMED_OUT = FTP_START_TIMED_OUT,
                  FAILED = FTP_START_FAILED_REPLY, NO_REPLY = FTP_START_NO_REPLY,
                  LOST = FTP_START_DATA_LOST, CONTROL_LOST = FTP_START_CONTROL_LOST;
    // [control][data], data in the order of DataPlay.
    const int expected[CONTROL_PLAYS][DATA_PLAYS] = {
        /* silent */ {DATA, DATA, DATA, LOST, TIMED_OUT},
        /* 150 poured out */ {DATA, DATA, DATA, LOST, TIMED_OUT},
        /* 226 */ {DATA, DATA, DATA, LOST, TIMED_OUT},
        /* 425 */ {DATA, FAILED, DATA, LOST, FAILED},
        /* begun, never ended */ {DATA, DATA, DATA, LOST, TIMED_OUT},
        /* continuation lines poured out */ {DATA, RACE, DATA, LOST, NO_REPLY},
        /* closed */ {DATA, RACE, DATA, LOST, CONTROL_LOST},
    };
    constexpr int64_t SHORT_MS = 1500; // a wait that runs out
    constexpr int64_t LONG_MS = 30000; // a wait that data ends
    for (int control_play = 0; control_play < CONTROL_PLAYS; control_play++) {
        for (int data_play = 0; data_play < DATA_PLAYS; data_play++) {
            int outcome = expected[control_play][data_play];
            if (outcome == RACE)
                continue;
            SCOPED_TRACE(std::string(CONTROL_NAMES[control_play]) + ", data: " +
                         DATA_NAMES[data_play]);
            Connection control_line, data_line;
            ASSERT_NE(control_line.theirs, -1);
            ASSERT_NE(data_line.theirs, -1);
            auto control = std::make_unique<Socket>(control_line.ours);
            auto data = std::make_unique<Socket>(data_line.ours);

            std::unique_ptr<Pourer> pourer;
            switch (control_play) {
            case POURING_150:
                pourer = std::make_unique<Pourer>(control_line.theirs, "150 Here it comes.\r\n");
                break;
            case SUCCESS:
                nettest::send_all(control_line.theirs, "226 Transfer complete.\r\n");
                break;
            case FAILURE:
                nettest::send_all(control_line.theirs, FAILURE_REPLY);
                break;
            case UNFINISHED:
                nettest::send_all(control_line.theirs, UNFINISHED_REPLY);
                break;
            case POURING_CONTINUATION:
                nettest::send_all(control_line.theirs, "150-It begins.\r\n");
                pourer = std::make_unique<Pourer>(control_line.theirs, " and goes on.\r\n");
                break;
            case CLOSED:
                control_line.end();
                break;
            }
            if (data_play == BYTES)
                nettest::send_all(data_line.theirs, "the file");
            else if (data_play == ENDED)
                data_line.end();
            else if (data_play == RESET)
                data_line.reset();
            // What the server sent before the wait has arrived.
            if (control_play != SILENT) {
                ASSERT_TRUE(nettest::wait_until([&] { return readable(control_line.ours); }));
            }
            if (data_play != BYTES_LATER && data_play != NOTHING) {
                ASSERT_TRUE(nettest::wait_until([&] { return readable(data_line.ours); }));
            }
            if (pourer) {
                ASSERT_TRUE(nettest::wait_until([&] { return pourer->poured(); }));
            }

            std::thread late;
            if (data_play == BYTES_LATER)
                late = std::thread([&] {
                    if (control_play == SUCCESS || control_play == FAILURE)
                        // Once the wait has read the reply, whatever the
                        // machine's pace.
                        nettest::wait_until([&] { return unread(control_line.ours) == 0; }, 30);
                    else
                        usleep(200000); // the wait is under way
                    nettest::send_all(data_line.theirs, "the file");
                });
            int64_t timeout = outcome == TIMED_OUT ? SHORT_MS : LONG_MS;
            int final_code = 0;
            ftp_reply_t reply;
            auto started = std::chrono::steady_clock::now();
            int result =
                ftp_transfer_start_wait(control.get(), data.get(), timeout, &final_code, &reply);
            auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - started)
                            .count();
            if (late.joinable())
                late.join();
            pourer.reset();

            EXPECT_EQ(result, outcome);
            if (result == DATA && data_play != ENDED && data_play != RESET) {
                EXPECT_EQ(std::string(data->read_buffer, data->read_pending), "the file");
            }
            if (outcome == TIMED_OUT) {
                EXPECT_GE(took, SHORT_MS); // never cut short, however many replies came
            }
            EXPECT_EQ(final_code, control_play == SUCCESS && data_play != BYTES &&
                                          data_play != ENDED && data_play != RESET
                                      ? 226
                                      : 0);
            if (outcome == FAILED) {
                EXPECT_STREQ(reply.last, "425 Can't open data connection.");
            }
            if (outcome == NO_REPLY) {
                EXPECT_LE(control->read_pending, FTP_PENDING_REPLY_MAX + BLOCKSIZE);
            }
            if (control_play == UNFINISHED) {
                // Nothing of the reply was taken: the next reader has it
                // whole once it ends.
                nettest::send_all(control_line.theirs, "226 Done.\r\n");
                FtpSocketControl reader(control.get());
                ftp_reply_t rest;
                EXPECT_EQ(ftp_code_wait(&reader, 10, 226, 250, &rest), 226);
                EXPECT_STREQ(rest.first, "226-Transfer complete,");
                EXPECT_STREQ(rest.last, "226 Done.");
            }
        }
    }
}

// A transfer's success reply read before its data: the control connection
// is not looked at again, whatever comes on it, and the data is waited for.
TEST(FtpTransferStart, AFinalReplyReadBeforeLeavesTheControlConnectionAlone) {
    signal(SIGPIPE, SIG_IGN);
    Connection control_line, data_line;
    auto control = std::make_unique<Socket>(control_line.ours);
    auto data = std::make_unique<Socket>(data_line.ours);
    nettest::send_all(control_line.theirs, FAILURE_REPLY);
    ASSERT_TRUE(nettest::wait_until([&] { return readable(control_line.ours); }));
    std::thread late([&] {
        usleep(200000);
        nettest::send_all(data_line.theirs, "the file");
    });
    int final_code = 226;
    ftp_reply_t reply;
    EXPECT_EQ(ftp_transfer_start_wait(control.get(), data.get(), 30000, &final_code, &reply),
              FTP_START_DATA);
    late.join();
    EXPECT_EQ(final_code, 226);
    EXPECT_EQ(control->read_pending, 0u); // the 425 was never read
    EXPECT_TRUE(readable(control_line.ours));
}

// The order of the looks, made here rather than left to which connection
// the wait hears from first: the file's first bytes and a reply that would
// end the wait (425) both wait when the wait begins - each read into its
// socket's buffer by an earlier look, or still on its descriptor. The data
// is taken, the reply left where it was: a wait that read or took the
// control connection's reply first would end with it, and the client would
// get a page in place of a file that came.
TEST(FtpTransferStart, DataIsLookedAtBeforeTheControlConnectionWhereverEachWaits) {
    signal(SIGPIPE, SIG_IGN);
    for (bool data_buffered : {false, true}) {
        for (bool reply_buffered : {false, true}) {
            SCOPED_TRACE(std::string("data ") + (data_buffered ? "in its buffer" : "on its descriptor") +
                         ", 425 " + (reply_buffered ? "in its buffer" : "on its descriptor"));
            Connection control_line, data_line;
            auto control = std::make_unique<Socket>(control_line.ours);
            auto data = std::make_unique<Socket>(data_line.ours);
            nettest::send_all(control_line.theirs, FAILURE_REPLY);
            nettest::send_all(data_line.theirs, "the file");
            ASSERT_TRUE(nettest::wait_until([&] {
                return unread(control_line.ours) == static_cast<int>(strlen(FAILURE_REPLY)) &&
                       unread(data_line.ours) == 8;
            }));
            if (reply_buffered) {
                ASSERT_EQ(control->Read(nullptr, -1, 0), static_cast<int>(strlen(FAILURE_REPLY)));
            }
            if (data_buffered) {
                ASSERT_EQ(data->Read(nullptr, -1, 0), 8);
            }
            int final_code = 0;
            ftp_reply_t reply;
            EXPECT_EQ(ftp_transfer_start_wait(control.get(), data.get(), 30000, &final_code, &reply),
                      FTP_START_DATA);
            EXPECT_EQ(std::string(data->read_buffer, data->read_pending), "the file");
            EXPECT_EQ(final_code, 0);
            EXPECT_EQ(std::string(control->read_buffer, control->read_pending),
                      reply_buffered ? FAILURE_REPLY : "");
            EXPECT_EQ(unread(control_line.ours),
                      reply_buffered ? 0 : static_cast<int>(strlen(FAILURE_REPLY)));
        }
    }
}

// A control connection that holds more preliminary replies than the wait
// could read before the data comes: data that is there is taken first, the
// control connection left as it was - not drained reply by reply before
// the data is looked at.
TEST(FtpTransferStart, DataThatIsThereIsTakenBeforeAnyReplyIsRead) {
    signal(SIGPIPE, SIG_IGN);
    Connection control_line, data_line;
    auto control = std::make_unique<Socket>(control_line.ours);
    auto data = std::make_unique<Socket>(data_line.ours);
    std::string replies;
    while (replies.size() < 65536)
        replies += "150 Here it comes.\r\n";
    size_t queued = 0;
    for (;;) {
        ssize_t sent = send(control_line.theirs, replies.data(), replies.size(),
                            MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent <= 0)
            break;
        queued += static_cast<size_t>(sent);
    }
    ASSERT_GT(queued, replies.size());
    nettest::send_all(data_line.theirs, "the file");
    ASSERT_TRUE(nettest::wait_until([&] { return readable(data_line.ours); }));
    int before = unread(control_line.ours);
    ASSERT_GT(before, 0);
    int final_code = 0;
    ftp_reply_t reply;
    EXPECT_EQ(ftp_transfer_start_wait(control.get(), data.get(), 30000, &final_code, &reply),
              FTP_START_DATA);
    EXPECT_EQ(std::string(data->read_buffer, data->read_pending), "the file");
    EXPECT_EQ(control->read_pending, 0u);
    EXPECT_GE(unread(control_line.ours), before);
}

// Active mode: the server answers RETR with "150", pours "150" out from then
// on, and connects (or never does). The connection is taken while the
// replies pour in; without one the wait lasts the whole time-out - and
// ends.
TEST(FtpTransferStart, ActiveModeTakesTheServersConnectionWhileRepliesPourIn) {
    signal(SIGPIPE, SIG_IGN);
    for (bool connects : {true, false}) {
        SCOPED_TRACE(connects ? "the server connects" : "the server never connects");
        Connection control_line;
        ASSERT_NE(control_line.theirs, -1);
        auto control_socket = std::make_unique<Socket>(control_line.ours);
        FtpSocketControl control(control_socket.get());
        std::atomic<bool> done{false};
        std::thread server([&] {
            std::string port_command = nettest::read_line(control_line.theirs);
            struct sockaddr_in* address = ftpport_parse(port_command.c_str() + 5);
            if (address == nullptr)
                return;
            int port = ntohs(address->sin_port);
            free(address);
            nettest::send_all(control_line.theirs, "200 PORT command successful.\r\n");
            nettest::read_line(control_line.theirs);
            nettest::send_all(control_line.theirs, "150 Here it comes.\r\n");
            Pourer pourer(control_line.theirs, "150 Here it comes.\r\n");
            nettest::wait_until([&] { return pourer.poured(); }, 30);
            if (connects) {
                int data = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                struct sockaddr_in target = {};
                target.sin_family = AF_INET;
                target.sin_port = htons(static_cast<uint16_t>(port));
                target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                if (connect(data, reinterpret_cast<struct sockaddr*>(&target), sizeof target) == 0)
                    nettest::send_all(data, "the file");
                close(data);
            }
            nettest::wait_until([&] { return done.load(); }, 60);
        });
        constexpr int timeout = 2;
        ftp_reply_t reply;
        auto started = std::chrono::steady_clock::now();
        Socket* data = ftp_data_open(&control, control_socket->fd, 0, connects ? 30 : timeout,
                                     "RETR", "/f", &reply);
        auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - started)
                        .count();
        done = true;
        server.join();
        if (connects) {
            ASSERT_NE(data, nullptr);
            std::string received;
            char piece[64];
            int got;
            while ((got = data->Read(piece, sizeof piece, 10)) > 0)
                received.append(piece, static_cast<size_t>(got));
            EXPECT_EQ(received, "the file");
            delete data;
        } else {
            EXPECT_EQ(data, nullptr);
            EXPECT_GE(took, timeout * 1000);
        }
    }
}
