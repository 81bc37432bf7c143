// The client pool: new connections go straight to workers, served ones wait
// in the pool until they are readable, gone or idle too long.
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>

#include "core/filebuf.h"
#include "support/upstream_test_support.h"

namespace {

class ClientPoolTest : public nettest::UpstreamFixture {
protected:
    ClientPool* pool = nullptr;

    void SetUp() override {
        UpstreamFixture::SetUp();
        pool = global->clientpool;
        new_client = 0;
        wakepipe_calls = 0;
    }

    // A connection that has served `requests` requests, played by `pair`.
    CONNECTION_T* served(nettest::Pair& pair, unsigned id, int requests = 1) {
        CONNECTION_T* connection = nettest::connection_on(pair, id);
        connection->requests = requests;
        return connection;
    }

    size_t pooled() {
        pthread_mutex_lock(&pool->mutex);
        size_t n = pool->pool.size();
        pthread_mutex_unlock(&pool->mutex);
        return n;
    }

    // True when the pool thread has been asked to wake (a byte waits in
    // its pipe); the byte is taken.
    bool woken() {
        char byte;
        return read(pool->wakepipe[0], &byte, 1) == 1;
    }

    // The pool thread's first cycle, which sets when it looks next.
    void first_look() {
        pool->Wakeup();
        pool->Cycle();
        ASSERT_FALSE(woken());
    }

    // Runs cycles, as the pool thread does, until `done` holds or `seconds`
    // have passed. Bounded by time, not by a count of cycles: a stop and a
    // continue (a debugger, job control) end a cycle's wait early.
    bool cycle_until(const std::function<bool()>& done, double seconds = 20.0) {
        auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (!done() && std::chrono::steady_clock::now() < until)
            pool->Cycle();
        return done();
    }

    std::string table() {
        Filebuf page;
        pool->show_connections(&page);
        return std::string(page.data, page.size);
    }
};

const char HEAD_ROWS[] =
    "<table class=\"list\">\n"
    "<tr class=\"listhead\"><td colspan=\"4\" align=\"center\"><b>Client pool</b></td></tr>\n"
    "<tr class=\"listhead\"><td>Client ID</td><td>IP</td><td>Requests</td><td>Idle</td></tr>\n";

} // namespace

TEST_F(ClientPoolTest, NewConnectionGoesStraightToAWorker) {
    nettest::Pair pair;
    CONNECTION_T* connection = nettest::connection_on(pair, 3);
    pool->Add(connection);
    EXPECT_TRUE(pool->pending.empty());
    EXPECT_EQ(new_client, 1);
    EXPECT_EQ(connection->timeout, general.timeout); // the general section's I/O time-out
    nettest::send_all(pair.peer, "GET http://kestrivan/ HTTP/1.0\r\n\r\n");
    // Served: the interface answers (here refusing, as the access rules say).
    EXPECT_EQ(nettest::read_until_close(pair.peer, 10).rfind("HTTP/1.1 403", 0), 0u);
}

TEST_F(ClientPoolTest, NewConnectionWithoutAWorkerIsClosed) {
    MAXTHREADS = 1;
    nettest::Pair pair;
    pool->Add(nettest::connection_on(pair, 4));
    EXPECT_TRUE(pool->pending.empty());
    EXPECT_EQ(nettest::read_until_close(pair.peer, 5), "");
    EXPECT_NE(log().find("[4] network: 10.0.0.9 disconnected after making 0 requests"),
              std::string::npos);
}

TEST_F(ClientPoolTest, ServedConnectionWaitsWithoutBufferMemory) {
    nettest::Pair pair;
    CONNECTION_T* connection = served(pair, 9);
    connection->client->Resize(10, 0); // a read buffer kept from its last request
    connection->client->Clear(0);
    ASSERT_EQ(connection->client->read_capacity, SOCKET_BUFFER_STEP);
    pool->Add(connection);
    EXPECT_EQ(connection->client->read_capacity, 0u);
    EXPECT_EQ(pool->pending.size(), 1u);
    EXPECT_EQ(wakepipe_calls, 1);
    EXPECT_EQ(connection->keepalive_timeout, 60);

    pool->Cycle(); // the wake-up ends the wait at once
    EXPECT_EQ(pooled(), 1u);
    EXPECT_TRUE(pool->pending.empty());
    EXPECT_EQ(wakepipe_calls, 0);
    EXPECT_EQ(performance_log->clients_in_pool.load(), 1u);
    std::string rows = table();
    EXPECT_EQ(rows.rfind(HEAD_ROWS, 0), 0u);
    EXPECT_NE(rows.find("<tr class=\"listeven\"><td>9</td><td>10.0.0.9</td><td>1</td><td>"),
              std::string::npos);
}

