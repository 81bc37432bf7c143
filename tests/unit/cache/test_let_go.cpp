// Copies that stop being kept while other requests follow them: lost to
// lookups at once, yet followed to the end of their body, through a window
// that holds in memory no more than its capacity and the rest of what the
// followers behind still need in a spill file, the writer waiting for
// none of them.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "cache/cache.h"
#include "cache/follow_window.h"
#include "config/general.h"
#include "core/filebuf.h"
#include "core/misc_time.h"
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

// Reads up to `total` bytes in steps of at most `step`, pausing `pause`
// after each, until the peer ends: what it got.
std::string read_in_steps(int peer, size_t total, size_t step,
                          std::chrono::milliseconds pause = std::chrono::milliseconds(0)) {
    std::string got;
    while (got.size() < total) {
        std::string more = read_count(peer, std::min(step, total - got.size()));
        if (more.empty())
            break;
        got += more;
        if (pause.count() > 0)
            std::this_thread::sleep_for(pause);
    }
    return got;
}

// Reads `first` bytes, stops until `go_on`, then reads on in steps of at
// most `step` up to `total`: what it got.
std::string read_paused(int peer, size_t first, const std::atomic<bool>& go_on, size_t total,
                        size_t step) {
    std::string got = read_count(peer, first);
    while (!go_on)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return got + read_in_steps(peer, total - got.size(), step);
}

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
        uint64_t held = 0;
        if (object->window != nullptr) {
            object->window->lock();
            held = object->window->held();
            object->window->unlock();
        }
        cache->unlock();
        return held;
    }
};

} // namespace

TEST_F(LetGoTest, TheFillWaitsForNoFollowerAndMemoryHoldsNoMoreThanItsCapacity) {
    configure("<max_size>100K</max_size>");
    std::string body = pattern(4 * 1024 * 1024);
    CACHEMAP* object = create(URL, response());
    ASSERT_NE(object, nullptr);
    const uint64_t capacity = 256 * 1024;
    object->follow_capacity = capacity;
    Follower slow;
    CACHEMAP* followed = lookup(URL);
    slow.follow(cache, followed);
    // The writer passes the largest object and goes on to the end while
    // its follower's client reads nothing; memory never holds more than
    // the capacity and the piece being filled, before or after an append.
    uint64_t most_in_memory = 0;
    for (size_t at = 0; at < body.size(); at += 16384) {
        ASSERT_EQ(cache->add(object, body.data() + at, 16384), 0) << at;
        cache->mutex_lock();
        if (object->window != nullptr) {
            object->window->lock();
            most_in_memory = std::max(most_in_memory, object->window->memory_held());
            object->window->unlock();
        }
        cache->unlock();
    }
    cache->cache_close(object, true);
    EXPECT_GT(most_in_memory, 0u);
    EXPECT_LE(most_in_memory, capacity + FollowWindow::PIECE);
    // The rest of what the follower has not taken waits in the spill file.
    cache->mutex_lock();
    ASSERT_NE(object->window, nullptr);
    object->window->lock();
    EXPECT_NE(object->window->spill_fd(), -1);
    // (the follower took no more than its socket holds)
    EXPECT_GE(object->window->held(), body.size() - 1024 * 1024);
    object->window->unlock();
    cache->unlock();
    std::string received = read_count(slow.peer(), body.size());
    slow.join();
    EXPECT_TRUE(received == body) << received.size() << " bytes received";
    EXPECT_EQ(slow.sent, static_cast<int64_t>(body.size()));
    cache->cache_close(followed, false);
}

