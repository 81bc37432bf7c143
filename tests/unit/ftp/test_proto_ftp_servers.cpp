// The FTP control protocol over the proxy's Socket and the listing parser
// against real servers started on loopback: vsftpd (anonymous login answered 230 at once, a
// multi-line greeting, PASV and PORT) and pyftpdlib (a user with a
// password, the listing actions with every reply awaited).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/filebuf.h"
#include "ftp/ftp_list.h"
#include "ftp/proto_ftp.h"
#include "http/http_text.h"
#include "net/socket.h"
#include "support/log_test_support.h"
#include "support/net_test_support.h"

namespace {

constexpr int TIMEOUT = 10;
const uint64_t BIG_SIZE = 5ull << 30; // a sparse file over 4 GiB

// A control connection over the proxy's own Socket, which it owns.
class ServerControl : public FtpSocketControl {
public:
    explicit ServerControl(Socket* socket) : FtpSocketControl(socket), socket_(socket) {}

    int fd() const { return socket_->fd; }

private:
    std::unique_ptr<Socket> socket_;
};

int connect_to(const sockaddr_storage& address) {
    int fd = socket(address.ss_family, SOCK_STREAM, 0);
    if (fd == -1)
        return -1;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(sockaddr_in)) == -1) {
        close(fd);
        return -1;
    }
    return fd;
}

sockaddr_storage loopback(int port) {
    sockaddr_storage storage = {};
    auto* in = reinterpret_cast<sockaddr_in*>(&storage);
    in->sin_family = AF_INET;
    in->sin_port = htons(static_cast<uint16_t>(port));
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return storage;
}

int free_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_storage address = loopback(0);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(sockaddr_in));
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

// Everything a data connection carries, then the connection is closed.
std::string read_all(Socket* data) {
    std::string received;
    char piece[65536];
    int got;
    while ((got = data->Read(piece, sizeof piece, TIMEOUT)) > 0)
        received.append(piece, static_cast<size_t>(got));
    delete data;
    return received;
}

// Starts a server process, owns it and stops it.
class FtpServerTest : public logtest::LogDirTest {
protected:
    void TearDown() override {
        if (server_pid_ > 0) {
            kill(server_pid_, SIGTERM);
            waitpid(server_pid_, nullptr, 0);
        }
        LogDirTest::TearDown();
    }