TEST_F(ClientPoolTest, ReadableConnectionGoesBackToAWorker) {
    nettest::Pair pair;
    pool->Add(served(pair, 10));
    pool->Cycle();
    ASSERT_EQ(pooled(), 1u);
    nettest::send_all(pair.peer, "GET http://kestrivan/ HTTP/1.1\r\nConnection: close\r\n\r\n");
    pool->Cycle();
    EXPECT_EQ(pooled(), 0u);
    std::string answer = nettest::read_until_close(pair.peer, 10);
    EXPECT_EQ(answer.rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u);
    EXPECT_TRUE(nettest::wait_until([&] {
        return log().find("[10] network: 10.0.0.9 disconnected after making 2 requests") !=
               std::string::npos;
    }));
}

TEST_F(ClientPoolTest, ConnectionsLeaveWhenGoneOrIdleTooLong) {
    nettest::Pair gone, idle, fresh;
    CONNECTION_T* expiring = served(idle, 12);
    pool->Add(served(gone, 11));
    pool->Add(expiring);
    pool->Add(served(fresh, 13));
    expiring->keepalive_timeout = 0; // its limit is already reached
    gone.close_peer();               // readable at end of stream
    pool->Cycle();
    pool->Cycle();
    EXPECT_EQ(pooled(), 1u);
    EXPECT_EQ(nettest::read_until_close(idle.peer, 5), ""); // closed by the pool
    EXPECT_TRUE(nettest::wait_until([&] {
        std::string text = log();
        return text.find("[11] network: 10.0.0.9 disconnected after making 1 requests") !=
                   std::string::npos &&
               text.find("[12] network: 10.0.0.9 disconnected after making 1 requests") !=
                   std::string::npos;
    }));
    EXPECT_EQ(log().find("[13] network"), std::string::npos); // still waiting
}

TEST_F(ClientPoolTest, CleanEmptiesThePoolButNotTheQueue) {
    nettest::Pair a, b, c;
    pool->Add(served(a, 21));
    pool->Add(served(b, 22));
    pool->Cycle();
    pool->Add(served(c, 23));
    EXPECT_EQ(pool->Clean(), 2);
    EXPECT_EQ(pooled(), 0u);
    EXPECT_EQ(pool->pending.size(), 1u);
    EXPECT_EQ(nettest::read_until_close(a.peer, 5), "");
    EXPECT_EQ(table(), std::string(HEAD_ROWS) + "</table>\n");
}

TEST_F(ClientPoolTest, LoadSheddingClosesTheLongestWaiting) {
    MAXTHREADS = 16;
    overload_factor = 4;
    nettest::Pair pairs[5];
    for (unsigned i = 0; i < 5; i++)
        pool->Add(served(pairs[i], 31 + i));
    pool->Cycle();
    ASSERT_EQ(pooled(), 5u);
    // 16 / 6 and 16 / 5 are below 4; 16 / 4 is not.
    EXPECT_EQ(pool->load_shedding(), 2);
    EXPECT_EQ(pooled(), 3u);
    std::string text = log();
    EXPECT_NE(text.find("[31] network: 10.0.0.9 disconnected"), std::string::npos);
    EXPECT_NE(text.find("[32] network: 10.0.0.9 disconnected"), std::string::npos);
    EXPECT_EQ(text.find("[33] network"), std::string::npos);
}

// A served connection is watched from the moment it is queued: the pool
// thread is not woken for it, and its next request still reaches a worker
// within the cycle that sees it, not at the end of the pool's wait.
TEST_F(ClientPoolTest, QueuedConnectionIsWatchedWithoutWakingThePool) {
    CLIENT_POOL_TIMEOUT = 30;
    first_look();
    nettest::Pair pair;
    pool->Add(served(pair, 14));
    EXPECT_FALSE(woken());
    nettest::send_all(pair.peer, "GET http://kestrivan/ HTTP/1.1\r\nConnection: close\r\n\r\n");
    auto begin = std::chrono::steady_clock::now();
    pool->Cycle();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(20));
    EXPECT_EQ(pooled(), 0u);
    EXPECT_TRUE(pool->pending.empty());
    EXPECT_EQ(nettest::read_until_close(pair.peer, 10).rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u);
}

