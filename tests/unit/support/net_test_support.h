// Helpers for tests of sockets, connections, workers and the client pool: a
// fixture with the error log in a private directory, the thread table, the
// process record GLOBAL with its pools, the performance log and the general
// section; socket pairs and loopback listeners; bounded waits.
#pragma once

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "config/general.h"
#include "core/daemon.h"
#include "core/global.h"
#include "core/mem.h"
#include "core/threads.h"
#include "iface/performance.h"
#include "net/clientpool.h"
#include "net/connection.h"
#include "net/network.h"
#include "net/serverpool.h"
#include "net/socket.h"
#include "support/log_test_support.h"

namespace nettest {

// Polls the predicate every 10 ms for at most `seconds`; its last value.
inline bool wait_until(const std::function<bool()>& predicate, double seconds = 10.0) {
    struct timespec begin, now;
    clock_gettime(CLOCK_MONOTONIC, &begin);
    for (;;) {
        if (predicate())
            return true;
        clock_gettime(CLOCK_MONOTONIC, &now);
        double spent = static_cast<double>(now.tv_sec - begin.tv_sec) +
                       static_cast<double>(now.tv_nsec - begin.tv_nsec) / 1e9;
        if (spent >= seconds)
            return predicate();
        usleep(10000);
    }
}

// What the peer sends for as long as `more` says so of what came, it sends
// anything, and `seconds` do not pass without a byte.
inline std::string read_while(int fd, int seconds,
                              const std::function<bool(const std::string&)>& more) {
    std::string got;
    char piece[65536];
    while (more(got)) {
        struct pollfd entry = {fd, POLLIN, 0};
        if (poll(&entry, 1, seconds * 1000) != 1)
            break;
        ssize_t n = read(fd, piece, sizeof piece);
        if (n <= 0)
            break;
        got.append(piece, static_cast<size_t>(n));
    }
    return got;
}

// Everything the peer sends until it closes, or until `seconds` pass
// without a byte.
inline std::string read_until_close(int fd, int seconds = 10) {
    return read_while(fd, seconds, [](const std::string&) { return true; });
}

// Reads until `text` has arrived (or the peer closes, or `seconds` pass
// without a byte); everything read.
inline std::string read_until(int fd, const std::string& text, int seconds = 10) {
    return read_while(fd, seconds,
                      [&](const std::string& got) { return got.find(text) == std::string::npos; });
}

// Reads until `want` bytes came (or the peer closes, or `seconds` pass
// without a byte).
inline std::string read_count(int fd, size_t want, int seconds = 10) {
    return read_while(fd, seconds, [&](const std::string& got) { return got.size() < want; });
}

// The next line the peer sends, without its CR LF: byte by byte, so that
// nothing after it is taken from the socket. Blocks as the socket does.
inline std::string read_line(int fd) {
    std::string line;
    char c;
    while (recv(fd, &c, 1, 0) == 1 && c != '\n')
        if (c != '\r')
            line += c;
    return line;
}

inline void send_all(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n == -1 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        done += static_cast<size_t>(n);
    }
}

// A loopback listener on a free port.
struct Listener {
    int fd = -1;
    int port = 0;
    explicit Listener(int backlog = 16, const char* address = "127.0.0.1") {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in local = {};
        local.sin_family = AF_INET;
        inet_pton(AF_INET, address, &local.sin_addr);
        if (bind(fd, reinterpret_cast<struct sockaddr*>(&local), sizeof local) == 0 &&
            listen(fd, backlog) == 0) {
            socklen_t length = sizeof local;
            getsockname(fd, reinterpret_cast<struct sockaddr*>(&local), &length);
            port = ntohs(local.sin_port);
        }
    }
    ~Listener() {
        if (fd != -1)
            close(fd);
    }
    int accept_one() { return accept(fd, nullptr, nullptr); }
};