    void make_tree() {
        root = dir + "/root";
        std::filesystem::create_directories(root + "/pub");
        std::ofstream(root + "/hello.txt") << "hello over ftp\n";
        std::ofstream(root + "/name with  blanks.txt") << "x";
        int big = open((root + "/big.img").c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_NE(big, -1);
        ASSERT_EQ(ftruncate(big, static_cast<off_t>(BIG_SIZE)), 0);
        close(big);
    }

    void start(const std::vector<std::string>& argv, int server_port) {
        port = server_port;
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        server_pid_ = fork();
        ASSERT_NE(server_pid_, -1);
        if (server_pid_ == 0) {
            // The server's own output goes to a file kept with a failed test.
            int output = open((dir + "/server.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            dup2(output, 1);
            dup2(output, 2);
            execv(args[0], args.data());
            _exit(127);
        }
        // Wait (bounded) until the server accepts connections.
        for (int i = 0; i < 200; i++) {
            sockaddr_storage address = loopback(port);
            int fd = connect_to(address);
            if (fd != -1) {
                close(fd);
                return;
            }
            usleep(50000);
        }
        FAIL() << argv[0] << " did not start on port " << port;
    }

    void start_vsftpd() {
        ASSERT_EQ(access("/usr/sbin/vsftpd", X_OK), 0) << "vsftpd is missing: scripts/install-test-deps.sh";
        make_tree();
        ASSERT_EQ(chmod(root.c_str(), 0555), 0); // vsftpd refuses a writable anonymous root
        std::filesystem::create_directories(dir + "/empty");
        std::ofstream(dir + "/banner") << "Welcome to the test server.\n220 this line is text\n";
        int server_port = free_port();
        std::ofstream(dir + "/vsftpd.conf")
            << "listen=YES\nlisten_ipv6=NO\nlisten_address=127.0.0.1\nlisten_port=" << server_port
            << "\nbackground=NO\nanonymous_enable=YES\nlocal_enable=NO\nwrite_enable=NO\n"
               "anon_root="
            << root << "\nno_anon_password=YES\nrun_as_launching_user=YES\nsecure_chroot_dir="
            << dir << "/empty\nseccomp_sandbox=NO\npasv_enable=YES\nport_enable=YES\n"
               "connect_from_port_20=NO\npasv_address=127.0.0.1\nxferlog_enable=NO\n"
               "banner_file="
            << dir << "/banner\n";
        start({"/usr/sbin/vsftpd", dir + "/vsftpd.conf"}, server_port);
    }

    void start_pyftpdlib() {
        make_tree();
        const char* script =
            "import sys\n"
            "from pyftpdlib.authorizers import DummyAuthorizer\n"
            "from pyftpdlib.handlers import FTPHandler\n"
            "from pyftpdlib.servers import FTPServer\n"
            "a = DummyAuthorizer()\n"
            "a.add_user('alice', 'secret', sys.argv[1], perm='elradfmwMT')\n"
            "FTPHandler.authorizer = a\n"
            "FTPHandler.auth_failed_timeout = 0\n"
            "FTPServer(('127.0.0.1', int(sys.argv[2])), FTPHandler).serve_forever()\n";
        int server_port = free_port();
        start({"/usr/bin/python3", "-c", script, root, std::to_string(server_port)}, server_port);
    }

    // A control connection with the greeting read.
    std::unique_ptr<ServerControl> open_control() {
        sockaddr_storage address = loopback(port);
        int fd = connect_to(address);
        EXPECT_NE(fd, -1);
        auto control = std::make_unique<ServerControl>(new Socket(fd));
        ftp_reply_t greeting;
        EXPECT_EQ(ftp_reply_read(control.get(), TIMEOUT, &greeting), 220);
        greeting_first = greeting.first;
        greeting_last = greeting.last;
        return control;
    }

    // Opens a data connection for the command (passive or active), reads
    // all it sends and awaits the transfer's final reply. "<none: reply>"
    // when no data connection was opened.
    static std::string transfer(ServerControl* control, int passive, const char* verb,
                                const std::string& argument) {
        ftp_reply_t reply;
        Socket* data = ftp_data_open(control, control->fd(), passive, TIMEOUT, verb, argument,
                                     &reply);
        if (data == nullptr)
            return std::string("<none: ") + reply.last + ">";
        std::string received = read_all(data);
        EXPECT_EQ(ftp_code_wait(control, TIMEOUT, 226, 250, &reply), 226) << reply.last;
        return received;
    }

    // The names of a listing, after the parser read it.
    static std::vector<std::string> listing_names(const std::string& listing) {
        Filebuf buffer;
        buffer.Add(listing.data(), static_cast<unsigned>(listing.size()));
        dir_t* list = dir_list_parse(&buffer);
        list = dir_list_sort(list, DIR_SORT_ASCENDING, DIR_SORT_NAME);
        std::vector<std::string> names;
        for (dir_t* e = list; e != nullptr; e = e->next)
            names.push_back(std::string(e->name) + (e->size == BIG_SIZE ? " (big)" : ""));
        dir_list_free(list);
        return names;
    }

    std::string root;
    int port = 0;
    std::string greeting_first;
    std::string greeting_last;

private:
    pid_t server_pid_ = 0;
};

} // namespace

TEST_F(FtpServerTest, VsftpdAnonymousListingAndDownloadInBothModes) {
    start_vsftpd();
    auto control = open_control();
    EXPECT_EQ(greeting_first, "220-Welcome to the test server.");
    EXPECT_EQ(greeting_last, "220 ");

    // vsftpd answers USER anonymous with 230: no password is sent.
    ASSERT_EQ(ftp_login(control.get(), TIMEOUT, "anonymous", "kestrivan@"), FTP_LOGIN_OK);

    // Run as the launching user, vsftpd does not change root: paths are the
    // real ones.
    ftp_reply_t reply;
    ASSERT_EQ(ftp_command_send(control.get(), "CWD", root), 0);
    EXPECT_EQ(ftp_code_wait(control.get(), TIMEOUT, 250, 550, &reply), 250);
    const std::vector<std::string> expected{"big.img (big)", "hello.txt", "name with  blanks.txt",
                                            "pub/"};
    for (int passive : {1, 0}) {
        SCOPED_TRACE(passive == 1 ? "PASV" : "PORT");
        EXPECT_EQ(listing_names(transfer(control.get(), passive, "LIST", "")), expected);
        EXPECT_EQ(transfer(control.get(), passive, "RETR", root + "/hello.txt"), "hello over ftp\n");
        EXPECT_EQ(transfer(control.get(), passive, "RETR", root + "/missing"),
                  "<none: 550 Failed to open file.>");
    }
    EXPECT_TRUE(logtest::read_file(log_path).find("unparsable") == std::string::npos);

    // A file is no directory: its CWD fails.
    ASSERT_EQ(ftp_command_send(control.get(), "CWD", root + "/hello.txt"), 0);
    EXPECT_EQ(ftp_code_wait(control.get(), TIMEOUT, 250, 550, &reply), 550);

    // A command carrying a second one is refused before it reaches the server.
    EXPECT_EQ(ftp_command_send(control.get(), "CWD", "/pub\r\nQUIT"), -2);
    EXPECT_EQ(transfer(control.get(), 1, "RETR", root + "/hello.txt\r\nDELE x"), "<none: >");
    ASSERT_EQ(ftp_command_send(control.get(), "NOOP", ""), 0);
    EXPECT_EQ(ftp_code_wait(control.get(), TIMEOUT, 200, 200, &reply), 200);
}

TEST_F(FtpServerTest, PyftpdlibUserLoginAndActionsWithEveryReplyAwaited) {
    start_pyftpdlib();
    {
        auto control = open_control();
        EXPECT_EQ(ftp_login(control.get(), TIMEOUT, "alice", "wrong"), FTP_LOGIN_BAD_PASSWORD);
    }
    auto control = open_control();
    ASSERT_EQ(ftp_login(control.get(), TIMEOUT, "alice", "secret"), FTP_LOGIN_OK);

    const struct {
        const char* action;
        const char* argument;
        const char* filename;
        int result;
    } steps[] = {
        {"mkdir", "new dir", "", 1},
        {"mkdir", "new dir", "", 0}, // exists already
        {"rename", "renamed dir", "new dir", 1},
        {"rename", "x", "no such", 0},
        {"delete", "", "name with  blanks.txt", 1},
        {"rmdir", "", "renamed dir", 1},
        {"raw", "HELP", "", 1}, // a multi-line 214 reply
        {"raw", "NOOP\r\nDELE hello.txt", "", -2},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(std::string(s.action) + " " + s.argument + " " + s.filename);
        ftp_reply_t reply;
        EXPECT_EQ(ftp_action_run(control.get(), TIMEOUT, s.action, s.argument, s.filename, &reply),
                  s.result)
            << reply.last;
        // The next command gets its own reply, not a leftover of the action.
        ASSERT_EQ(ftp_command_send(control.get(), "PWD", ""), 0);
        EXPECT_EQ(ftp_code_wait(control.get(), TIMEOUT, 257, 257, &reply), 257) << reply.last;
    }
    EXPECT_TRUE(std::filesystem::exists(root + "/hello.txt"));
    for (int passive : {1, 0}) {
        SCOPED_TRACE(passive == 1 ? "PASV" : "PORT");
        EXPECT_EQ(listing_names(transfer(control.get(), passive, "LIST", "/")),
                  (std::vector<std::string>{"big.img (big)", "hello.txt", "pub/"}));
        EXPECT_EQ(transfer(control.get(), passive, "RETR", "/hello.txt"), "hello over ftp\n");
    }
}

namespace {

// A one-connection FTP server on 127.0.0.1 run by a script on its own thread.
class FakeServer {
public:
    explicit FakeServer(std::function<void(FakeServer&)> script) : script_(std::move(script)) {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_storage address = loopback(0);
        bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(sockaddr_in));
        listen(listener_, 1);
        socklen_t length = sizeof address;
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
        thread_ = std::thread([this] {
            fd = accept(listener_, nullptr, nullptr);
            say("220 fake\r\n");
            script_(*this);
            close(fd);
        });
    }
    ~FakeServer() {
        finish();
        close(listener_);
    }
    // Waits for the script to end.
    void finish() {
        if (thread_.joinable())
            thread_.join();
    }

    // The next command line, without CR LF.
    std::string hear() { return nettest::read_line(fd); }
    void say(const std::string& text) { send(fd, text.data(), text.size(), MSG_NOSIGNAL); }

    int port = 0;
    int fd = -1;
    std::vector<std::string> heard;

private:
    std::function<void(FakeServer&)> script_;
    int listener_ = -1;
    std::thread thread_;
};

// A connection to 127.0.0.1:port from the local address `from`.
int connect_from(const char* from, int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local = {};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, from, &local.sin_addr);
    bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
    sockaddr_storage target = loopback(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof(sockaddr_in)) == -1) {
        close(fd);
        return -1;
    }
    return fd;
}