TEST_F(LetGoTest, FollowersAtTheirOwnPacesEachGetTheWholeBodyWhileTheFillGoesOn) {
    // Followers that stop for a while, read in small steps or read at once,
    // some registered before the copy is let go and one that has not read
    // yet when it is: every byte reaches each, in order, while the writer
    // never waits; what they all took leaves the file.
    configure("<max_size>100K</max_size>");
    std::string body = pattern(3 * 1024 * 1024 + 12345);
    CACHEMAP* object = create(URL, response());
    ASSERT_NE(object, nullptr);
    object->follow_capacity = 128 * 1024;
    Follower fast, paused, trickling;
    CACHEMAP* for_fast = lookup(URL);
    CACHEMAP* for_paused = lookup(URL);
    CACHEMAP* for_trickling = lookup(URL);
    CACHEMAP* for_late = lookup(URL); // reads the body only once it is whole
    fast.follow(cache, for_fast);
    paused.follow(cache, for_paused);
    trickling.follow(cache, for_trickling);
    std::string got_fast, got_paused, got_trickling;
    std::atomic<bool> go_on{false};
    std::thread reader_fast([&] { got_fast = read_count(fast.peer(), body.size()); });
    std::thread reader_paused([&] {
        got_paused = read_paused(paused.peer(), 100000, go_on, body.size(), body.size());
    });
    std::thread reader_trickling(
        [&] { got_trickling = read_in_steps(trickling.peer(), body.size(), 777); });
    add_all(object, body, 0, 10000);
    cache->cache_close(object, true);
    reader_fast.join();
    EXPECT_TRUE(got_fast == body) << got_fast.size();
    go_on = true;
    reader_paused.join();
    reader_trickling.join();
    EXPECT_TRUE(got_paused == body) << got_paused.size();
    EXPECT_TRUE(got_trickling == body) << got_trickling.size();
    Filebuf* late = cache->read_filebuf(for_late);
    ASSERT_NE(late, nullptr);
    EXPECT_TRUE(std::string(late->data, late->size) == body) << late->size;
    delete late;
    for (Follower* follower : {&fast, &paused, &trickling}) {
        follower->join();
        EXPECT_EQ(follower->sent, static_cast<int64_t>(body.size()));
    }
    EXPECT_FALSE(log_contains("cut after"));
    for (CACHEMAP* followed : {for_fast, for_paused, for_trickling, for_late})
        cache->cache_close(followed, false);
}

TEST_F(LetGoTest, AFollowerBehindTheWindowTakesFromTheCopyAndIsHeldForOnceItIsLetGo) {
    // While the copy is kept, its followers' window holds only its newest
    // bytes: a follower that stopped further behind takes the older ones
    // from the copy itself when it reads on, and keeps doing so as the
    // copy is let go meanwhile (outgrowing the largest object), from where
    // it stood. It gets every byte, as does the one that keeps up.
    configure("<max_size>1M</max_size>");
    std::string body = pattern(3 * 1024 * 1024 + 4321);
    CACHEMAP* object = create(URL, response());
    ASSERT_NE(object, nullptr);
    object->follow_capacity = 64 * 1024;
    Follower fast, paused;
    CACHEMAP* for_fast = lookup(URL);
    CACHEMAP* for_paused = lookup(URL);
    fast.follow(cache, for_fast);
    paused.follow(cache, for_paused);
    std::string got_fast, got_paused;
    std::atomic<bool> go_on{false};
    std::thread reader_fast([&] { got_fast = read_count(fast.peer(), body.size()); });
    std::thread reader_paused(
        [&] { got_paused = read_paused(paused.peer(), 100000, go_on, body.size(), 7777); });
    // Both follow before the copy grows: its window is theirs.
    ASSERT_TRUE(nettest::wait_until([&] {
        cache->mutex_lock();
        bool both = object->follow != nullptr && object->follow->followers().count() == 2;
        cache->unlock();
        return both;
    }));
    // Kept, far beyond the window's memory and the paused one's socket.
    add_all(object, body.substr(0, 900000), 0, 10000);
    cache->mutex_lock();
    EXPECT_EQ(object->window, nullptr);
    ASSERT_NE(object->follow, nullptr);
    object->follow->lock();
    EXPECT_LE(object->follow->memory_held(), 64u * 1024 + FollowWindow::PIECE);
    object->follow->unlock();
    cache->unlock();
    go_on = true;
    for (size_t at = 900000; at < body.size(); at += 10000) {
        size_t n = std::min<size_t>(10000, body.size() - at);
        ASSERT_EQ(cache->add(object, body.data() + at, static_cast<unsigned>(n)), 0) << at;
    }
    cache->cache_close(object, true);
    reader_fast.join();
    reader_paused.join();
    EXPECT_TRUE(got_fast == body) << got_fast.size();
    EXPECT_TRUE(got_paused == body) << got_paused.size();
    for (Follower* follower : {&fast, &paused}) {
        follower->join();
        EXPECT_EQ(follower->sent, static_cast<int64_t>(body.size()));
    }
    EXPECT_TRUE(log_contains("is no longer kept (larger than the largest object)"));
    EXPECT_FALSE(log_contains("cut after"));
    for (CACHEMAP* followed : {for_fast, for_paused})
        cache->cache_close(followed, false);
}

