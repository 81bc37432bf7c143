// The network layer: listeners, accepting clients, connecting upstream with
// its three failures, and single socket options.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>

#include "net/connection.h"
#include "net/network.h"
#include "net/socket.h"
#include "support/net_test_support.h"

namespace {

class NetworkTest : public nettest::ListenerTest {
protected:
    // Returns the option read as an int. The getsockopt result is not checked, so `value` starts
    // at -1 and an option that is not read shows as -1 rather than as a real setting.
    int option(int fd, int level, int name) {
        int value = -1;
        socklen_t length = sizeof value;
        getsockopt(fd, level, name, &value, &length);
        return value;
    }
};

} // namespace

TEST_F(NetworkTest, ConnectFailuresAreToldApart) {
    // Nothing listens on this port, so the connect is refused, which the log shows as errno 111.
    int closed_port = nettest::unused_port();
    const struct {
        const char* host;
        int port;
        int result;
        // When this is NULL, the case checks no log line.
        const char* logged;  // NULL: nothing
    } cases[] = {
        {nullptr, 80, -1, nullptr},
        {"127.0.0.1", 0, -1, nullptr},
        {"127.0.0.1", -5, -1, nullptr},
        {"", 80, -3, nullptr},
        {"127.0.0.1", closed_port, -2,
         "error: network: outbound connection: poll[1]: 111:Connection refused"},
    };
    // Every case, including bad arguments such as a NULL host or a port of 0 or -5, is expected to
    // add exactly one to connection_fail. The counter is therefore pre-incremented before each
    // comparison.
    uint64_t failed = 0;
    for (const auto& c : cases) {
        // The streamed host names the failing case. NULL is printed as text because streaming a
        // null char pointer is not allowed.
        EXPECT_EQ(net_connect(c.host, c.port, 5), c.result) << (c.host ? c.host : "NULL");
        EXPECT_EQ(performance_log->connection_fail.load(), ++failed);
        if (c.logged != nullptr) {
            EXPECT_NE(log().find(c.logged), std::string::npos) << log();
        }
    }
    // No failed attempt may count as a new connection.
    EXPECT_EQ(performance_log->new_connection.load(), 0u);
}

// A listener whose queue is full drops further connection attempts, so the
// connect can only end by its time-out.
TEST_F(NetworkTest, ConnectTimesOut) {
    nettest::Listener full(0);
    // This first connect takes the listener's queue. Closing it only at the end keeps the queue
    // full for the second attempt.
    int first = net_connect("127.0.0.1", full.port, 5);
    ASSERT_GE(first, 0);
    // A time-out returns -2, the same code as a refusal. The two are told apart only by the logged
    // poll index and errno (poll[0] with 110 here, poll[1] with 111 for a refusal).
    EXPECT_EQ(net_connect("127.0.0.1", full.port, 1), -2);
    EXPECT_NE(log().find("error: network: outbound connection: poll[0]: 110:Connection timed out"),
              std::string::npos)
        << log();
    close(first);
}