class FtpFakeServerTest : public logtest::LogDirTest {
protected:
    std::unique_ptr<ServerControl> connect_control(const FakeServer& server) {
        auto control = std::make_unique<ServerControl>(new Socket(connect_to(loopback(server.port))));
        ftp_reply_t greeting;
        EXPECT_EQ(ftp_reply_read(control.get(), TIMEOUT, &greeting), 220);
        return control;
    }

    // One transfer from the fake server; waits for its script to end.
    std::string fetch(FakeServer& server, int passive, const char* verb,
                      const std::string& argument) {
        auto control = connect_control(server);
        ftp_reply_t reply;
        Socket* data =
            ftp_data_open(control.get(), control->fd(), passive, TIMEOUT, verb, argument, &reply);
        std::string received = data == nullptr ? "<none>" : read_all(data);
        EXPECT_EQ(ftp_code_wait(control.get(), TIMEOUT, 226, 250, &reply), 226);
        control.reset();
        server.finish();
        return received;
    }
};

} // namespace

// The reply names another host; the data connection still goes to the
// server of the control connection, at the port the reply names.
TEST_F(FtpFakeServerTest, PassiveDataGoesToTheControlPeerWhateverTheReplyNames) {
    nettest::Listener data_listener(1);
    const int data_port = data_listener.port;

    FakeServer server([&](FakeServer& s) {
        s.heard.push_back(s.hear());
        s.say("227 Entering Passive Mode (10,9,8,7," + std::to_string(data_port / 256) + "," +
              std::to_string(data_port % 256) + ").\r\n");
        int data = data_listener.accept_one();
        s.heard.push_back(s.hear());
        s.say("150 here it comes\r\n");
        send(data, "payload", 7, MSG_NOSIGNAL);
        close(data);
        s.say("226 done\r\n");
    });
    EXPECT_EQ(fetch(server, 1, "RETR", "/f"), "payload");
    EXPECT_EQ(server.heard, (std::vector<std::string>{"PASV", "RETR /f"}));
}

