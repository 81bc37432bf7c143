// Copies that stop being kept while other requests follow them: lost to
// lookups at once, yet followed to the end of their body, through a window
// that holds no more than the followers still need and holds the writer to
// the pace of the slowest of them.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "cache/cache.h"
#include "cache/follow_window.h"
#include "core/filebuf.h"
#include "http/header_io.h"
#include "net/connection.h"
#include "net/socket.h"
#include "support/cache_test_support.h"
#include "support/net_test_support.h"

using cachetest::CacheTest;
using cachetest::pattern;
using nettest::read_count;
using cachetest::response;

namespace {

const std::string URL = "http://origin.test:80/let-go";

// One follower of a copy: a request with its client socket pair, sending
// the copy to its client on a thread of its own.
class Follower {
public:
    Follower() {
        request.attach_client();
        request->client_keepalive = 1;
    }
    ~Follower() {
        if (sender.joinable())
            sender.join();
    }
    void follow(CacheSection* cache, CACHEMAP* object) {
        sender = std::thread([this, cache, object] {
            sent = cache->send(object, request.get(), SIDE_CLIENT);
        });
    }
    void join() { sender.join(); }
    int peer() const { return request.peer; }
    CONNECTION_T* get() { return request.get(); }

    sectiontest::Connection request{"GET http://origin.test:80/let-go HTTP/1.1\r\nHost: origin.test\r\n\r\n"};
    std::atomic<int64_t> sent{-1};
    std::thread sender;
};

class LetGoTest : public CacheTest {
protected:
    void add_all(CACHEMAP* object, const std::string& body, size_t from, size_t piece) {
        for (size_t at = from; at < body.size(); at += piece) {
            size_t n = std::min(piece, body.size() - at);
            ASSERT_EQ(cache->add(object, body.data() + at, static_cast<unsigned>(n)), 0) << at;
        }
    }
    // The window's bytes held now, under the cache's lock.
    uint64_t window_held(CACHEMAP* object) {
        cache->mutex_lock();
        uint64_t held = object->window != nullptr ? object->window->held() : 0;
        cache->unlock();
        return held;
    }
};

} // namespace

TEST_F(LetGoTest, TheWindowHoldsNoMoreThanTheSlowestFollowerNeeds) {
    configure("<max_size>100K</max_size>");
    std::string body = pattern(4 * 1024 * 1024);
    CACHEMAP* object = create(URL, response());
    ASSERT_NE(object, nullptr);
    const uint64_t capacity = 256 * 1024;
    object->follow_capacity = capacity;
    Follower slow;
    CACHEMAP* followed = lookup(URL);
    slow.follow(cache, followed);
    // The writer passes the largest object and goes on; its follower's
    // client reads nothing for now.
    std::atomic<size_t> appended{0};
    std::thread writer([&] {
        for (size_t at = 0; at < body.size(); at += 16384) {
            ASSERT_EQ(cache->add(object, body.data() + at, 16384), 0);
            appended = at + 16384;
        }
        cache->cache_close(object, true);
    });
    // The writer stops: held to the follower's pace.
    size_t seen = 0;
    ASSERT_TRUE(nettest::wait_until([&] {
        size_t now = appended;
        bool still = now == seen && now > 0;
        seen = now;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return still && appended == now;
    }));
    EXPECT_LT(appended.load(), body.size());
    // What the follower has not taken yet, and no more, is held: the window
    // and a block of it (let go a block at a time), and a piece.
    EXPECT_LE(window_held(object), capacity + 65536 + 16384);
    std::string received = read_count(slow.peer(), body.size());
    writer.join();
    slow.join();
    EXPECT_TRUE(received == body) << received.size() << " bytes received";
    cache->cache_close(followed, false);
}

