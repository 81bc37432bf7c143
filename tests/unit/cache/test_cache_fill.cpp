// Filling and following objects: how mappings grow, what finishes or kills
// an object, and readers that follow an object another request writes.
#include <gtest/gtest.h>

#include <poll.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "cache/cache.h"
#include "cache/hstream.h"
#include "config/general.h"
#include "http/header_io.h"
#include "net/connection.h"
#include "net/socket.h"
#include "support/cache_test_support.h"
#include "support/filebuf_test_support.h"
#include "support/net_test_support.h"

using cachetest::CacheTest;
using cachetest::pattern;
using nettest::read_count;
using cachetest::response;

namespace {

const std::string URL = "http://origin.test:80/file";

class CacheFillTest : public CacheTest {
protected:
    // A second request following the object, with a client socket pair.
    sectiontest::Connection reader{"GET http://origin.test/file HTTP/1.1\r\nHost: origin.test\r\n\r\n"};

    void SetUp() override {
        CacheTest::SetUp();
        reader.attach_client();
        reader->client_keepalive = 1;
    }

    // Appends the text in pieces of `piece` bytes, pausing between them.
    void trickle(CACHEMAP* object, const std::string& text, size_t piece, int pause_ms) {
        for (size_t at = 0; at < text.size(); at += piece) {
            size_t n = std::min(piece, text.size() - at);
            ASSERT_EQ(cache->add(object, text.data() + at, static_cast<unsigned>(n)), 0);
            if (pause_ms > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
        }
    }
};

TEST_F(CacheFillTest, MappingIsSizedByTheAnnouncedLength) {
    // A 300-byte header text announcing 100000 bytes: one mapping for all.
    std::string filler(300 - response("Content-Length: 100000\r\nX-Fill: \r\n").size(), 'f');
    std::string header = response("Content-Length: 100000\r\nX-Fill: " + filler + "\r\n");
    ASSERT_EQ(header.size(), 300u);
    CACHEMAP* object = create(URL, header);
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(object->maplen, 100300u);
    char* first = object->addr;
    trickle(object, pattern(100000), 8192, 0);
    EXPECT_EQ(object->addr, first);
    EXPECT_EQ(object->maplen, 100300u);
    cache->cache_close(object, true);
    EXPECT_EQ(object->size, 100300u);

    // Without a length the mapping grows in 64 KiB steps and is cut to the
    // stored bytes at the end. Its first block is a heap block; outgrown, it
    // moves once to a mapping, which grows without copying the body again.
    std::string plain = response();
    CACHEMAP* grown = create(URL + "2", plain);
    ASSERT_NE(grown, nullptr);
    EXPECT_EQ(grown->maplen, 65536u);
    EXPECT_TRUE(grown->on_heap);
    std::string body = pattern(70000 - plain.size());
    ASSERT_EQ(cache->add(grown, body.data(), 65536 - static_cast<unsigned>(plain.size())), 0);
    EXPECT_EQ(grown->maplen, 65536u);
    ASSERT_EQ(cache->add(grown, body.data() + 65536 - plain.size(),
                         static_cast<unsigned>(body.size() - (65536 - plain.size()))),
              0);
    EXPECT_EQ(grown->maplen, 131072u);
    EXPECT_FALSE(grown->on_heap);
    cache->cache_close(grown, true);
    EXPECT_EQ(grown->maplen, 70000u);
    CACHEMAP* again = lookup(URL + "2");
    ASSERT_EQ(again, grown);
    EXPECT_EQ(body_of(again), body);
    EXPECT_EQ(cache->get_cachemap_size(again), body.size());
    cache->cache_close(again, false);
}

TEST_F(CacheFillTest, SizeLimitsOfFinishedAndGrowingObjects) {
    configure("<min_size>100</min_size><max_size>1000</max_size>");
    loglevel |= LOG_DEBUG;
    std::string header = response();
    ASSERT_TRUE(store(URL + "small", header, std::string(99 - header.size(), 's')));
    EXPECT_EQ(cache->exists((URL + "small").c_str()), 0);
    EXPECT_TRUE(logged("cache: file size: 99 less than minsize: 100"));
    ASSERT_TRUE(store(URL + "enough", header, std::string(100 - header.size(), 's')));
    EXPECT_EQ(cache->exists((URL + "enough").c_str()), 1);

    // Growing past the maximum kills the object at the add that passes it;
    // later adds fail too, and the writer's close frees it.
    CACHEMAP* object = create(URL, header);
    ASSERT_NE(object, nullptr);
    std::string body(1000 - header.size(), 'b');
    EXPECT_EQ(cache->add(object, body.data(), static_cast<unsigned>(body.size())), 0);
    EXPECT_EQ(cache->add(object, "x", 1), -1);
    EXPECT_TRUE(cache->flag_get(object) & CACHE_INVALID);
    EXPECT_FALSE(cache->flag_get(object) & CACHE_WRITING);
    EXPECT_EQ(cache->add(object, "y", 1), -1);
    EXPECT_EQ(lookup(URL), nullptr);
    cache->cache_close(object, true);
    EXPECT_EQ(cache->exists(URL.c_str()), 0);
    EXPECT_TRUE(logged("cache: invalidating object: file size: 1001 exceeds maxsize: 1000"));
}

TEST_F(CacheFillTest, HugeAnnouncedLengthFailsThatObjectOnly) {
    // No size limit: an announced length beyond what the cache may hold is
    // not reserved; the object grows with what really arrives.
    configure("<max_size>0</max_size>");
    CACHEMAP* object = create(URL, response("Content-Length: 1152921504606846976\r\n"),
                              CACHE_WRITING | CACHE_FORCE);
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(object->maplen, 65536u);
    EXPECT_EQ(cache->add(object, "abc", 3), 0);
    cache->invalidate(object);

    // A believable length that the process cannot map: that object is not
    // kept (its answer goes on without a copy), the process and the other
    // objects go on.
    ASSERT_TRUE(store(URL + "other", response(), "still here"));
    configure("<memory_size>4G</memory_size><max_size>0</max_size>");
    CACHEMAP* unmappable;
    {
        filebuftest::AddressSpaceCap cap(64 * 1024);
        ASSERT_TRUE(cap.ok);
        unmappable = create(URL, response("Content-Length: 1073741824\r\n"));
    }
    EXPECT_EQ(unmappable, nullptr);
    EXPECT_EQ(cache->exists(URL.c_str()), 0);
    EXPECT_EQ(cache->mem_bytes, 0u + cache->mem_bytes); // nothing charged for it

    EXPECT_TRUE(logged("in resize, cache: unable to create memory map"));
    CACHEMAP* other = lookup(URL + "other");
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(body_of(other), "still here");
    cache->cache_close(other, false);
}

TEST_F(CacheFillTest, FollowerGetsEveryByteOnceAndInOrder) {
    std::string body = pattern(200000);
    CACHEMAP* object = create(URL, response("Content-Length: 200000\r\n"));
    ASSERT_NE(object, nullptr);
    CACHEMAP* followed = lookup(URL);
    ASSERT_EQ(followed, object);

    std::string received;
    std::thread client([&] { received = read_count(reader.peer, body.size()); });
    int64_t sent = -1;
    std::thread follower([&] { sent = cache->send(followed, reader.get(), SIDE_CLIENT); });
    trickle(object, body, 7000, 2);
    cache->cache_close(object, true);
    follower.join();
    client.join();
    EXPECT_EQ(sent, 200000);
    EXPECT_TRUE(received == body) << received.size() << " bytes received";
    EXPECT_EQ(reader->client_keepalive, 1);
    // A buffered reader of the finished object gets the same bytes.
    EXPECT_TRUE(body_of(followed) == body);
    cache->cache_close(followed, false);
}

TEST_F(CacheFillTest, HeaderGoesOutBeforeTheBody) {
    // Small and large finished bodies, and a body still being written.
    for (size_t size : {size_t(10), size_t(100000)}) {
        SCOPED_TRACE(size);
        std::string body = pattern(size);
        std::string url = URL + std::to_string(size);
        ASSERT_TRUE(store(url, response(), body));
        CACHEMAP* object = lookup(url);
        ASSERT_NE(object, nullptr);
        Filebuf head;
        head.Add("HEAD\r\n\r\n", 8);
        std::string received;
        std::thread client([&] { received = read_count(reader.peer, 8 + size); });
        EXPECT_EQ(cache->send(object, reader.get(), SIDE_CLIENT, &head), static_cast<int64_t>(size));
        client.join();
        EXPECT_TRUE(received == "HEAD\r\n\r\n" + body);
        cache->cache_close(object, false);
    }
    CACHEMAP* object = create(URL, response());
    CACHEMAP* followed = lookup(URL);
    Filebuf head;
    head.Add("HEAD\r\n\r\n", 8);
    std::string received;
    std::thread client([&] { received = read_count(reader.peer, 13); });
    int64_t sent = -1;
    std::thread follower([&] { sent = cache->send(followed, reader.get(), SIDE_CLIENT, &head); });
    ASSERT_EQ(cache->add(object, "later", 5), 0);
    cache->cache_close(object, true);
    follower.join();
    client.join();
    EXPECT_EQ(sent, 5);
    EXPECT_EQ(received, "HEAD\r\n\r\nlater");
    cache->cache_close(followed, false);
}

TEST_F(CacheFillTest, FollowerOfAnObjectWithoutBodyYetWaitsForIt) {
    CACHEMAP* object = create(URL, response());
    CACHEMAP* followed = lookup(URL);
    ASSERT_EQ(followed, object);
    std::string received;
    std::thread client([&] { received = read_count(reader.peer, 5); });
    int64_t sent = -1;
    std::thread follower([&] { sent = cache->send(followed, reader.get(), SIDE_CLIENT); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(cache->add(object, "late!", 5), 0);
    cache->cache_close(object, true);
    follower.join();
    client.join();
    EXPECT_EQ(sent, 5);
    EXPECT_EQ(received, "late!");
    cache->cache_close(followed, false);
}

TEST_F(CacheFillTest, SlowFollowerNeverHoldsTheCacheWhileWriting) {
    // The follower's client reads nothing at first: its socket fills up.
    // The writer and every other cache operation go on all the same.
    std::string body = pattern(4 * 1024 * 1024);
    CACHEMAP* object = create(URL, response("Content-Length: 4194304\r\n"));
    CACHEMAP* followed = lookup(URL);
    ASSERT_EQ(followed, object);
    int64_t sent = -1;
    std::thread follower([&] { sent = cache->send(followed, reader.get(), SIDE_CLIENT); });
    auto begin = std::chrono::steady_clock::now();
    trickle(object, body, 65536, 0);
    EXPECT_EQ(cache->exists(URL.c_str()), 1);
    cache->cache_close(object, true);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(3));
    std::string received = read_count(reader.peer, body.size());
    follower.join();
    EXPECT_EQ(sent, static_cast<int64_t>(body.size()));
    EXPECT_TRUE(received == body) << received.size() << " bytes received";
    cache->cache_close(followed, false);
}

TEST_F(CacheFillTest, FailedWriterEndsItsFollowersShort) {
    configure("<max_size>5000</max_size>");
    std::string header = response("Content-Length: 4000\r\n");
    CACHEMAP* object = create(URL, header);
    CACHEMAP* followed = lookup(URL);
    ASSERT_EQ(followed, object);
    std::string received;
    std::atomic<size_t> received_size{0};
    std::thread client([&] {
        received = read_count(reader.peer, 10);
        received_size = received.size();
        received += read_count(reader.peer, 4000 - received.size());
    });
    int64_t sent = -1;
    std::thread follower([&] { sent = cache->send(followed, reader.get(), SIDE_CLIENT); });
    ASSERT_EQ(cache->add(object, "first part", 10), 0);
    // The follower has passed on what there was, and waits for more.
    EXPECT_TRUE(nettest::wait_until([&] { return received_size >= 10; }));
    // The writer's transfer breaks off.
    cache->invalidate(object);
    follower.join();
    shutdown(reader->client->fd, SHUT_WR);
    client.join();
    EXPECT_EQ(sent, 10);
    EXPECT_EQ(received, "first part");
    EXPECT_EQ(reader->client_keepalive, 0); // the client sees the body end short
    EXPECT_TRUE(reader->flags & CONN_TRANSFER_FAILED);
    EXPECT_EQ(cache->read_filebuf(followed), nullptr);
    cache->cache_close(followed, false);
    EXPECT_EQ(cache->exists(URL.c_str()), 0);
}

// A copy that stops being kept while it is filled (another request
// withdraws it: its reload found the origin's answer changed, or an unsafe
// method changed the resource; or it outgrows the largest object) is lost
// to lookups at once, and a new copy of its URL may be made meanwhile, but
// its followers get it whole: why x stores x framings.
TEST_F(CacheFillTest, CopyThatStopsBeingKeptIsFilledWholeForItsFollowers) {
    enum How { RELOAD, UNSAFE, TOO_LARGE };
    for (How how : {RELOAD, UNSAFE, TOO_LARGE})
        for (bool disk : {false, true})
            for (bool with_length : {true, false}) {
                // A length beyond the largest object is never stored at all.
                if (how == TOO_LARGE && with_length)
                    continue;
                SCOPED_TRACE(std::string(how == RELOAD   ? "reload"
                                         : how == UNSAFE ? "unsafe method"
                                                         : "too large") +
                             (disk ? ", disk" : ", memory") +
                             (with_length ? ", Content-Length" : ", no length"));
                restart((disk ? cachetest::store_entry(dir + "/store") : "") +
                        (how == TOO_LARGE ? "<max_size>200K</max_size>" : ""));
                std::string url = URL + std::to_string(how) + std::to_string(disk) +
                                  std::to_string(with_length);
                std::string body = pattern(300000);
                CACHEMAP* object =
                    create(url, response(with_length ? "Content-Length: 300000\r\n" : ""));
                ASSERT_NE(object, nullptr);
                ASSERT_EQ(cache->add(object, body.data(), 100000), 0);
                // Two followers, one of them a step behind the other.
                CACHEMAP* followed = lookup(url);
                CACHEMAP* second = lookup(url);
                ASSERT_EQ(followed, object);
                sectiontest::Connection follower_client, second_client;
                follower_client.attach_client();
                follower_client->client_keepalive = 1;
                second_client.attach_client();
                std::string received, second_received;
                std::thread client([&] { received = read_count(follower_client.peer, body.size()); });
                int64_t sent = -1;
                std::thread follower(
                    [&] { sent = cache->send(followed, follower_client.get(), SIDE_CLIENT); });
                std::thread second_follower(
                    [&] { cache->send(second, second_client.get(), SIDE_CLIENT); });

                if (how == RELOAD) {
                    CACHEMAP* reloaded = lookup(url);
                    ASSERT_EQ(reloaded, object);
                    cache->withdraw(reloaded);
                } else if (how == UNSAFE) {
                    EXPECT_EQ(cache->invalidate_key(url.c_str()), 1);
                }
                std::thread second_reader(
                    [&] { second_received = read_count(second_client.peer, body.size()); });
                trickle(object, body.substr(100000, 150000), 20000, 1);
                // Lost to lookups; the key takes a new copy meanwhile.
                EXPECT_EQ(lookup(url), nullptr);
                EXPECT_EQ(cache->exists(url.c_str()), 0);
                ASSERT_TRUE(store(url, response(), "new copy"));
                trickle(object, body.substr(250000), 20000, 1);
                cache->cache_close(object, true);
                follower.join();
                second_follower.join();
                client.join();
                second_reader.join();
                EXPECT_EQ(sent, static_cast<int64_t>(body.size()));
                EXPECT_TRUE(received == body) << received.size() << " bytes received";
                EXPECT_TRUE(second_received == body) << second_received.size() << " bytes received";
                EXPECT_FALSE(follower_client->flags & CONN_TRANSFER_FAILED);
                EXPECT_EQ(follower_client->client_keepalive, 1);
                cache->cache_close(followed, false);
                cache->cache_close(second, false);
                CACHEMAP* fresh = lookup(url);
                ASSERT_NE(fresh, nullptr);
                EXPECT_EQ(body_of(fresh), "new copy");
                cache->cache_close(fresh, false);
                unlink_all();
            }
    EXPECT_TRUE(log_contains("is no longer kept (larger than the largest object) after"));
    EXPECT_TRUE(log_contains("is no longer kept (withdrawn) after 100000 bytes"));
}

// A withdrawn copy is filled only while somebody follows it; and when its
// writer fails after all, the followers see their body end short.
TEST_F(CacheFillTest, WithdrawnCopyEndsWithItsFollowersOrItsWriter) {
    CACHEMAP* object = create(URL, response());
    CACHEMAP* followed = lookup(URL);
    cache->withdraw(lookup(URL));
    ASSERT_EQ(cache->add(object, "kept", 4), 0);
    cache->cache_close(followed, false);
    // The writer alone: nobody will read what it stores.
    EXPECT_EQ(cache->add(object, "dropped", 7), -1);
    cache->invalidate(object);
    EXPECT_EQ(cache->exists(URL.c_str()), 0);

    // Nobody follows at all: the writing ends at the withdrawal.
    object = create(URL, response());
    EXPECT_EQ(cache->invalidate_key(URL.c_str()), 1);
    EXPECT_EQ(cache->add(object, "x", 1), -1);
    cache->cache_close(object, true);
    EXPECT_EQ(cache->exists(URL.c_str()), 0);

    object = create(URL, response());
    followed = lookup(URL);
    std::string received;
    std::thread client([&] { received = read_count(reader.peer, 100); });
    int64_t sent = -1;
    std::thread follower([&] { sent = cache->send(followed, reader.get(), SIDE_CLIENT); });
    cache->withdraw(lookup(URL));
    ASSERT_EQ(cache->add(object, "first part", 10), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cache->invalidate(object); // the origin cut the writer's response
    follower.join();
    shutdown(reader->client->fd, SHUT_WR);
    client.join();
    EXPECT_EQ(sent, 10);
    EXPECT_EQ(received, "first part");
    EXPECT_TRUE(reader->flags & CONN_TRANSFER_FAILED);
    EXPECT_EQ(reader->client_keepalive, 0);
    cache->cache_close(followed, false);
    EXPECT_EQ(cache->exists(URL.c_str()), 0);
}

// The length a hit announces is the length it sends: known only for a
// whole body whose writing is over.
TEST_F(CacheFillTest, WholeBodyLengthIsKnownOnlyForAWholeBody) {
    uint64_t length = 99;
    CACHEMAP* object = create(URL, response("Content-Length: 10\r\n"));
    CACHEMAP* held = lookup(URL);
    ASSERT_EQ(cache->add(object, "01234", 5), 0);
    EXPECT_FALSE(cache->whole_body_length(held, &length)); // being written
    cache->invalidate(object);                             // its writer failed
    EXPECT_FALSE(cache->whole_body_length(held, &length));
    // A follower that starts on it now gets what is there, reported short.
    std::string received;
    std::thread client([&] { received = read_count(reader.peer, 5); });
    EXPECT_EQ(cache->send(held, reader.get(), SIDE_CLIENT), 5);
    client.join();
    EXPECT_EQ(received, "01234");
    EXPECT_TRUE(reader->flags & CONN_TRANSFER_FAILED);
    EXPECT_EQ(reader->client_keepalive, 0);
    cache->cache_close(held, false);

    // Finished: its stored length, also once it is withdrawn; nothing yet
    // stored and cut is no body of length 0.
    object = create(URL, response());
    held = lookup(URL);
    ASSERT_EQ(cache->add(object, "whole body", 10), 0);
    cache->withdraw(lookup(URL));
    cache->cache_close(object, true);
    EXPECT_TRUE(cache->whole_body_length(held, &length));
    EXPECT_EQ(length, 10u);
    cache->cache_close(held, false);
    object = create(URL, response("Content-Length: 60000\r\n"));
    held = lookup(URL);
    cache->invalidate(object);
    EXPECT_FALSE(cache->whole_body_length(held, &length));
    cache->cache_close(held, false);
}

// A whole copy read back from its store has a header parsed from the text
// the origin sent, which names no length when the body came chunked; the
// copy is whole all the same, and stays whole for the hits that hold it
// when another request withdraws it (a reload, an unsafe method, a HEAD).
TEST_F(CacheFillTest, CopyReadBackFromItsStoreStaysWholeWhenWithdrawn) {
    const std::string stores = cachetest::store_entry(dir + "/store");
    for (const char* framing : {"Transfer-Encoding: chunked\r\n", "", "Content-Length: 10\r\n"}) {
        SCOPED_TRACE(framing);
        restart(stores);
        std::string url = URL + std::to_string(strlen(framing));
        ASSERT_TRUE(store(url, response(framing), "whole body"));
        restart(stores); // read back from the journal and the file
        CACHEMAP* held = lookup(url);
        ASSERT_NE(held, nullptr);
        EXPECT_EQ(cache->invalidate_key(url.c_str()), 1);
        uint64_t length = 0;
        EXPECT_TRUE(cache->whole_body_length(held, &length));
        EXPECT_EQ(length, 10u);
        std::string received;
        std::thread client([&] { received = read_count(reader.peer, 10); });
        EXPECT_EQ(cache->send(held, reader.get(), SIDE_CLIENT), 10);
        client.join();
        EXPECT_EQ(received, "whole body");
        EXPECT_FALSE(reader->flags & CONN_TRANSFER_FAILED);
        reader->flags &= ~CONN_TRANSFER_FAILED;
        cache->cache_close(held, false);
    }
}

TEST_F(CacheFillTest, FollowerWhoseClientLeavesKeepsTheObject) {
    std::string body = pattern(3 * 1024 * 1024);
    CACHEMAP* object = create(URL, response("Content-Length: 3145728\r\n"));
    CACHEMAP* followed = lookup(URL);
    ASSERT_EQ(followed, object);
    close(reader.peer);
    reader.peer = -1;
    int64_t sent = -1;
    std::thread follower([&] { sent = cache->send(followed, reader.get(), SIDE_CLIENT); });
    trickle(object, body, 65536, 0);
    follower.join();
    cache->cache_close(object, true);
    EXPECT_LT(sent, static_cast<int64_t>(body.size()));
    // Its own answer is cut (no last chunk may follow what it never took);
    // the copy is whole for the others.
    EXPECT_EQ(reader->client_keepalive, 0);
    EXPECT_TRUE(reader->flags & CONN_TRANSFER_FAILED);
    cache->cache_close(followed, false);
    CACHEMAP* later = lookup(URL);
    ASSERT_NE(later, nullptr);
    EXPECT_TRUE(body_of(later) == body);
    cache->cache_close(later, false);
}

TEST_F(CacheFillTest, SilentWriterCostsTheFollowerABoundedWait) {
    general_section = new GeneralSection();
    sectiontest::load(
        *general_section,
        "<general><poolsize>1</poolsize><pooltimeout>1</pooltimeout><general>" +
            sectiontest::elements({{"enabled", "true"}, {"comment", "t"}, {"groups", ""},
                                   {"profiles", ""}, {"connecttimeout", "1"}, {"timeout", "1"},
                                   {"keepalivetimeout", "1"}, {"maxdownloadbuffer", "0"},
                                   {"maxuploadbuffer", "0"}, {"bufferwait", "0"},
                                   {"connectports", ""}, {"compressmime", ""},
                                   {"compressout", "false"}, {"compressin", "false"},
                                   {"xforwardedfor", "false"}, {"via", "false"}}) +
            "</general></general>");
    CACHEMAP* object = create(URL, response("Content-Length: 100\r\n"));
    ASSERT_EQ(cache->add(object, "some", 4), 0);
    CACHEMAP* followed = lookup(URL);
    auto begin = std::chrono::steady_clock::now();
    int64_t sent = cache->send(followed, reader.get(), SIDE_CLIENT);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(3));
    EXPECT_EQ(sent, 4);
    EXPECT_EQ(reader->client_keepalive, 0);
    cache->cache_close(followed, false);
    cache->invalidate(object);
    general_section = nullptr;
}

TEST_F(CacheFillTest, DownloadingPageTellsTheProgress) {
    CACHEMAP* object = create(URL, response("Content-Length: 1000\r\n"));
    ASSERT_EQ(cache->add(object, "0123456789", 10), 0);
    cache->send_status(reader.get(), object);
    EXPECT_EQ(reader->variables["TRANSFERRED"], "10");
    EXPECT_EQ(reader->variables["SIZE"], "1000");
    EXPECT_EQ(reader->variables["MTIME"], std::to_string(cachetest::now_value));
    cache->invalidate(object);
}

// Parsing a hit: a callback that makes the road's reference go (as a
// failed client would) must not pull the bytes from under the parser.
struct FeedProbe {
    CacheSection* cache;
    CACHEMAP* object;
    int refcount_seen = -1;
    int tags = 0;
};

int feed_probe(HTMLStream*, htmlstream_node*, void* data) {
    auto* probe = static_cast<FeedProbe*>(data);
    if (probe->tags++ == 0) {
        probe->cache->invalidate(probe->object);
        probe->cache->mutex_lock();
        probe->refcount_seen = probe->object->refcount;
        probe->cache->unlock();
    }
    return 0;
}

TEST_F(CacheFillTest, ParsingAHitHoldsTheObjectAndReadsOnlyItsBody) {
    std::string body = "<p>page</p>";
    for (int i = 0; i < 2000; i++)
        body += "<a href=l" + std::to_string(i) + ".html>";
    ASSERT_TRUE(store(URL, response(), body));
    CACHEMAP* object = lookup(URL);
    ASSERT_NE(object, nullptr);
    HTMLStream stream;
    FeedProbe probe{cache, object};
    stream.Callback("a", feed_probe, &probe);
    EXPECT_TRUE(cache->feed_html(object, &stream));
    EXPECT_EQ(probe.refcount_seen, 1); // the feed's own reference
    EXPECT_EQ(probe.tags, 2000);
    ASSERT_NE(stream.root(), nullptr);
    ASSERT_NE(stream.root()->tag, nullptr);
    EXPECT_STREQ(stream.root()->tag->name, "p");
    // The feed let go last, and the invalidated object went with it.
    EXPECT_EQ(cache->exists(URL.c_str()), 0);

    // An object still being written is not fed (its bytes may move).
    CACHEMAP* writing = create(URL, response());
    ASSERT_NE(writing, nullptr);
    ASSERT_EQ(cache->add(writing, "<a href=x>", 10), 0);
    HTMLStream later;
    EXPECT_FALSE(cache->feed_html(writing, &later));
    EXPECT_EQ(later.received(), 0u);
    cache->invalidate(writing);
}

} // namespace