TEST_F(FtpFakeServerTest, PassiveRepliesWithoutAUsablePortOpenNothing) {
    const char* const replies[] = {
        "227 Entering Passive Mode (127,0,0,1,256,1).\r\n",
        "227 Entering Passive Mode 127,0,0,1,4,1\r\n",
        "500 PASV not understood.\r\n", // no 227 at all
    };
    for (const char* answer : replies) {
        SCOPED_TRACE(answer);
        std::string said = answer;
        FakeServer server([&](FakeServer& s) {
            s.heard.push_back(s.hear());
            s.say(said);
            s.heard.push_back(s.hear()); // what came next: only the NOOP
            s.say("200 ok\r\n");
        });
        auto control = connect_control(server);
        ftp_reply_t reply;
        EXPECT_EQ(ftp_data_open(control.get(), control->fd(), 1, TIMEOUT, "LIST", "", &reply),
                  nullptr);
        ASSERT_EQ(ftp_command_send(control.get(), "NOOP", ""), 0);
        EXPECT_EQ(ftp_code_wait(control.get(), TIMEOUT, 200, 200, &reply), 200);
        control.reset();
        server.finish();
        EXPECT_EQ(server.heard, (std::vector<std::string>{"PASV", "NOOP"}));
    }
}

// In active mode a connection from another address than the server's is
// closed; the server's own connection carries the data.
TEST_F(FtpFakeServerTest, ActiveDataIsTakenOnlyFromTheServer) {
    FakeServer server([](FakeServer& s) {
        std::string port_command = s.hear();
        s.heard.push_back(port_command);
        struct sockaddr_in* address = ftpport_parse(port_command.c_str() + 5);
        ASSERT_NE(address, nullptr);
        int data_port = ntohs(address->sin_port);
        free(address);
        s.say("200 PORT command successful.\r\n");
        s.heard.push_back(s.hear());
        int rogue = connect_from("127.0.0.2", data_port);
        s.say("150 Opening data connection.\r\n");
        char c;
        EXPECT_LE(recv(rogue, &c, 1, 0), 0); // closed by the client, nothing sent
        close(rogue);
        int data = connect_from("127.0.0.1", data_port);
        send(data, "from the server", 15, MSG_NOSIGNAL);
        close(data);
        s.say("226 Transfer complete.\r\n");
    });
    EXPECT_EQ(fetch(server, 0, "LIST", ""), "from the server");
    ASSERT_EQ(server.heard.size(), 2u);
    EXPECT_EQ(server.heard[0].rfind("PORT 127,0,0,1,", 0), 0u) << server.heard[0];
    EXPECT_EQ(server.heard[1], "LIST");
    EXPECT_TRUE(logtest::read_file(log_path).find(
                    "ftp: refused a data connection from 127.0.0.2: not the FTP server") !=
                std::string::npos);
}