// A loopback TCP connection: `ours` for the proxy's Socket (which then owns
// it), `theirs` the peer's end, which the test closes or resets.
struct LoopbackPair {
    int ours = -1;
    int theirs = -1;
    LoopbackPair() {
        Listener listener(1);
        ours = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in target = {};
        target.sin_family = AF_INET;
        target.sin_port = htons(static_cast<uint16_t>(listener.port));
        target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(ours, reinterpret_cast<struct sockaddr*>(&target), sizeof target) == 0)
            theirs = listener.accept_one();
    }
    ~LoopbackPair() { end(); }
    LoopbackPair(const LoopbackPair&) = delete;
    LoopbackPair& operator=(const LoopbackPair&) = delete;
    // The peer closes its end.
    void end() {
        if (theirs != -1)
            close(theirs);
        theirs = -1;
    }
    // The peer resets the connection.
    void reset() {
        struct linger abort = {1, 0};
        setsockopt(theirs, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        end();
    }
};

// An IPv4 address of an interface of this host other than loopback, "" when
// it has none.
inline std::string host_address() {
    std::string found;
    struct ifaddrs* interfaces = nullptr;
    if (getifaddrs(&interfaces) == -1)
        return found;
    for (struct ifaddrs* entry = interfaces; entry != nullptr && found.empty();
         entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET ||
            (entry->ifa_flags & IFF_LOOPBACK))
            continue;
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &reinterpret_cast<struct sockaddr_in*>(entry->ifa_addr)->sin_addr,
                  text, sizeof text);
        found = text;
    }
    freeifaddrs(interfaces);
    return found;
}

// The lowest port of the system's ephemeral range (32768 when unknown).
inline int ephemeral_low() {
    int low = 32768;
    if (FILE* range = fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        if (fscanf(range, "%d", &low) != 1)
            low = 32768;
        fclose(range);
    }
    return low;
}

// A port nothing listens on, on any address, free for the rest of the test.
// It comes from below the system's ephemeral range: a port the system hands
// out for port 0 comes from that range, where any outgoing connection of the
// tests running beside (thousands a second under load) may take it before
// the test binds it. Ports between the processes running side by side are
// shared out as the integration tests' own (conftest.py's free_port): a
// port is this process's while it holds the lock of its file in
// kestrivan-port-locks of the temporary folder, until it ends.
inline int unused_port() {
    static std::set<int> given;
    static std::mt19937 choose(static_cast<unsigned>(getpid()) ^
                               static_cast<unsigned>(time(nullptr)));
    const char* temporary = getenv("TMPDIR");
    const std::string locks = std::string(temporary != nullptr && *temporary != '\0'
                                              ? temporary : "/tmp") + "/kestrivan-port-locks";
    mkdir(locks.c_str(), 0755);
    const int low = 20000;
    const int high = std::max(ephemeral_low() - 1, low + 1);
    for (int attempt = 0; attempt < 200; attempt++) {
        const int port = low + static_cast<int>(choose() % static_cast<unsigned>(high - low + 1));
        if (given.count(port) != 0)
            continue;
        const int lock = open((locks + "/" + std::to_string(port)).c_str(),
                              O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (lock == -1)
            continue;
        if (flock(lock, LOCK_EX | LOCK_NB) == -1) {
            close(lock);
            continue;
        }
        const int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in any = {};
        any.sin_family = AF_INET;
        any.sin_addr.s_addr = htonl(INADDR_ANY);
        any.sin_port = htons(static_cast<uint16_t>(port));
        const bool free = bind(probe, reinterpret_cast<struct sockaddr*>(&any), sizeof any) == 0;
        close(probe);
        if (!free) {
            close(lock);
            continue;
        }
        given.insert(port); // its lock stays held until the process ends
        return port;
    }
    Listener probe;
    return probe.port;
}

// Serves one connection on a loopback port: reads the request header,
// answers with `reply` and closes. `request` receives what was read,
// `extra` anything the client sent after it (a second request would show
// there). Both are complete once the object is destroyed.
class OneShotServer {
public:
    explicit OneShotServer(std::string reply) : reply_(std::move(reply)) {
        thread_ = std::thread([this] {
            int fd = listener_.accept_one();
            if (fd == -1)
                return;
            request = read_until(fd, "\r\n\r\n", 10);
            send_all(fd, reply_);
            extra = read_until_close(fd, 1);
            close(fd);
        });
    }
    ~OneShotServer() { thread_.join(); }
    int port() const { return listener_.port; }

    std::string request;
    std::string extra;

private:
    Listener listener_;
    std::string reply_;
    std::thread thread_;
};

// A connected pair of stream sockets: `ours` for the code under test,
// `peer` for the test playing the other side.
struct Pair {
    int ours = -1;
    int peer = -1;
    Pair() {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
            ours = fds[0];
            peer = fds[1];
        }
    }
    ~Pair() {
        if (ours != -1)
            close(ours);
        if (peer != -1)
            close(peer);
    }
    // Hands `ours` over (to a Socket, which closes it).
    int take() {
        int fd = ours;
        ours = -1;
        return fd;
    }
    void close_peer() {
        close(peer);
        peer = -1;
    }
};