TEST_F(LetGoTest, WithoutASpillFileTheFillWaitsForItsFollowersAndLetsGoOnlyOneThatTakesNothing) {
    // No temporary directory to hold what the followers behind have not
    // taken: nothing is lost, the fill goes at the pace of its followers
    // within memory, a follower reading fast and one taking a little at a
    // time both get the whole body, and only the stopped one is let go,
    // once it took nothing for its time-out, by its own wait. Said once for
    // the file.
    configure("<max_size>100K</max_size>");
    GeneralSection* saved = general_section;
    general_section = new GeneralSection();
    std::string missing = dir + "/no-such-directory";
    sectiontest::load(*general_section, "<general><tempdir>" + missing +
                                            "</tempdir><general><timeout>2</timeout></general></general>");
    std::string body = pattern(2 * 1024 * 1024);
    CACHEMAP* object = create(URL, response());
    ASSERT_NE(object, nullptr);
    const uint64_t capacity = 128 * 1024;
    object->follow_capacity = capacity;
    Follower stopped, reading, trickling;
    CACHEMAP* for_stopped = lookup(URL);
    CACHEMAP* for_reading = lookup(URL);
    CACHEMAP* for_trickling = lookup(URL);
    stopped.follow(cache, for_stopped);
    reading.follow(cache, for_reading);
    trickling.follow(cache, for_trickling);
    std::string received, trickled;
    std::thread client([&] { received = read_count(reading.peer(), body.size()); });
    // Never a second without taking a few kilobytes.
    std::thread slow_client([&] {
        trickled = read_in_steps(trickling.peer(), body.size(), 8192, std::chrono::milliseconds(5));
    });
    const size_t step = 16384;
    uint64_t most_in_memory = 0;
    for (size_t at = 0; at < body.size(); at += step) {
        ASSERT_EQ(cache->add(object, body.data() + at, step), 0) << at;
        cache->mutex_lock();
        if (object->window != nullptr) {
            object->window->lock();
            most_in_memory = std::max(most_in_memory, object->window->memory_held());
            object->window->unlock();
        }
        cache->unlock();
    }
    cache->cache_close(object, true);
    client.join();
    slow_client.join();
    reading.join();
    trickling.join();
    EXPECT_TRUE(received == body) << received.size();
    EXPECT_TRUE(trickled == body) << trickled.size();
    EXPECT_EQ(reading.sent, static_cast<int64_t>(body.size()));
    EXPECT_EQ(trickling.sent, static_cast<int64_t>(body.size()));
    // Memory held the capacity, a piece and the piece being filled, but
    // for what the window started with (the copy's largest object).
    EXPECT_LE(most_in_memory, std::max<uint64_t>(capacity, 128 * 1024) + 3 * FollowWindow::PIECE);
    // The stopped one's client takes what its socket held, then its answer
    // ends cut, with the cause.
    std::thread drain([&] { nettest::read_until_close(stopped.peer(), 30); });
    stopped.join();
    shutdown(stopped.request->client->fd, SHUT_RDWR);
    drain.join();
    EXPECT_LT(stopped.sent, static_cast<int64_t>(body.size()));
    EXPECT_TRUE(stopped.get()->flags & CONN_TRANSFER_FAILED);
    std::string log = logtest::read_file(log_path);
    EXPECT_TRUE(log_contains("[system: open:2:No such file or directory], in window_settle, "
                             "cache: no room in " + missing + " to hold what the followers of " +
                             URL + " behind the others have not taken: the fill waits for them "
                             "from now on"));
    EXPECT_EQ(nettest::count_in(log, "no room in "), 1);
    EXPECT_EQ(nettest::count_in(log, "cut after"), 1);
    std::string cut = "cache: [IP: -] answer from a copy of " + URL + " cut after " +
                      std::to_string(stopped.sent.load()) + " bytes: ";
    // Cut by its own wait, after taking nothing for its 2 seconds (a
    // stream of this host's has no window to close: the time-out is all it
    // is given), never let go by the fill that waited for it.
    EXPECT_TRUE(log_contains(cut + "took nothing for 2 seconds")) << log;
    EXPECT_FALSE(log_contains("could not hold")) << log;
    EXPECT_EQ(nettest::count_in(log, "of the followers of"), 0) << log;
    EXPECT_FALSE(log_contains("its origin failed")) << log;
    for (CACHEMAP* followed : {for_stopped, for_reading, for_trickling})
        cache->cache_close(followed, false);
    delete general_section;
    general_section = saved;
}