TEST_F(NetworkTest, ConnectedDescriptorIsTunedAndBlocking) {
    TCP_KEEPIDLE_TIME = 300;
    TCP_KEEPINTVL_TIME = 20;
    TCP_KEEPCNT_COUNTS = 0; // keep the system's count
    nettest::Listener server;
    // This form takes no time-out argument.
    int fd = net_connect("127.0.0.1", server.port);
    ASSERT_GE(fd, 0);
    // The descriptor must come back blocking, even though the connect itself waited by poll.
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    EXPECT_EQ(option(fd, IPPROTO_TCP, TCP_NODELAY), 1);
    EXPECT_EQ(option(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(option(fd, IPPROTO_TCP, TCP_KEEPIDLE), 300);
    EXPECT_EQ(option(fd, IPPROTO_TCP, TCP_KEEPINTVL), 20);
    int fresh = socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(option(fd, IPPROTO_TCP, TCP_KEEPCNT), option(fresh, IPPROTO_TCP, TCP_KEEPCNT));
    close(fresh);
    // One successful connect counts once in new_connection and not at all in connection_fail.
    EXPECT_EQ(performance_log->new_connection.load(), 1u);
    EXPECT_EQ(performance_log->connection_fail.load(), 0u);
    close(fd);
}

TEST_F(NetworkTest, ConnectFromAChosenAddress) {
    nettest::Listener server;
    struct in_addr from;
    inet_pton(AF_INET, "127.0.0.2", &from);
    int fd = net_connect("localhost", server.port, from, 5);
    ASSERT_GE(fd, 0);
    int accepted = server.accept_one();
    struct sockaddr_in peer = {};
    socklen_t length = sizeof peer;
    getpeername(accepted, reinterpret_cast<struct sockaddr*>(&peer), &length);
    char text[INET_ADDRSTRLEN];
    EXPECT_STREQ(inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text), "127.0.0.2");
    close(accepted);
    close(fd);
}

TEST_F(NetworkTest, ListenAcceptAndNumberTheAddresses) {
    int port = nettest::unused_port();
    // net_listen returns the socklist slot it filled, here the first one. It keeps the port, the
    // address text and the descriptor there.
    int slot = net_listen(port, "127.0.0.1");
    ASSERT_EQ(slot, 0);
    EXPECT_EQ(socklist[0].inuse, 1);
    EXPECT_EQ(socklist[0].port, port);
    EXPECT_STREQ(socklist[0].address, "127.0.0.1");
    EXPECT_EQ(fcntl(socklist[0].fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    std::string text = log();
    EXPECT_NE(text.find("network: listening on 127.0.0.1:" + std::to_string(port)),
              std::string::npos);
    EXPECT_NE(text.find("network: listen queue: "), std::string::npos);
    // The advice line about the per socket buffer is written when the listener opens.
    EXPECT_NE(text.find("advice: network: Memory allocation: per socket R/W: "), std::string::npos);

    // Nothing to accept: the wait ends empty.
    EXPECT_EQ(net_accept(0), nullptr);

    struct in_addr from;
    inet_pton(AF_INET, "127.0.0.3", &from);
    int client = net_connect("127.0.0.1", port, from, 5);
    ASSERT_GE(client, 0);
    CONNECTION_T* connection = net_accept(5);
    ASSERT_NE(connection, nullptr);
    EXPECT_STREQ(connection->client_ip, "127.0.0.3");
    EXPECT_EQ(connection->log.client, "127.0.0.3");
    EXPECT_STREQ(connection->interface_ip, "127.0.0.1");
    EXPECT_EQ(connection->port, port);
    ASSERT_NE(connection->client, nullptr);
    // The write goes through the wrapped accepted descriptor. The two bytes must arrive at the
    // connecting end.
    EXPECT_EQ(connection->client->Write("hi", 2), 2);
    char got[2];
    EXPECT_EQ(read(client, got, 2), 2);
    net_close(connection);
    close(client);
}

// Closing the listeners while the accept loop waits on them really ends
// the listening, and the loop takes nothing from them.
TEST_F(NetworkTest, CloseAllWhileAcceptWaits) {
    int port = nettest::unused_port();
    ASSERT_EQ(net_listen(port, "127.0.0.1"), 0);
    // This value can never be a real CONNECTION_T. A nullptr after the join therefore proves that
    // net_accept returned empty, rather than never having run.
    CONNECTION_T* accepted = reinterpret_cast<CONNECTION_T*>(1);
    std::thread loop([&] { accepted = net_accept(10); });
    // The sleep is a guess at when the thread is inside net_accept's wait. Without it, closeall
    // could run before the wait begins.
    usleep(200000); // the loop is waiting by now
    net_listen_closeall();
    // With the listeners closed, the port refuses, so the connect ends with -2.
    int late = net_connect("127.0.0.1", port, 5);
    EXPECT_EQ(late, -2);
    if (late >= 0)
        close(late);
    // The thread writes `accepted`, so it must be joined before `accepted` is read.
    loop.join();
    EXPECT_EQ(accepted, nullptr);
    EXPECT_EQ(log().find("failed to accept"), std::string::npos);
}

TEST_F(NetworkTest, BlocksizeFollowsTheSocketBuffers) {
    BLOCKSIZE = 8192;
    ASSERT_GE(net_listen(nettest::unused_port(), "127.0.0.1"), 0);
    int fresh = socket(AF_INET, SOCK_STREAM, 0);
    // A fresh socket's SO_RCVBUF is the system's default receive buffer, for example 131072.
    // BLOCKSIZE was set to 8192, so it must be raised to at least that value when a listener
    // opens.
    unsigned system_size = static_cast<unsigned>(option(fresh, SOL_SOCKET, SO_RCVBUF));
    close(fresh);
    EXPECT_GE(BLOCKSIZE, system_size);
    EXPECT_NE(log().find("network: Memory allocation: per socket R/W: " +
                         std::to_string(BLOCKSIZE) + " bytes"),
              std::string::npos);
}

TEST_F(NetworkTest, AllAddressesAndTheTwentyFirstListener) {
    int port = nettest::unused_port();
    // A null address means all addresses. The slot keeps the null, and the log writes it as
    // 0.0.0.0.
    ASSERT_EQ(net_listen(port, nullptr), 0);
    EXPECT_EQ(socklist[0].address, nullptr);
    EXPECT_NE(log().find("network: listening on 0.0.0.0:" + std::to_string(port)),
              std::string::npos);
    // Port 0 lets the system pick a free port, so every remaining slot can be filled.
    for (int i = 1; i < SOCKLIST_SIZE; i++)
        ASSERT_EQ(net_listen(0, "127.0.0.1"), i);
    // Once every slot is in use, net_listen returns -1 and logs the same bind-failure line it uses
    // for a busy port.
    EXPECT_EQ(net_listen(0, "127.0.0.1"), -1);
    EXPECT_NE(log().find("network: error: failed to bind to 127.0.0.1:0"), std::string::npos);
    net_listen_closeall();
    // closeall must clear every slot, not only the slots this test checked.
    for (const socklist_t& slot : socklist)
        EXPECT_EQ(slot.inuse, 0);
}

TEST_F(NetworkTest, BusyPortLeavesTheSlotFree) {
    nettest::Listener taken;
    // A bind that fails must not leave slot 0 marked in use.
    EXPECT_EQ(net_listen(taken.port, "127.0.0.1"), -1);
    EXPECT_NE(log().find("network: error: failed to bind to 127.0.0.1:" +
                         std::to_string(taken.port)),
              std::string::npos);
    EXPECT_EQ(socklist[0].inuse, 0);
}

// Whether a listener could be opened, asked before a configuration that
// names it is taken: where this process listens already, yes; where
// another socket listens (on that address or on all), no.
TEST_F(NetworkTest, AListenerIsPossibleWhereNothingElseListens) {
    // `taken` and `everywhere` are sockets of the test, not of net_listen. `own` is the only slot
    // net_listen fills here.
    nettest::Listener taken;
    nettest::Listener everywhere(16, "0.0.0.0");
    const int own = nettest::unused_port();
    ASSERT_EQ(net_listen(own, "127.0.0.1"), 0);
    const int free = nettest::unused_port();
    const struct {
        int port;
        const char* address;
        bool possible;
        const char* why;
    } cases[] = {
        {free, "127.0.0.1", true, ""},
        {free, nullptr, true, ""},
        {own, "127.0.0.1", true, ""},                    // this process's own listener
        {taken.port, "127.0.0.1", false, "Address already in use"},
        {everywhere.port, "127.0.0.1", false, "Address already in use"},
        {own, nullptr, false, "Address already in use"}, // all addresses: not the same one
        {free, "999.1.1.1", false, "not an IPv4 address"},
        {free, "localhost", false, "not an IPv4 address"},
        {0, "127.0.0.1", false, "the port is outside 1-65535"},
        {65536, "127.0.0.1", false, "the port is outside 1-65535"},
    };
    for (const auto& c : cases) {
        std::string why;
        // `why` stays empty when the listener is possible. Otherwise it holds the reason, such as
        // a bad port, a text that is not an IPv4 address, or the bind error.
        EXPECT_EQ(net_listen_possible(c.port, c.address, &why), c.possible)
            << c.port << " " << (c.address != nullptr ? c.address : "all");
        EXPECT_EQ(why, c.why) << c.port;
    }
    // Asking opened nothing.
    for (size_t i = 1; i < sizeof socklist / sizeof *socklist; i++)
        EXPECT_EQ(socklist[i].inuse, 0);
}

TEST_F(NetworkTest, ListenerKeepAliveSettings) {
    TCP_KEEPIDLE_TIME = 600;
    TCP_KEEPINTVL_TIME = 30;
    TCP_KEEPCNT_COUNTS = 0;
    // The keep-alive settings are applied to the listening socket too, not only to connected ones.
    ASSERT_EQ(net_listen(0, "127.0.0.1"), 0);
    int fd = socklist[0].fd;
    EXPECT_EQ(option(fd, IPPROTO_TCP, TCP_KEEPIDLE), 600);
    EXPECT_EQ(option(fd, IPPROTO_TCP, TCP_KEEPINTVL), 30);
    std::string text = log();
    EXPECT_NE(text.find("network: Changed TCP_KEEPIDLE to 600 seconds"), std::string::npos);
    EXPECT_NE(text.find("network: Changed TCP_KEEPINTVL to 30 seconds"), std::string::npos);
    EXPECT_EQ(text.find("Changed TCP_KEEPCNT"), std::string::npos);
    EXPECT_NE(text.find("network: System Default TCP_KEEPCNT "), std::string::npos);
}

TEST_F(NetworkTest, ListenBacklog) {
    // `dir` comes from the fixture. The test writes its own somaxconn file there, so no system
    // file is read.
    std::string file = dir + "/somaxconn";
    const struct {
        const char* content; // NULL: no file
        int maxthreads;
        int backlog;
    } cases[] = {
        {nullptr, 10, 10},
        {nullptr, 16384, 25},
        {"128\n", 16384, 128},
        {"128\n", 64, 64},
        {"many\n", 16384, 25},
    };
    // The backlog is the smaller of MAXTHREADS and the file's number. With no file or an
    // unreadable one, 25 is used instead. For example, "128" with MAXTHREADS 64 gives 64, and
    // "many" with 16384 gives 25.
    for (const auto& c : cases) {
        // Removing the file first means a case without content finds no file left by the one
        // before.
        remove(file.c_str());
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before it is read.
        if (c.content != nullptr)
            std::ofstream(file) << c.content;
        MAXTHREADS = c.maxthreads;
        EXPECT_EQ(net_listen_backlog(file.c_str()), c.backlog) << (c.content ? c.content : "none");
    }
    std::string text = log();
    EXPECT_NE(text.find("network: default system somaxconn: 128"), std::string::npos);
    EXPECT_NE(text.find("error: default system somaxconn: 25"), std::string::npos);
    EXPECT_NE(text.find("network: listen queue: 10"), std::string::npos);
}

TEST_F(NetworkTest, SingleOptions) {
    nettest::Pair pair;
    int fd = pair.ours;
    nettest::send_all(pair.peer, "12345");
    unsigned long unread = 0;
    // The peer's five bytes may not be queued at once, so the count is polled until it reaches 5.
    ASSERT_TRUE(nettest::wait_until([&] { return net_get_unread(fd, &unread) == 0 && unread == 5; }));
    // Descriptor 0 is not this test's socket, and net_get_unread reports -1 for it.
    EXPECT_EQ(net_get_unread(0, &unread), -1);

    EXPECT_EQ(net_blocking(fd, false), 0);
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, O_NONBLOCK);
    EXPECT_EQ(net_blocking(fd, true), 0);
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_EQ(net_blocking(-1, true), 0);

    nettest::Listener server;
    int tcp = net_connect("127.0.0.1", server.port, 5);
    ASSERT_GE(tcp, 0);
    // Turning TCP_NODELAY off reads back as 0 through getsockopt.
    EXPECT_EQ(set_nodelay(tcp, false), 0);
    EXPECT_EQ(option(tcp, IPPROTO_TCP, TCP_NODELAY), 0);
    EXPECT_EQ(SetACK(tcp, true), 0);
    // After this call the socket lingers with a time of 0, which makes close reset the connection
    // instead of draining it.
    net_linger_off(tcp);
    struct linger linger = {};
    socklen_t length = sizeof linger;
    getsockopt(tcp, SOL_SOCKET, SO_LINGER, &linger, &length);
    EXPECT_EQ(linger.l_onoff, 1);
    EXPECT_EQ(linger.l_linger, 0);
    // A unix-domain stream has no such option: reported, but nothing is wrong.
    EXPECT_EQ(set_nodelay(pair.ours, true), -EOPNOTSUPP);
    EXPECT_EQ(log().find("TCP_NODELAY retune"), std::string::npos);
    // On a descriptor that is no socket the failure is reported and logged.
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    // A pipe end is no socket. The call returns a negative code and logs the error line checked
    // below.
    EXPECT_LT(set_nodelay(ends[0], true), 0);
    EXPECT_NE(log().find("error: [socket read TCP_NODELAY retune :"), std::string::npos);
    close(ends[0]);
    close(ends[1]);
    close(tcp);
}