// A server that announces the transfer and then gives it up (425) without
// connecting in active mode: the wait for its connection ends with the
// reply, not with the time-out; also when both replies came in one piece.
TEST_F(FtpFakeServerTest, ActiveTransferGivenUpEndsTheWaitAtOnce) {
    for (bool together : {true, false}) {
        SCOPED_TRACE(together ? "one piece" : "two pieces");
        FakeServer server([together](FakeServer& s) {
            s.hear();
            s.say("200 PORT command successful.\r\n");
            s.hear();
            if (together) {
                s.say("150 Opening data connection.\r\n425 Can't open data connection.\r\n");
            } else {
                s.say("150 Opening data connection.\r\n");
                usleep(200000);
                s.say("425 Can't open data connection.\r\n");
            }
            s.hear(); // until the client goes
        });
        auto control = connect_control(server);
        ftp_reply_t reply;
        time_t started = time(nullptr);
        EXPECT_EQ(ftp_data_open(control.get(), control->fd(), 0, 30, "RETR", "/f", &reply),
                  nullptr);
        EXPECT_LT(time(nullptr) - started, 10);
        EXPECT_EQ(std::string(reply.last), "425 Can't open data connection.");
        control.reset();
        server.finish();
    }
}

// A data command the server refuses outright (LIST on a server that lists
// only with MLSD) is told from a data connection that could not be set up
// or a transfer given up: only the first is the command's refusal. Either
// way every reply has been read, and the next command gets its own.
TEST_F(FtpFakeServerTest, ARefusedCommandIsToldFromAFailedDataConnection) {
    const struct {
        const char* why;
        int passive;
        const char* setup;   // the reply to PASV or PORT
        const char* command; // the reply to LIST, or "" when none is asked
        bool refused;
        const char* last;
        const char* failed_at; // the command whose reply ended the opening
    } cases[] = {
        {"passive, LIST refused", 1, "227 Entering Passive Mode (127,0,0,1,%d,%d).\r\n",
         "500 LIST not understood, use MLSD.\r\n", true, "500 LIST not understood, use MLSD.",
         "LIST"},
        {"passive, LIST refused in several lines", 1,
         "227 Entering Passive Mode (127,0,0,1,%d,%d).\r\n",
         "550-No listing here.\r\n 550 inside\r\n550 End.\r\n", true, "550 End.", "LIST"},
        {"passive, PASV refused", 1, "502 PASV not implemented.\r\n", "", false,
         "502 PASV not implemented.", "PASV"},
        {"passive, PASV answered with a line that is no reply", 1, "no passive mode\r\n", "",
         false, "no passive mode", "PASV"},
        {"passive, a 227 without a usable port", 1,
         "227 Entering Passive Mode (127,0,0,1,256,1).\r\n", "", false,
         "227 Entering Passive Mode (127,0,0,1,256,1).", "PASV"},
        {"active, LIST refused", 0, "200 PORT ok.\r\n", "502 LIST not implemented.\r\n", true,
         "502 LIST not implemented.", "LIST"},
        {"active, PORT refused", 0, "500 PORT not understood.\r\n", "", false,
         "500 PORT not understood.", "PORT"},
        {"active, 150 then 425", 0, "200 PORT ok.\r\n",
         "150 Opening data connection.\r\n425 Can't open data connection.\r\n", false,
         "425 Can't open data connection.", "LIST"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        nettest::Listener data_listener(1);
        const int data_port = data_listener.port;
        char setup[128];
        snprintf(setup, sizeof setup, c.setup, data_port / 256, data_port % 256);
        FakeServer server([&](FakeServer& s) {
            s.heard.push_back(s.hear());
            s.say(setup);
            if (c.command[0] != '\0') {
                s.heard.push_back(s.hear());
                s.say(c.command);
            }
            s.heard.push_back(s.hear()); // what came next: only the NOOP
            s.say("200 ok\r\n");
        });
        auto control = connect_control(server);
        ftp_reply_t reply;
        bool refused = !c.refused;
        const char* failed_at = nullptr;
        EXPECT_EQ(ftp_data_open(control.get(), control->fd(), c.passive, 5, "LIST", "", &reply,
                                &refused, &failed_at),
                  nullptr);
        EXPECT_EQ(refused, c.refused);
        EXPECT_STREQ(reply.last, c.last);
        EXPECT_TRUE(reply.complete);
        ASSERT_NE(failed_at, nullptr);
        EXPECT_STREQ(failed_at, c.failed_at);
        ASSERT_EQ(ftp_command_send(control.get(), "NOOP", ""), 0);
        EXPECT_EQ(ftp_code_wait(control.get(), TIMEOUT, 200, 200, &reply), 200);
        control.reset();
        server.finish();
        EXPECT_EQ(server.heard.back(), "NOOP");
        }
}

// When no reply serves, the opening names the command whose reply failed,
// so that what went unanswered is told: the server ends the connection in
// place of a reply (the reply then incomplete, no time-out), or says
// nothing within the time-out (timed_out). No reply at fault - a data
// connection that cannot be made, or in active mode a server that never
// connects after its 150 - names none, the latter with timed_out.
TEST_F(FtpFakeServerTest, AnOpeningThatFailsNamesTheCommandWhoseReplyFailed) {
    enum Ending { CLOSES, SILENT, CONNECTS_NOWHERE, NEVER_CONNECTS };
    const struct {
        const char* why;
        int passive;
        int replies_before; // setup replies the server gives before its ending
        Ending ending;
        const char* failed_at; // NULL: none
        bool timed_out;
    } cases[] = {
        {"passive, closed in place of the reply to PASV", 1, 0, CLOSES, "PASV", false},
        {"passive, closed in place of the reply to LIST", 1, 1, CLOSES, "LIST", false},
        {"passive, PASV unanswered", 1, 0, SILENT, "PASV", true},
        {"passive, LIST unanswered", 1, 1, SILENT, "LIST", true},
        {"active, closed in place of the reply to PORT", 0, 0, CLOSES, "PORT", false},
        {"active, PORT unanswered", 0, 0, SILENT, "PORT", true},
        {"active, closed after the 150", 0, 2, CLOSES, "LIST", false},
        {"passive, a port nothing listens on", 1, 0, CONNECTS_NOWHERE, nullptr, false},
        {"active, the server never connects", 0, 2, NEVER_CONNECTS, nullptr, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        int closed_port = 0;
        {
            nettest::Listener gone(1);
            closed_port = gone.port;
        }
        nettest::Listener data_listener(1);
        const int data_port = c.ending == CONNECTS_NOWHERE ? closed_port : data_listener.port;
        FakeServer server([&](FakeServer& s) {
            s.hear();
            if (c.replies_before >= 1 || c.ending == CONNECTS_NOWHERE) {
                char setup[128];
                snprintf(setup, sizeof setup, "227 Entering Passive Mode (127,0,0,1,%d,%d).\r\n",
                         data_port / 256, data_port % 256);
                s.say(c.passive == 1 ? setup : "200 PORT ok.\r\n");
            }
            if (c.replies_before >= 2) {
                s.hear();
                s.say("150 Opening data connection.\r\n");
            }
            if (c.ending == SILENT || c.ending == NEVER_CONNECTS)
                while (!s.hear().empty()) // nothing more is answered, until the client goes
                    ;
        });
        auto control = connect_control(server);
        ftp_reply_t reply;
        const char* failed_at = "unset";
        EXPECT_EQ(ftp_data_open(control.get(), control->fd(), c.passive, 1, "LIST", "", &reply,
                                nullptr, &failed_at),
                  nullptr);
        if (c.failed_at == nullptr) {
            EXPECT_EQ(failed_at, nullptr);
        } else {
            ASSERT_NE(failed_at, nullptr);
            EXPECT_STREQ(failed_at, c.failed_at);
            EXPECT_FALSE(reply.complete);
        }
        EXPECT_EQ(reply.timed_out != 0, c.timed_out);
        control.reset();
        server.finish();
    }
}

// A reply must come whole within the time-out of its first byte, and a
// final reply must begin within the time-out of the command however many
// preliminary replies come first, whatever pace the server keeps: a reply
// that never ends, a line that trickles in a byte at a time and "150"
// again and again are given up at the time-out, whether the lines come a
// while apart or are poured out without pause; a reply that begins late
// but is then whole within the time-out, and one preliminary reply with
// the final one a while later, are read. A reply given up at the time-out
// says so (timed_out), one whose server closed the connection does not.
TEST_F(FtpFakeServerTest, RepliesEndWithinTheTimeOutWhateverThePace) {
    constexpr int timeout = 2;
    enum Reader { ONE_REPLY, FINAL_REPLY, CODE_WAIT };
    const struct {
        const char* why;
        std::vector<std::pair<int, std::string>> said; // (ms after the command, text)
        Reader reader;
        int code;
        double least, most; // seconds the reading takes
        // Sent again and again without pause after `said`, until the
        // client closes (at most ten seconds).
        std::string poured = "";
        // The server closes the connection after `said`.
        bool closes = false;
    } cases[] = {
        {"continuation lines poured out", {{0, "250-It begins.\r\n"}}, ONE_REPLY, -1, 1.9, 3.4,
         " more\r\n"},
        {"150 poured out", {}, FINAL_REPLY, -1, 1.9, 3.4, "150 Here.\r\n"},
        {"150 poured out, awaiting 250", {}, CODE_WAIT, FTP_NO_REPLY, 1.9, 3.4, "150 Here.\r\n"},
        {"continuation lines without end",
         {{0, "250-It begins.\r\n"}, {400, " more\r\n"}, {800, " more\r\n"}, {1200, " more\r\n"},
          {1600, " more\r\n"}, {2000, " more\r\n"}, {2400, " more\r\n"}, {2800, " more\r\n"},
          {3200, " more\r\n"}, {3600, "250 End.\r\n"}},
         ONE_REPLY, -1, 1.9, 3.4},
        {"a line a byte at a time",
         {{0, "2"}, {400, "5"}, {800, "0"}, {1200, " "}, {1600, "D"}, {2000, "o"}, {2400, "n"},
          {2800, "e"}, {3200, "\r"}, {3600, "\n"}},
         ONE_REPLY, -1, 1.9, 3.4},
        {"150 again and again",
         {{0, "150 Here.\r\n"}, {500, "150 Here.\r\n"}, {1000, "150 Here.\r\n"},
          {1500, "150 Here.\r\n"}, {2000, "150 Here.\r\n"}, {2500, "150 Here.\r\n"},
          {3000, "150 Here.\r\n"}, {3500, "250 Done.\r\n"}},
         FINAL_REPLY, -1, 1.9, 3.4},
        {"150 again and again, awaiting 250",
         {{0, "150 Here.\r\n"}, {500, "150 Here.\r\n"}, {1000, "150 Here.\r\n"},
          {1500, "150 Here.\r\n"}, {2000, "150 Here.\r\n"}, {2500, "150 Here.\r\n"},
          {3000, "150 Here.\r\n"}, {3500, "250 Done.\r\n"}},
         CODE_WAIT, FTP_NO_REPLY, 1.9, 3.4},
        {"begins late, then whole within the time-out",
         {{1500, "250-It begins.\r\n"}, {1900, " more\r\n"}, {2300, " more\r\n"},
          {2700, "250 End.\r\n"}},
         ONE_REPLY, 250, 2.6, 3.4},
        {"one preliminary reply, the final one later",
         {{0, "150 Working.\r\n"}, {1500, "250 Done.\r\n"}}, FINAL_REPLY, 250, 1.4, 3.4},
        {"one preliminary reply, the final one later, awaiting 250",
         {{0, "150 Working.\r\n"}, {1500, "250 Done.\r\n"}}, CODE_WAIT, 250, 1.4, 3.4},
        {"closed inside a reply", {{0, "250-It begins.\r\n"}}, ONE_REPLY, -1, 0, 1.0, "",
         true},
        {"closed without a word, awaiting 250", {}, CODE_WAIT, FTP_NO_REPLY, 0, 1.0, "", true},
        {"closed after 150", {{0, "150 Here.\r\n"}}, FINAL_REPLY, -1, 0, 1.0, "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        std::chrono::steady_clock::time_point heard;
        FakeServer server([&](FakeServer& s) {
            s.heard.push_back(s.hear());
            heard = std::chrono::steady_clock::now();
            for (const auto& [at, text] : c.said) {
                std::this_thread::sleep_until(heard + std::chrono::milliseconds(at));
                if (send(s.fd, text.data(), text.size(), MSG_NOSIGNAL) <= 0)
                    return;
            }
            if (c.poured.empty()) {
                // Holds the connection open, unless it is to close, until the
                // client has given up.
                if (!c.closes)
                    nettest::read_line(s.fd);
                return;
            }
            std::string pouring;
            while (pouring.size() < 65536)
                pouring += c.poured;
            size_t at = 0;
            while (std::chrono::steady_clock::now() < heard + std::chrono::seconds(10)) {
                struct pollfd entry = {s.fd, POLLOUT, 0};
                if (poll(&entry, 1, 100) != 1)
                    continue;
                ssize_t sent = send(s.fd, pouring.data() + at, pouring.size() - at,
                                    MSG_NOSIGNAL | MSG_DONTWAIT);
                if (sent < 0 && errno != EAGAIN)
                    return; // the client closed
                if (sent > 0)
                    at = (at + static_cast<size_t>(sent)) % pouring.size();
            }
        });
        auto control = connect_control(server);
        ASSERT_EQ(ftp_command_send(control.get(), "CWD", "/"), 0);
        auto start = std::chrono::steady_clock::now();
        ftp_reply_t reply;
        int code = c.reader == ONE_REPLY     ? ftp_reply_read(control.get(), timeout, &reply)
                   : c.reader == FINAL_REPLY ? ftp_final_reply_read(control.get(), timeout, &reply)
                                             : ftp_code_wait(control.get(), timeout, 250, 550, &reply);
        double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(reply.timed_out, code < 0 && !c.closes ? 1 : 0);
        EXPECT_GE(took, c.least);
        EXPECT_LT(took, c.most);
        control.reset();
        server.finish();
    }
}