// A kept-alive connection goes through the pool again and again on one
// descriptor (watched again each time it comes back); a record that takes
// its descriptor to be watched when that number now belongs to another
// socket is watched all the same.
TEST_F(ClientPoolTest, ConnectionIsWatchedEachTimeItComesBack) {
    const char* request = "GET http://kestrivan/ HTTP/1.1\r\nConnection: keep-alive\r\n\r\n";
    for (bool stale_record : {false, true}) {
        SCOPED_TRACE(stale_record ? "stale record" : "same record");
        nettest::Pair pair;
        CONNECTION_T* connection = served(pair, 15);
        if (stale_record)
            connection->pool_watched_fd = connection->client->fd;
        // Back in the pool (queued or pooled): after each answer its worker
        // puts it back, on a busy machine some time after the answer.
        auto back = [&] {
            pthread_mutex_lock(&pool->pending_mutex);
            size_t queued = pool->pending.size();
            pthread_mutex_unlock(&pool->pending_mutex);
            return queued + pooled() == 1;
        };
        pool->Add(connection);
        for (int round = 0; round < 3; round++) {
            SCOPED_TRACE(round);
            ASSERT_TRUE(nettest::wait_until(back));
            nettest::send_all(pair.peer, request);
            // Handed to a worker, which answers: the answer tells, as the
            // worker may put the connection back before this thread looks.
            ASSERT_TRUE(cycle_until([&] {
                struct pollfd entry = {pair.peer, POLLIN, 0};
                return poll(&entry, 1, 0) == 1;
            }));
            std::string answer;
            char buffer[4096];
            while (answer.find("</html>") == std::string::npos) {
                ssize_t got = read(pair.peer, buffer, sizeof buffer);
                ASSERT_GT(got, 0) << answer;
                answer.append(buffer, static_cast<size_t>(got));
            }
            EXPECT_EQ(answer.rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u);
        }
        // Only once the last worker has put it back does an empty pool mean
        // it is gone; a worker still on its way would otherwise bring it
        // back behind the next case's connection.
        ASSERT_TRUE(nettest::wait_until(back));
        pair.close_peer();
        ASSERT_TRUE(cycle_until([&] { return pooled() == 0 && pool->pending.empty(); }));
    }
}

// Clean closes pooled connections whose requests have already come in: the
// pool thread's next cycle hands none of them to a worker.
TEST_F(ClientPoolTest, CleanedConnectionIsNotHandedOver) {
    nettest::Pair pair;
    pool->Add(served(pair, 16));
    pool->Cycle();
    ASSERT_EQ(pooled(), 1u);
    nettest::send_all(pair.peer, "GET http://kestrivan/ HTTP/1.1\r\n\r\n");
    EXPECT_EQ(pool->Clean(), 1);
    pool->Cycle();
    EXPECT_EQ(nettest::read_until_close(pair.peer, 5), "");
    EXPECT_EQ(nettest::count_in(log(), "[16] network: 10.0.0.9 disconnected"), 1);
}

// The pool thread looks at idle limits on its own schedule (here its
// 30-second wait); a connection whose limit ends before that wakes it.
TEST_F(ClientPoolTest, LimitEndingBeforeThePoolLooksWakesIt) {
    CLIENT_POOL_TIMEOUT = 30;
    nettest::Pair early, late;
    first_look(); // the next look comes in 30 s
    pool->Add(served(late, 17));
    EXPECT_FALSE(woken()); // 60 s
    general.keepalivetimeout = 2;
    apply_general();
    pool->Add(served(early, 18));
    EXPECT_TRUE(woken());
    pool->Wakeup();
    // Closed after its 2 s, well before the pool's own look at 30 s.
    auto begin = std::chrono::steady_clock::now();
    ASSERT_TRUE(cycle_until([&] { return pooled() == 1; }, 40.0));
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count(),
              15.0);
    EXPECT_EQ(nettest::read_until_close(early.peer, 10), "");
    EXPECT_EQ(pooled(), 1u);
}