TEST_F(LetGoTest, AFollowerThatHoldsTheFillIsNeverLetGoByIt) {
    // No temporary directory: the fill waits for its followers within
    // memory. Its follower takes nothing from the window for three times
    // the I/O time-out (as one does while it writes to a client whose
    // system frees room only in large steps): the fill waits for it all
    // that time and never lets it go. Only the follower's own wait for its
    // client gives it up (net/peer_progress.h). Once it takes again, it
    // takes the whole body.
    configure("<max_size>100K</max_size>");
    GeneralSection* saved = general_section;
    general_section = new GeneralSection();
    sectiontest::load(*general_section, "<general><tempdir>" + dir +
                                            "/no-such-directory</tempdir><general><timeout>1"
                                            "</timeout></general></general>");
    std::string body = pattern(1024 * 1024);
    CACHEMAP* object = create(URL, response());
    ASSERT_NE(object, nullptr);
    object->follow_capacity = 64 * 1024;
    object->follow_timeout = 1;
    CACHEMAP* followed = lookup(URL);
    FollowCursor cursor;
    cache->follow_begin(followed, &cursor);
    FollowWindow* window = cursor.window;
    ASSERT_NE(window, nullptr);

    std::string got;
    bool let_go_while_held = false;
    std::thread follower([&] {
        // Until the fill waits for it, then three time-outs more.
        ASSERT_TRUE(nettest::wait_until([&] {
            window->lock();
            bool held = window->fill_waiting() || cursor.let_go;
            window->unlock();
            return held;
        }));
        int64_t held_until = monotonic_milliseconds() + 3000;
        while (monotonic_milliseconds() < held_until && !let_go_while_held) {
            window->lock();
            let_go_while_held = cursor.let_go;
            window->unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        char piece[16384];
        while (!let_go_while_held && got.size() < body.size()) {
            size_t count = cache->copy_body(followed, got.size(), piece, sizeof piece, &cursor);
            if (count == 0) {
                window->lock();
                bool over = cursor.let_go || window->fill_ended();
                window->unlock();
                if (over && cache->copy_body(followed, got.size(), piece, sizeof piece,
                                             &cursor) == 0)
                    break;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            got.append(piece, count);
        }
    });
    add_all(object, body, 0, 16384);
    cache->cache_close(object, true);
    follower.join();
    EXPECT_FALSE(let_go_while_held);
    EXPECT_FALSE(cursor.let_go);
    EXPECT_TRUE(got == body) << got.size();
    EXPECT_TRUE(log_contains("the fill waits for them from now on"));
    EXPECT_FALSE(log_contains("let go after")) << logtest::read_file(log_path);
    cache->follow_end(followed, &cursor);
    cache->cache_close(followed, false);
    delete general_section;
    general_section = saved;
}

TEST_F(LetGoTest, TheTimeItsFillerWaitsIsNeverItsOriginsSilence) {
    // A follower that has taken everything waits for more. The filler waits
    // for its own client (served from the copy) longer than the time-out,
    // then goes back to its origin, which answers within the time-out: the
    // follower gets the whole body. What the filler chose not to read
    // meanwhile is no silence of its origin's.
    configure("<max_size>100K</max_size>");
    GeneralSection* saved = general_section;
    general_section = new GeneralSection();
    sectiontest::load(*general_section,
                      "<general><general><timeout>2</timeout></general></general>");
    std::string body = pattern(300000);
    CACHEMAP* object = create(URL, response());
    ASSERT_NE(object, nullptr);
    object->follow_capacity = 1024 * 1024;
    Follower follower;
    CACHEMAP* followed = lookup(URL);
    follower.follow(cache, followed);
    std::string received;
    std::thread client([&] { received = read_count(follower.peer(), body.size()); });
    add_all(object, body.substr(0, 200000), 0, 20000);
    // Let go, and the follower waits for more, having taken all there is.
    auto waits = [&] {
        cache->mutex_lock();
        bool waiting = false;
        if (FollowWindow* window = object->window) {
            window->lock();
            waiting = window->in_line() == 1 && window->high() == 200000;
            window->unlock();
        }
        cache->unlock();
        return waiting;
    };
    ASSERT_TRUE(nettest::wait_until(waits));
    cache->window_fill_waits(object, true);
    std::this_thread::sleep_for(std::chrono::milliseconds(3000));
    cache->window_fill_waits(object, false);
    // The origin's own time: within the time-out.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    add_all(object, body, 200000, 20000);
    cache->cache_close(object, true);
    follower.join();
    client.join();
    EXPECT_TRUE(received == body) << received.size();
    EXPECT_EQ(follower.sent, static_cast<int64_t>(body.size()));
    EXPECT_FALSE(follower.get()->flags & CONN_TRANSFER_FAILED);
    EXPECT_FALSE(log_contains("cut after")) << logtest::read_file(log_path);
    cache->cache_close(followed, false);
    delete general_section;
    general_section = saved;
}

TEST_F(LetGoTest, WhatEveryReaderTookLeavesTheWindow) {
    // A reader served from a copy let go as it is filled (as the filler's
    // own client is, which the fill never waits for) keeps up with it: what
    // it took leaves the window, which holds no more than its capacity and
    // needs no spill file.
    configure("<max_size>100K</max_size>");
    std::string body = pattern(2 * 1024 * 1024);
    CACHEMAP* object = create(URL, response());
    ASSERT_NE(object, nullptr);
    const uint64_t capacity = 256 * 1024;
    object->follow_capacity = capacity;
    CACHEMAP* followed = lookup(URL);
    FollowCursor cursor;
    cursor.paces_fill = false;
    cache->follow_begin(followed, &cursor);
    std::string got;
    char piece[65536];
    uint64_t most_held = 0;
    for (size_t at = 0; at < body.size(); at += 16384) {
        ASSERT_EQ(cache->add(object, body.data() + at, 16384), 0) << at;
        for (size_t count; (count = cache->copy_body(followed, got.size(), piece, sizeof piece,
                                                     &cursor)) > 0;)
            got.append(piece, count);
        cursor.window->lock();
        most_held = std::max(most_held, cursor.window->held());
        cursor.window->unlock();
    }
    cache->cache_close(object, true);
    EXPECT_TRUE(got == body) << got.size();
    EXPECT_LE(most_held, capacity + 2 * FollowWindow::PIECE);
    cursor.window->lock();
    EXPECT_EQ(cursor.window->spill_fd(), -1);
    cursor.window->unlock();
    cache->follow_end(followed, &cursor);
    cache->cache_close(followed, false);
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