// A connection record for an accepted client played by the test through a
// socket pair.
inline CONNECTION_T* connection_on(Pair& pair, unsigned client_id = 7,
                                   const char* ip = "10.0.0.9") {
    CONNECTION_T* connection = connection_new();
    connection->client = new Socket(pair.take());
    connection->client_id = client_id;
    connection->client_ip = xstrdup(ip);
    connection->interface_ip = xstrdup("10.0.0.1");
    connection->port = 3128;
    return connection;
}

inline int count_in(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

// The process as start-up leaves it for the network code: thread table,
// GLOBAL with its pools, performance log and general section. At the end
// the workers are given time to end (bounded), the process-wide pointers
// and settings are put back, and the objects are left alone (a late thread
// may still hold them).
class NetTest : public logtest::LogDirTest {
protected:
    struct Settings {
        int maxthreads = MAXTHREADS, thread_timeout = THREAD_TIMEOUT,
            pool_timeout = CLIENT_POOL_TIMEOUT, overload = overload_factor,
            keepidle = TCP_KEEPIDLE_TIME, keepintvl = TCP_KEEPINTVL_TIME,
            keepcnt = TCP_KEEPCNT_COUNTS, stack = max_opt_stack;
        unsigned blocksize = BLOCKSIZE;
        void restore() const {
            MAXTHREADS = maxthreads;
            THREAD_TIMEOUT = thread_timeout;
            CLIENT_POOL_TIMEOUT = pool_timeout;
            overload_factor = overload;
            TCP_KEEPIDLE_TIME = keepidle;
            TCP_KEEPINTVL_TIME = keepintvl;
            TCP_KEEPCNT_COUNTS = keepcnt;
            max_opt_stack = stack;
            BLOCKSIZE = blocksize;
        }
    } saved_;

    void TearDown() override {
        MAXTHREADS = 64;
        wait_until([&] { return slots_in(THREAD_FREE) + 1 >= MAXTHREADS; }, 15);
        global = nullptr;
        performance_log = nullptr;
        general_section = nullptr;
        saved_.restore();
        LogDirTest::TearDown();
    }

    void SetUp() override {
        saved_ = Settings();
        LogDirTest::SetUp();
        signal(SIGPIPE, SIG_IGN);
        MAXTHREADS = 64;
        THREAD_TIMEOUT = 1;
        CLIENT_POOL_TIMEOUT = 1;
        overload_factor = 1;
        threads_init();
        global = new GLOBAL();
        pthread_mutex_init(&global->mutex, nullptr);
        global->serverpool = new ServerPool();
        global->clientpool = new ClientPool();
        performance_log = new PerformanceLog();
    }

    std::string log() { return logtest::read_file(log_path); }

    int slots_in(int state) {
        thread_repo_t report;
        thread_report(&report);
        switch (state) {
        case THREAD_FREE: return report.free;
        case THREAD_SERVING: return report.serving;
        case THREAD_IDLE: return report.idle;
        case THREAD_STARTING: return report.starting;
        default: return report.prefetching;
        }
    }
};

// NetTest with the listener table emptied before and its listeners closed
// after.
class ListenerTest : public NetTest {
protected:
    void SetUp() override {
        NetTest::SetUp();
        net_init();
    }
    void TearDown() override {
        net_listen_closeall();
        NetTest::TearDown();
    }
};

} // namespace nettest