TEST_F(LetGoTest, AFollowerThatTakesNothingIsLetGoAndTheOthersGoOn) {
    configure("<max_size>100K</max_size>");
    std::string body = pattern(3 * 1024 * 1024);
    CACHEMAP* object = create(URL, response());
    ASSERT_NE(object, nullptr);
    object->follow_capacity = 128 * 1024;
    object->follow_timeout = 1;
    Follower stalled, reading;
    CACHEMAP* followed_stalled = lookup(URL);
    CACHEMAP* followed_reading = lookup(URL);
    stalled.follow(cache, followed_stalled);
    reading.follow(cache, followed_reading);
    std::string received;
    std::thread client([&] { received = read_count(reading.peer(), body.size()); });
    auto begin = std::chrono::steady_clock::now();
    add_all(object, body, 0, 16384);
    cache->cache_close(object, true);
    client.join();
    // The writer waited for the stalled one about the fill's time-out, not
    // for the stalled one's own (60 s).
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(20));
    EXPECT_TRUE(received == body) << received.size() << " bytes received";
    reading.join();
    EXPECT_EQ(reading.sent, static_cast<int64_t>(body.size()));
    // The stalled client leaves; its answer ended short, and says so.
    shutdown(stalled.request->client->fd, SHUT_RDWR);
    stalled.join();
    EXPECT_LT(stalled.sent, static_cast<int64_t>(body.size()));
    EXPECT_TRUE(log_contains("cache: [IP: -] answer from a copy of " + URL + " cut after"));
    EXPECT_TRUE(logged(" bytes: took nothing for 1 seconds"));
    cache->cache_close(followed_stalled, false);
    cache->cache_close(followed_reading, false);
}

TEST_F(LetGoTest, ABufferedFollowerGetsTheWholeBodyOfALetGoCopy) {
    configure("<max_size>100K</max_size>");
    std::string body = pattern(500000);
    CACHEMAP* object = create(URL, response());
    ASSERT_NE(object, nullptr);
    CACHEMAP* followed = lookup(URL);
    Filebuf* buffered = nullptr;
    std::thread reader([&] { buffered = cache->read_filebuf(followed); });
    add_all(object, body, 0, 20000);
    cache->cache_close(object, true);
    reader.join();
    ASSERT_NE(buffered, nullptr);
    EXPECT_TRUE(std::string(buffered->data, buffered->size) == body) << buffered->size;
    delete buffered;
    cache->cache_close(followed, false);
}

TEST_F(LetGoTest, FollowersOfALetGoCopyWhoseOriginFailsEndShortAndSaySo) {
    configure("<max_size>100K</max_size>");
    std::string body = pattern(300000);
    CACHEMAP* object = create(URL, response());
    Follower follower;
    CACHEMAP* followed = lookup(URL);
    follower.follow(cache, followed);
    std::string received;
    std::thread client([&] { received = read_count(follower.peer(), body.size()); });
    add_all(object, body.substr(0, 200000), 0, 20000);
    cache->invalidate(object); // the origin cut the writer's answer
    follower.join();
    shutdown(follower.request->client->fd, SHUT_WR);
    client.join();
    EXPECT_EQ(follower.sent, 200000);
    EXPECT_TRUE(received == body.substr(0, 200000)) << received.size();
    EXPECT_TRUE(follower.get()->flags & CONN_TRANSFER_FAILED);
    EXPECT_TRUE(logged("cache: [IP: -] answer from a copy of " + URL +
                       " cut after 200000 bytes: its origin failed"));
    cache->cache_close(followed, false);
}

class DiskLetGoTest : public cachetest::StoreTest {};

TEST_F(DiskLetGoTest, ACopyOnDiskLetGoLeavesItsStoreAndIsFollowedToTheEnd) {
    configure_stores("", "<max_size>100K</max_size>");
    std::string body = pattern(400000);
    CACHEMAP* object = create(URL, response());
    ASSERT_NE(object, nullptr);
    ASSERT_EQ(cache->add(object, body.data(), 50000), 0);
    std::string file = file_of(URL);
    EXPECT_GT(file_size(file), 0);
    Follower follower;
    CACHEMAP* followed = lookup(URL);
    follower.follow(cache, followed);
    std::string received;
    std::thread client([&] { received = read_count(follower.peer(), body.size()); });
    for (size_t at = 50000; at < body.size(); at += 25000)
        ASSERT_EQ(cache->add(object, body.data() + at, 25000), 0);
    cache->cache_close(object, true);
    follower.join();
    client.join();
    EXPECT_TRUE(received == body) << received.size();
    cache->cache_close(followed, false);
    // Its file is gone with it, and its store counts nothing of it.
    unlink_all();
    EXPECT_EQ(file_size(file), -1);
    EXPECT_EQ(first_store()->bytes, 0u);
    EXPECT_EQ(cache->exists(URL.c_str()), 0);
}
