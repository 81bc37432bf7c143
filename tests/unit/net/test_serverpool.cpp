// The server pool: keys (case, credentials, tunnel, route), eviction with
// its one warning per size, cleaning by age, stale sockets, use from many
// threads at once, and no password in the log.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <unordered_map>

#include "support/upstream_test_support.h"

using namespace nettest;

namespace {

// Fixture that gives each test the program's global server pool and a list of socket pairs whose
// peer ends it keeps open until the test is over.
class ServerPoolTest : public UpstreamFixture {
protected:
    // Borrowed from global->serverpool in SetUp and never deleted here; tests read its pool list
    // directly to check order and size.
    ServerPool* pool = nullptr;
    // Owned by the fixture. Keeping every Pair alive until TearDown keeps each peer open, so a
    // parked socket sees no end of stream unless a test closes the peer on purpose.
    std::vector<Pair*> pairs;

    void SetUp() override {
        UpstreamFixture::SetUp();
        // A wide level so that every line the tests search for with log(), debug lines included,
        // is written.
        loglevel = 0x0FFFFFFF;
        pool = global->serverpool;
    }
    void TearDown() override {
        for (Pair* pair : pairs)
            delete pair;
        UpstreamFixture::TearDown();
    }
    // A fresh connected socket for parking; its peer stays open.
    Socket* fresh() {
        // The Pair is recorded before its local end is taken, so TearDown deletes it even when the
        // test fails part way.
        Pair* pair = new Pair();
        pairs.push_back(pair);
        // Only the local descriptor goes to the Socket. The peer stays in the Pair, silent and
        // open, so the pool finds nothing to read on this socket.
        return new Socket(pair->take());
    }
    int warnings() {
        // Counts the pool-size warnings written so far; each new one adds one match.
        return count_in(log(), "is inadequate");
    }
};

// With room for two, the third Add evicts the oldest (a.test) and warns. The fourth evicts again
// at the same size and does not warn. After a clean, the next eviction warns again.
TEST_F(ServerPoolTest, FullPoolDropsOldestAndWarnsOncePerSizeUntilClean) {
    general.poolsize = 2;
    apply_general();
    Socket* first = fresh();
    pool->Add(first, "http", "a.test", 80, NULL, NULL, TUNNEL_ID_NONE);
    pool->Add(fresh(), "http", "b.test", 80, NULL, NULL, TUNNEL_ID_NONE);
    pool->Add(fresh(), "http", "c.test", 80, NULL, NULL, TUNNEL_ID_NONE);
    EXPECT_EQ(pool->pool.size(), 2u);
    EXPECT_EQ(pool->Find("http", "a.test", 80, NULL, NULL, TUNNEL_ID_NONE), nullptr);
    EXPECT_EQ(warnings(), 1);
    pool->Add(fresh(), "http", "d.test", 80, NULL, NULL, TUNNEL_ID_NONE);
    EXPECT_EQ(warnings(), 1);

    general.pooltimeout = 3600;
    apply_general();
    // The hour-long timeout means Clean(0) drops nothing by age, so c.test and d.test stay and
    // adding e.test evicts once more; the second warning shows that the clean re-armed it.
    pool->Clean(0);
    pool->Add(fresh(), "http", "e.test", 80, NULL, NULL, TUNNEL_ID_NONE);
    EXPECT_EQ(warnings(), 2);
}

// One row of the key table: a socket is parked under the first seven fields and asked for with the
// next seven; found says whether Find must return that same socket.
struct KeyCase {
    const char* name;
    // parked
    const char* protocol;
    const char* host;
    int port;
    const char* user;
    const char* password;
    unsigned tunnel;
    const char* route;
    // asked
    const char* ask_protocol;
    const char* ask_host;
    int ask_port;
    const char* ask_user;
    const char* ask_password;
    unsigned ask_tunnel;
    const char* ask_route;
    bool found;
};

// Taken together, the rows check that protocol and host are compared without case and user and
// password with it. A request without a user matches a socket parked without one even if it had a
// password, but never one parked with a user. Tunnel and route must be equal.
const KeyCase key_cases[] = {
    {"same key", "http", "h.test", 80, NULL, NULL, TUNNEL_ID_NONE, "",
     "http", "h.test", 80, NULL, NULL, TUNNEL_ID_NONE, "", true},
    {"host and protocol ignore case", "HTTP", "H.Test", 80, NULL, NULL, TUNNEL_ID_NONE, "",
     "http", "h.test", 80, NULL, NULL, TUNNEL_ID_NONE, "", true},
    {"other port", "http", "h.test", 80, NULL, NULL, TUNNEL_ID_NONE, "",
     "http", "h.test", 8080, NULL, NULL, TUNNEL_ID_NONE, "", false},
    {"user and password equal", "ftp", "h.test", 21, "ann", "Secret", TUNNEL_ID_NONE, "",
     "ftp", "h.test", 21, "ann", "Secret", TUNNEL_ID_NONE, "", true},
    {"password differs in case only", "ftp", "h.test", 21, "ann", "Secret", TUNNEL_ID_NONE, "",
     "ftp", "h.test", 21, "ann", "secret", TUNNEL_ID_NONE, "", false},
    {"user differs in case only", "ftp", "h.test", 21, "ann", "Secret", TUNNEL_ID_NONE, "",
     "ftp", "h.test", 21, "ANN", "Secret", TUNNEL_ID_NONE, "", false},
    {"same user, parked without password", "ftp", "h.test", 21, "ann", NULL, TUNNEL_ID_NONE, "",
     "ftp", "h.test", 21, "ann", "Secret", TUNNEL_ID_NONE, "", false},
    {"no user asked, parked with password only", "http", "h.test", 80, NULL, "x", TUNNEL_ID_NONE,
     "", "http", "h.test", 80, NULL, NULL, TUNNEL_ID_NONE, "", true},
    {"no user asked, parked with user", "http", "h.test", 80, "ann", "x", TUNNEL_ID_NONE, "",
     "http", "h.test", 80, NULL, NULL, TUNNEL_ID_NONE, "", false},
    {"tunnel-bound socket for ordinary request", "http", "h.test", 80, NULL, NULL, 7, "",
     "http", "h.test", 80, NULL, NULL, TUNNEL_ID_NONE, "", false},
    {"tunnel-bound socket for its own client", "http", "h.test", 80, NULL, NULL, 7, "",
     "http", "h.test", 80, NULL, NULL, 7, "", true},
    {"direct socket for a SOCKS route", "http", "h.test", 80, NULL, NULL, TUNNEL_ID_NONE, "",
     "http", "h.test", 80, NULL, NULL, TUNNEL_ID_NONE, "socks5 127.0.0.1:1080", false},
    {"plain socket for TLS", "http", "h.test", 443, NULL, NULL, TUNNEL_ID_NONE, "",
     "http", "h.test", 443, NULL, NULL, TUNNEL_ID_NONE, "tls", false},
    {"other bound interface", "http", "h.test", 80, NULL, NULL, TUNNEL_ID_NONE,
     "from 10.0.0.1", "http", "h.test", 80, NULL, NULL, TUNNEL_ID_NONE, "from 10.0.0.2", false},
};

TEST_F(ServerPoolTest, FindMatchesTheWholeKey) {
    for (const KeyCase& c : key_cases) {
        SCOPED_TRACE(c.name);
        Socket* parked = fresh();
        // Each row parks exactly one socket into a pool emptied by the row before, so Find can
        // only return this one or nothing.
        pool->Add(parked, c.protocol, c.host, c.port, c.user, c.password, c.tunnel, c.route);
        Socket* got = pool->Find(c.ask_protocol, c.ask_host, c.ask_port, c.ask_user,
                                 c.ask_password, c.ask_tunnel, c.ask_route);
        EXPECT_EQ(got, c.found ? parked : nullptr);
        delete got;
        // Clean(1) keeps tunnel-bound sockets (see the next test), so row 7's socket is released
        // here first; the empty-pool check then holds for every row.
        pool->CloseMyTunnel(c.tunnel);
        pool->Clean(1);
        EXPECT_TRUE(pool->pool.empty());
    }
}

TEST_F(ServerPoolTest, TunnelSocketSurvivesCleaningUntilItsClientEnds) {
    pool->Add(fresh(), "http", "h.test", 80, NULL, NULL, 7);
    pool->Add(fresh(), "http", "h.test", 80, NULL, NULL, TUNNEL_ID_NONE);
    // Only the unbound socket is counted: a socket bound to tunnel 7 outlives Clean(1).
    EXPECT_EQ(pool->Clean(1), 1);
    ASSERT_EQ(pool->pool.size(), 1u);
    // TUNNEL_ID_NONE matches no bound socket, so nothing is closed; CloseMyTunnel(7) then closes
    // the one left.
    EXPECT_EQ(pool->CloseMyTunnel(TUNNEL_ID_NONE), 0);
    EXPECT_EQ(pool->CloseMyTunnel(7), 1);
    EXPECT_TRUE(pool->pool.empty());
    EXPECT_NE(log().find("debug: added secured socket [7] to pool: h.test:80"),
              std::string::npos);
}

TEST_F(ServerPoolTest, CleanDropsSocketsIdleForThePoolTimeout) {
    general.pooltimeout = 30;
    apply_general();
    pool->Add(fresh(), "http", "old.test", 80, NULL, NULL, TUNNEL_ID_NONE);
    pool->Add(fresh(), "http", "young.test", 80, NULL, NULL, TUNNEL_ID_NONE);
    // Backdating sets up a boundary. Age 30 equals the timeout and is dropped; age 29 is one
    // second short and stays. The count of 1 and the log line both reflect this.
    pool->pool.front()->added = time(NULL) - 30;
    pool->pool.back()->added = time(NULL) - 29;
    EXPECT_EQ(pool->Clean(0), 1);
    ASSERT_EQ(pool->pool.size(), 1u);
    EXPECT_STREQ(pool->pool.front()->host, "young.test");
    EXPECT_NE(log().find("connection pool: deleted: 1 of 2 connections"), std::string::npos);
}

TEST_F(ServerPoolTest, DroppedSocketIsClosedAndHitsAreCounted) {
    Pair* pair = new Pair();
    pairs.push_back(pair);
    pool->Add(new Socket(pair->take()), "http", "h.test", 80, NULL, NULL, TUNNEL_ID_NONE);
    Socket* back = pool->Find("http", "h.test", 80, NULL, NULL, TUNNEL_ID_NONE);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(performance_log->connection_pool_hit.load(), 1u);
    // Find handed the socket back to the caller, so it is parked again to give Clean(1) one to
    // close.
    pool->Add(back, "http", "h.test", 80, NULL, NULL, TUNNEL_ID_NONE);
    pool->Clean(1);
    // An empty string means the peer read no bytes before end of stream, which proves the pool
    // closed the descriptor.
    EXPECT_EQ(read_until_close(pair->peer, 5), ""); // end of stream: closed
}

// Bytes left over after an answer, or the peer's close, would be taken for
// the answer to the next request sent on the socket (perhaps another
// client's): a socket with bytes in its buffer is never parked, and one with
// anything on its descriptor (before or while parked) is never handed out.
// Either way it is closed.
TEST_F(ServerPoolTest, SocketWithAnythingToReadIsNeitherParkedNorHandedOut) {
    struct Case {
        const char* what;
        bool while_parked;
        bool buffered; // the bytes were read into the socket's buffer
        const char* bytes;
        bool closed;
    } cases[] = {
        {"a second answer in the read buffer", false, true, "HTTP/1.1 200 OK\r\n", false},
        {"bytes on the descriptor", false, false, "POISONED", false},
        {"closed by the server", false, false, "", true},
        {"bytes while parked", true, false, "POISONED", false},
        {"closed while parked", true, false, "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Pair* pair = new Pair();
        pairs.push_back(pair);
        Socket* sock = new Socket(pair->take());
        // Sends the bytes (if any) and then closes the peer (if asked). It runs before Add or
        // after it, depending on while_parked.
        auto arrive = [&] {
            if (c.bytes[0] != '\0')
                send_all(pair->peer, c.bytes);
            if (c.closed)
                pair->close_peer();
        };
        if (!c.while_parked) {
            arrive();
            if (c.buffered) {
                // Buffer mode (NULL, -1) pulls the waiting bytes into read_buffer, so Add sees
                // read_pending above zero rather than bytes on the descriptor.
                ASSERT_GT(sock->Read(NULL, -1), 0);
            }
        }
        pool->Add(sock, "http", "h.test", 80, NULL, NULL, TUNNEL_ID_NONE);
        if (c.while_parked)
            arrive();
        // Whether Add refused the socket or Find found it stale, the outcome is the same: nothing
        // is handed out and the list is empty.
        EXPECT_EQ(pool->Find("http", "h.test", 80, NULL, NULL, TUNNEL_ID_NONE), nullptr);
        EXPECT_TRUE(pool->pool.empty());
        // When the test closed the peer itself there is no peer descriptor left to read from.
        if (!c.closed) {
            EXPECT_EQ(read_until_close(pair->peer, 5), ""); // closed by the pool
        }
    }
    // A socket with nothing to read is parked and handed out again.
    Socket* quiet = fresh();
    pool->Add(quiet, "http", "h.test", 80, NULL, NULL, TUNNEL_ID_NONE);
    EXPECT_EQ(pool->Find("http", "h.test", 80, NULL, NULL, TUNNEL_ID_NONE), quiet);
    delete quiet;
}

// A parked socket that receives anything is dropped by the next clean, long
// before the pool time-out and whether or not it is bound to a client: no
// request could use it, and holding it would keep the server's session
// open for nothing. Quiet ones stay, in their order.
TEST_F(ServerPoolTest, CleanDropsParkedSocketsThatReceivedAnything) {
    general.pooltimeout = 3600;
    apply_general();
    // HALF_CLOSE shuts only the peer's sending side, so the parked socket sees end of stream while
    // the peer can still read and observe the pool's close.
    enum Arrival { NOTHING, BYTES, HALF_CLOSE, CLOSE };
    struct Case {
        const char* what;
        Arrival arrival;
        unsigned tunnel;
    } cases[] = {
        {"quiet", NOTHING, TUNNEL_ID_NONE},
        {"bytes nobody asked for", BYTES, TUNNEL_ID_NONE},
        {"quiet, tunnel-bound", NOTHING, 7},
        {"the server's half-close", HALF_CLOSE, TUNNEL_ID_NONE},
        {"bytes, tunnel-bound", BYTES, 7},
        {"the server's close", CLOSE, TUNNEL_ID_NONE},
        {"the server's close, tunnel-bound", CLOSE, 7},
        {"quiet, last", NOTHING, TUNNEL_ID_NONE},
    };
    std::vector<Pair*> parked;
    std::vector<Socket*> quiet;
    for (const Case& c : cases) {
        Pair* pair = new Pair();
        pairs.push_back(pair);
        parked.push_back(pair);
        Socket* sock = new Socket(pair->take());
        if (c.arrival == NOTHING)
            quiet.push_back(sock);
        // Every socket shares one key with user and password, so only the arrival and the tunnel
        // binding tell the rows apart.
        pool->Add(sock, "ftp", "h.test", 21, "ann", "pw", c.tunnel);
    }
    // Arrivals come after all sockets are parked, so each falls on a socket already in the list.
    for (size_t i = 0; i < parked.size(); i++) {
        if (cases[i].arrival == BYTES)
            send_all(parked[i]->peer, "226 Transfer complete.\r\n");
        else if (cases[i].arrival == HALF_CLOSE)
            shutdown(parked[i]->peer, SHUT_WR);
        else if (cases[i].arrival == CLOSE)
            parked[i]->close_peer();
    }
    // Five rows receive something: two with bytes, one half-close and two closes, and two of those
    // are tunnel-bound. The three quiet rows stay despite the hour-long timeout.
    EXPECT_EQ(pool->Clean(0), 5);
    std::vector<Socket*> left;
    for (const serverpool_t* entry : pool->pool)
        left.push_back(entry->sock);
    // quiet was filled in Add order, so equality also proves that the survivors keep their
    // relative order.
    EXPECT_EQ(left, quiet);
    for (size_t i = 0; i < parked.size(); i++) {
        SCOPED_TRACE(cases[i].what);
        // The peers of the CLOSE rows are already closed by the test, so only bytes and half-close
        // peers can observe the pool's close.
        if (cases[i].arrival == BYTES || cases[i].arrival == HALF_CLOSE) {
            EXPECT_EQ(read_until_close(parked[i]->peer, 5), ""); // closed by the pool
        } else if (cases[i].arrival == NOTHING) { // still open: no end of stream
            // A zero-timeout poll returning 0 means the peer has neither bytes nor end of stream:
            // the pool left that socket open.
            struct pollfd probe = {parked[i]->peer, POLLIN, 0};
            EXPECT_EQ(poll(&probe, 1, 0), 0);
        }
    }
    EXPECT_NE(log().find("connection pool: 5 parked connection(s) closed by their server or "
                         "sent bytes nobody asked for"),
              std::string::npos);
    EXPECT_NE(log().find("connection pool: deleted: 5 of 8 connections"), std::string::npos);
    // The next clean finds nothing more to drop.
    EXPECT_EQ(pool->Clean(0), 0);
    EXPECT_EQ(pool->pool.size(), quiet.size());
    // Releases the quiet socket bound to tunnel 7, which stays parked after the cleans.
    pool->CloseMyTunnel(7);
}

// Stale sockets are checked after they leave the list: each one met is
// closed, and the oldest quiet socket of the key is handed out, not a
// younger one and not one of another key.
TEST_F(ServerPoolTest, StaleSocketsOfAKeyAreClosedAndTheOldestQuietOneIsHandedOut) {
    Pair* talked = new Pair();
    Pair* hung_up = new Pair();
    pairs.push_back(talked);
    pairs.push_back(hung_up);
    pool->Add(new Socket(talked->take()), "http", "h.test", 80, NULL, NULL, TUNNEL_ID_NONE);
    Socket* other_key = fresh();
    pool->Add(other_key, "http", "other.test", 80, NULL, NULL, TUNNEL_ID_NONE);
    pool->Add(new Socket(hung_up->take()), "http", "h.test", 80, NULL, NULL, TUNNEL_ID_NONE);
    Socket* oldest_quiet = fresh();
    pool->Add(oldest_quiet, "http", "h.test", 80, NULL, NULL, TUNNEL_ID_NONE);
    Socket* youngest = fresh();
    pool->Add(youngest, "http", "h.test", 80, NULL, NULL, TUNNEL_ID_NONE);
    send_all(talked->peer, "POISONED");
    hung_up->close_peer();

    // The list holds talked, other_key, hung_up, oldest_quiet and youngest, in that order. Find
    // closes talked (bytes) and hung_up (end of stream), skips other_key as another key, and
    // returns oldest_quiet.
    Socket* got = pool->Find("http", "h.test", 80, NULL, NULL, TUNNEL_ID_NONE);
    EXPECT_EQ(got, oldest_quiet);
    delete got;
    // hung_up's peer is already closed, so only talked's peer can show the close.
    EXPECT_EQ(read_until_close(talked->peer, 5), ""); // closed by the pool
    ASSERT_EQ(pool->pool.size(), 2u);
    EXPECT_EQ(pool->pool.front()->sock, other_key);
    EXPECT_EQ(pool->pool.back()->sock, youngest);
}

// Threads park and take sockets of a few shared keys while another cleans:
// no socket is handed to two threads at once, and none is lost or closed.
TEST_F(ServerPoolTest, ConcurrentParkingAndTakingLosesAndSharesNoSocket) {
    loglevel = 0x07FFFFFF; // no per-call debug lines
    // A size far above the twelve sockets and an hour's timeout mean no eviction and no age drop.
    // Any socket lost or closed would be the pool's doing under concurrency.
    general.poolsize = 1000;
    general.pooltimeout = 3600;
    apply_general();
    const int threads = 4, per_thread = 3, rounds = 2000;
    const char* const hosts[] = {"a.test", "b.test", "c.test"};
    std::vector<std::vector<Socket*>> held(threads);
    // Filled before any thread starts and only read by the threads afterwards; maps each socket to
    // its slot in in_hand.
    std::unordered_map<Socket*, int> index;
    for (auto& mine : held) {
        for (int i = 0; i < per_thread; i++) {
            Socket* sock = fresh();
            // In C++17 the right side of = is evaluated before operator[] inserts, so the sockets
            // get slots 0 to 11 in creation order.
            index[sock] = static_cast<int>(index.size());
            mine.push_back(sock);
        }
    }
    // True while a worker holds the socket. It is cleared just before Add and set by exchange
    // after Find; an exchange that returns true means the socket was already in someone's hand.
    std::vector<std::atomic<bool>> in_hand(index.size());
    for (auto& flag : in_hand)
        flag = true;
    std::atomic<int> shared{0};
    std::atomic<int> unknown{0};
    std::atomic<bool> done{false};

    // No socket is ever bound to tunnel 9, so these calls should close nothing. They only take the
    // pool alongside the workers for the whole run.
    std::thread cleaner([&] {
        while (!done) {
            pool->Clean(0);
            pool->CloseMyTunnel(9);
        }
    });
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; t++) {
        workers.emplace_back([&, t] {
            std::vector<Socket*>& mine = held[t];
            for (int i = 0; i < rounds; i++) {
                // Threads walk the three hosts out of step, so keys are shared. For example,
                // thread 1 on round 4 uses hosts[5 % 3], which is c.test.
                const char* host = hosts[(t + i) % 3];
                if (!mine.empty()) {
                    // The flag is cleared before Add, because once parked the socket may be taken
                    // by another thread at once.
                    in_hand[index.at(mine.back())] = false;
                    pool->Add(mine.back(), "http", host, 80, NULL, NULL, TUNNEL_ID_NONE);
                    mine.pop_back();
                }
                // May return a socket another thread parked under this host, or none when all of
                // them are held.
                Socket* got = pool->Find("http", host, 80, NULL, NULL, TUNNEL_ID_NONE);
                if (got == NULL)
                    continue;
                auto known = index.find(got);
                if (known == index.end())
                    unknown++;
                else if (in_hand[known->second].exchange(true))
                    shared++;
                mine.push_back(got);
            }
        });
    }
    for (auto& worker : workers)
        worker.join();
    // Set only after the workers finish, so the cleaner runs for the whole of their work.
    done = true;
    cleaner.join();

    EXPECT_EQ(shared.load(), 0);
    EXPECT_EQ(unknown.load(), 0);
    std::set<Socket*> everywhere;
    for (const serverpool_t* entry : pool->pool)
        everywhere.insert(entry->sock);
    for (auto& mine : held)
        everywhere.insert(mine.begin(), mine.end());
    size_t count = pool->pool.size();
    for (auto& mine : held)
        count += mine.size();
    // The count of 12 shows that no socket was lost; the set size of 12 shows that none sits in
    // two places at once.
    EXPECT_EQ(count, index.size());
    EXPECT_EQ(everywhere.size(), index.size());
    // Zero from poll on every peer means no socket was closed by the pool during the run.
    for (Pair* pair : pairs) { // still open: nothing to read, no end of stream
        struct pollfd probe = {pair->peer, POLLIN, 0};
        EXPECT_EQ(poll(&probe, 1, 0), 0);
    }
    for (auto& mine : held)
        for (Socket* sock : mine)
            delete sock;
    // Held sockets were deleted just above and the parked ones are closed here, so every peer must
    // now see end of stream.
    pool->Clean(1);
    for (Pair* pair : pairs) // every parked socket was closed by Clean or above
        EXPECT_EQ(read_until_close(pair->peer, 5), "");
}

TEST_F(ServerPoolTest, PasswordsNeverReachTheLog) {
    general.poolsize = 1;
    apply_general();
    // With room for one, the second Add evicts the first and writes the pool-size warning, which
    // names the key.
    pool->Add(fresh(), "ftp", "h.test", 21, "ann", "Sesame42", TUNNEL_ID_NONE);
    pool->Add(fresh(), "ftp", "h.test", 21, "ann", "Sesame42", TUNNEL_ID_NONE);
    // The first Find takes the only socket (a hit); the second finds none (a miss). Deleting the
    // result also covers the nullptr of the miss.
    delete pool->Find("ftp", "h.test", 21, "ann", "Sesame42", TUNNEL_ID_NONE);
    delete pool->Find("ftp", "h.test", 21, "ann", "Sesame42", TUNNEL_ID_NONE);
    std::string text = log();
    // Every line that names the key shows the password as a single asterisk, and the search below
    // finds the password nowhere in the log.
    EXPECT_NE(text.find("users accessing ftp://ann:*@h.test:21"), std::string::npos);
    EXPECT_NE(text.find("Connection Pool: hit: ftp://ann:*@h.test:21"), std::string::npos);
    EXPECT_NE(text.find("Connection Pool: miss: ftp://ann:*@h.test:21"), std::string::npos);
    EXPECT_EQ(text.find("Sesame42"), std::string::npos);
}

} // namespace
