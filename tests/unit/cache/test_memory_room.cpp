// The memory cache within its size at every moment: copies make room by
// dropping the least recently used copies nobody holds; a copy that finds
// none is not kept, said once until room returns, and the return said when
// the copies that held the room are let go; copies on disk are mapped
// whatever memory holds, leave it once let go, and take none of its room.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cache/cache.h"
#include "core/log.h"
#include "support/cache_test_support.h"

using cachetest::CacheTest;
using cachetest::response;
using cachetest::StoreTest;

namespace {

std::string url_of(const std::string& name) { return "http://origin.test:80/" + name; }

std::string sized(size_t length) {
    return response("Content-Length: " + std::to_string(length) + "\r\n");
}

// Occurrences of the text in the error log.
size_t count_in(const std::string& log, const std::string& text) {
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
        n++;
    return n;
}

class MemoryRoomTest : public CacheTest {
protected:
    // Stores a copy of `length` body bytes announced by its Content-Length,
    // checking the bound after every step.
    bool store_sized(const std::string& name, size_t length) {
        CACHEMAP* object = create(url_of(name), sized(length));
        if (object == nullptr)
            return false;
        EXPECT_LE(cache->mem_bytes, *cache->memory_size);
        std::string body(length, 'x');
        for (size_t at = 0; at < length; at += 8192) {
            size_t n = std::min<size_t>(8192, length - at);
            if (cache->add(object, body.data() + at, static_cast<unsigned>(n)) != 0)
                return false;
            EXPECT_LE(cache->mem_bytes, *cache->memory_size);
        }
        cache->cache_close(object, true);
        EXPECT_LE(cache->mem_bytes, *cache->memory_size);
        return true;
    }
    bool kept(const std::string& name) { return cache->exists(url_of(name).c_str()) == 1; }
};

} // namespace

TEST_F(MemoryRoomTest, ACopyMakesRoomByDroppingTheLeastRecentlyUsedAtOnce) {
    configure("<memory_size>100K</memory_size><memory_free_extra>0</memory_free_extra>");
    ASSERT_TRUE(store_sized("a", 40000));
    ASSERT_TRUE(store_sized("b", 40000));
    // The third announces more than the room left: the oldest goes as it
    // starts, not at a later cleaning.
    ASSERT_TRUE(store_sized("c", 40000));
    EXPECT_FALSE(kept("a"));
    EXPECT_TRUE(kept("b"));
    EXPECT_TRUE(kept("c"));
    EXPECT_FALSE(logged("cleaning triggered"));
    // A hit makes "b" the newest: "c" is the least recently used now.
    CACHEMAP* hit = lookup(url_of("b"));
    ASSERT_NE(hit, nullptr);
    cache->cache_close(hit, false);
    ASSERT_TRUE(store_sized("d", 40000));
    EXPECT_TRUE(kept("b"));
    EXPECT_FALSE(kept("c"));
    EXPECT_TRUE(kept("d"));
}

TEST_F(MemoryRoomTest, TheFreeExtraIsMadeWhereDroppingIsNeeded) {
    // Room is made down to the size less its free extra, so that the next
    // copies need not drop one each.
    configure("<memory_size>100K</memory_size><memory_free_extra>20K</memory_free_extra>");
    for (const char* name : {"a", "b", "c"})
        ASSERT_TRUE(store_sized(name, 30000));
    ASSERT_TRUE(store_sized("d", 30000));
    EXPECT_FALSE(kept("a"));
    EXPECT_FALSE(kept("b"));
    EXPECT_TRUE(kept("c"));
    EXPECT_TRUE(kept("d"));
    ASSERT_TRUE(store_sized("e", 30000));
    EXPECT_TRUE(kept("c"));
}

TEST_F(MemoryRoomTest, CopiesInUseAreNeverDroppedAndANewCopyWithoutRoomIsNotKept) {
    configure("<memory_size>100K</memory_size><memory_free_extra>0</memory_free_extra>");
    ASSERT_TRUE(store_sized("served", 50000));
    CACHEMAP* served = lookup(url_of("served")); // a slow client reads it
    ASSERT_NE(served, nullptr);
    CACHEMAP* filling = create(url_of("filling"), sized(40000));
    ASSERT_NE(filling, nullptr);
    uint64_t in_use = cache->mem_bytes;
    // Neither the copy being read nor the one being filled makes room.
    EXPECT_EQ(create(url_of("late1"), sized(20000)), nullptr);
    EXPECT_EQ(create(url_of("late2"), sized(30000)), nullptr);
    EXPECT_TRUE(kept("served"));
    EXPECT_FALSE(kept("late1"));
    EXPECT_EQ(cache->mem_bytes, in_use);
    std::string log = logtest::read_file(log_path);
    EXPECT_EQ(count_in(log, "cache: memory cache full: copies being filled hold " +
                                std::to_string(in_use) + " of its 102400 bytes; answers are "
                                                         "relayed without a copy until room "
                                                         "returns"),
              1u)
        << log;
    // Once the read copy is let go, the next copy drops it and is kept; once
    // no copy was refused for a while, the line says how many were not.
    cache->cache_close(served, false);
    ASSERT_TRUE(store_sized("soon", 1000));
    EXPECT_FALSE(log_contains("has room again"));
    cachetest::now_value += MEMORY_ROOM_QUIET_SECONDS;
    ASSERT_TRUE(store_sized("next", 55000));
    EXPECT_FALSE(kept("served"));
    EXPECT_TRUE(logged("cache: memory cache has room again; 2 answers were relayed without a "
                       "copy meanwhile"));
    std::string body(40000, 'y');
    ASSERT_EQ(cache->add(filling, body.data(), 40000), 0);
    cache->cache_close(filling, true);
    EXPECT_TRUE(kept("filling"));
}

TEST_F(MemoryRoomTest, ACopyOfUnknownLengthStopsBeingKeptWhereItFindsNoRoom) {
    configure("<memory_size>300K</memory_size><memory_free_extra>0</memory_free_extra>");
    ASSERT_TRUE(store_sized("held", 100000));
    CACHEMAP* held = lookup(url_of("held"));
    ASSERT_NE(held, nullptr);
    CACHEMAP* growing = create(url_of("growing"), response());
    ASSERT_NE(growing, nullptr);
    std::string piece(16384, 'z');
    int added = 0;
    size_t stored = 0;
    while ((added = cache->add(growing, piece.data(), static_cast<unsigned>(piece.size()))) == 0) {
        stored += piece.size();
        ASSERT_LE(cache->mem_bytes, 300u * 1024);
        ASSERT_LT(stored, 300u * 1024);
    }
    EXPECT_EQ(added, -1);
    EXPECT_GE(stored, 65536u); // it grew as long as there was room
    EXPECT_LE(cache->mem_bytes, 300u * 1024);
    // Not found, and its writer's further bytes are not kept.
    EXPECT_EQ(lookup(url_of("growing")), nullptr);
    EXPECT_EQ(cache->add(growing, piece.data(), 10), -1);
    cache->cache_close(growing, true);
    EXPECT_FALSE(kept("growing"));
    EXPECT_TRUE(log_contains("cache: memory cache full"));
    cache->cache_close(held, false);
}

TEST_F(MemoryRoomTest, AMemoryCacheOfNoSizeKeepsNoCopyInMemory) {
    configure("<memory_size>0</memory_size><memory_free_extra>0</memory_free_extra>");
    EXPECT_EQ(create(url_of("a"), sized(10)), nullptr);
    EXPECT_EQ(create(url_of("b"), response()), nullptr);
    EXPECT_EQ(cache->mem_bytes, 0u);
}

// What the journal thread does when it wakes: says the return of room
// when that is due; the seconds until the next moment it is.
time_t journal_thread_wakes(CacheSection* cache) {
    cache->mutex_lock();
    time_t wait = cache->memory_room_wait();
    cache->unlock();
    return wait;
}

TEST_F(MemoryRoomTest, RoomIsSaidWhenTheCopiesHoldingItAreLetGo) {
    // A read copy of 60,000 bytes and one of 30,000 being filled hold the
    // room a copy of 50,000 asks for: letting the smaller go is not enough,
    // letting the larger go is, however it goes.
    enum Release { READER_LETS_GO, COPY_WITHDRAWN };
    struct Case {
        const char* name;
        Release release;
        bool smaller_first; // the copy being filled finishes first
        bool quiet_over;    // no copy was refused for the quiet period by then
    } cases[] = {
        {"reader lets go, quiet over", READER_LETS_GO, false, true},
        {"reader lets go, within the quiet period", READER_LETS_GO, false, false},
        {"smaller first, reader lets go, quiet over", READER_LETS_GO, true, true},
        {"smaller first, reader lets go, within the quiet period", READER_LETS_GO, true, false},
        {"copy withdrawn, quiet over", COPY_WITHDRAWN, false, true},
        {"copy withdrawn, within the quiet period", COPY_WITHDRAWN, true, false},
    };
    const std::string said = "cache: memory cache has room again; 1 answers were relayed "
                             "without a copy meanwhile";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        restart("<memory_size>100K</memory_size><memory_free_extra>0</memory_free_extra>");
        size_t before = count_in(logtest::read_file(log_path), said);
        auto said_now = [&] { return count_in(logtest::read_file(log_path), said) - before; };
        ASSERT_TRUE(store_sized("read", 60000));
        CACHEMAP* read = lookup(url_of("read"));
        ASSERT_NE(read, nullptr);
        CACHEMAP* filling = create(url_of("filling"), sized(30000));
        ASSERT_NE(filling, nullptr);
        EXPECT_EQ(create(url_of("refused"), sized(50000)), nullptr);
        const time_t refused_at = cachetest::now_value;
        if (c.quiet_over)
            cachetest::now_value += MEMORY_ROOM_QUIET_SECONDS;
        std::string body(30000, 'f');
        if (c.smaller_first) {
            ASSERT_EQ(cache->add(filling, body.data(), 30000), 0);
            cache->cache_close(filling, true);
            EXPECT_EQ(said_now(), 0u);
            EXPECT_EQ(cache->memory_room_due, 0);
        }
        if (c.release == READER_LETS_GO)
            cache->cache_close(read, false);
        else
            cache->invalidate(read); // nobody else holds it: freed
        if (!c.quiet_over) {
            // Back within the quiet period: the journal thread says it when
            // that ends, and not before.
            EXPECT_EQ(said_now(), 0u);
            EXPECT_EQ(cache->memory_room_due, refused_at + MEMORY_ROOM_QUIET_SECONDS);
            EXPECT_EQ(journal_thread_wakes(cache), MEMORY_ROOM_QUIET_SECONDS);
            cachetest::now_value += MEMORY_ROOM_QUIET_SECONDS;
            EXPECT_EQ(journal_thread_wakes(cache), -1);
        }
        EXPECT_EQ(said_now(), 1u);
        EXPECT_EQ(cache->memory_room_due, 0);
        // Once an episode: more room given back says nothing more.
        if (!c.smaller_first) {
            ASSERT_EQ(cache->add(filling, body.data(), 30000), 0);
            cache->cache_close(filling, true);
        }
        EXPECT_EQ(journal_thread_wakes(cache), -1);
        EXPECT_EQ(said_now(), 1u);
    }
}

TEST_F(MemoryRoomTest, RoomIsJudgedForTheLargestCopyRefused) {
    configure("<memory_size>100K</memory_size><memory_free_extra>0</memory_free_extra>");
    ASSERT_TRUE(store_sized("read", 60000));
    CACHEMAP* read = lookup(url_of("read"));
    ASSERT_NE(read, nullptr);
    CACHEMAP* filling = create(url_of("filling"), sized(30000));
    ASSERT_NE(filling, nullptr);
    EXPECT_EQ(create(url_of("refused"), sized(50000)), nullptr);
    // Room for that one returns within the quiet period...
    cache->cache_close(read, false);
    const time_t first_due = cachetest::now_value + MEMORY_ROOM_QUIET_SECONDS;
    EXPECT_EQ(cache->memory_room_due, first_due);
    // ...but a larger one is refused meanwhile: the room it asks for is
    // held by the copy being filled.
    cachetest::now_value += 2;
    EXPECT_EQ(create(url_of("larger"), sized(80000)), nullptr);
    cachetest::now_value = first_due;
    EXPECT_EQ(journal_thread_wakes(cache), -1);
    EXPECT_FALSE(log_contains("has room again"));
    // The copy being filled finishes: room enough for both, and the quiet
    // period since the last refusal is over.
    cachetest::now_value += 2;
    std::string body(30000, 'f');
    ASSERT_EQ(cache->add(filling, body.data(), 30000), 0);
    cache->cache_close(filling, true);
    EXPECT_TRUE(logged("cache: memory cache has room again; 2 answers were relayed without a "
                       "copy meanwhile"));
}

class DiskMemoryRoomTest : public StoreTest {};

TEST_F(DiskMemoryRoomTest, CopiesOnDiskAreMappedBeyondTheSizeAndLeaveMemoryWhenLetGo) {
    // Memory smaller than one copy: every copy still goes to its store, and
    // is in memory only while somebody holds it.
    configure_stores("", "<memory_size>10K</memory_size><memory_free_extra>0</memory_free_extra>");
    std::vector<std::string> names = {"a", "b", "c"};
    for (const std::string& name : names) {
        CACHEMAP* object = create(url_of(name), sized(20000));
        ASSERT_NE(object, nullptr) << name;
        std::string body(20000, name[0]);
        ASSERT_EQ(cache->add(object, body.data(), 20000), 0);
        EXPECT_GT(cache->mem_bytes, 10u * 1024); // its file's pages, while it is filled
        cache->cache_close(object, true);
        EXPECT_LE(cache->mem_bytes, 10u * 1024) << name;
    }
    for (const std::string& name : names) {
        CACHEMAP* hit = lookup(url_of(name));
        ASSERT_NE(hit, nullptr) << name;
        EXPECT_EQ(body_of(hit), std::string(20000, name[0]));
        cache->cache_close(hit, false);
        EXPECT_LE(cache->mem_bytes, 10u * 1024) << name;
    }
}

TEST_F(DiskMemoryRoomTest, CopiesOnDiskTakeNoneOfTheMemoryCachesRoom) {
    // Copies on disk held beyond the memory's size, and beside them a copy
    // kept in memory only (its key goes to no journal): it takes the room
    // the memory cache has, which the disk copies' pages are no part of.
    configure_stores("", "<memory_size>50K</memory_size><memory_free_extra>0</memory_free_extra>");
    std::vector<CACHEMAP*> held;
    for (const char* name : {"a", "b", "c"}) {
        CACHEMAP* object = create(url_of(name), sized(20000));
        ASSERT_NE(object, nullptr) << name;
        std::string body(20000, name[0]);
        ASSERT_EQ(cache->add(object, body.data(), 20000), 0);
        cache->cache_close(object, true);
        held.push_back(lookup(url_of(name)));
        ASSERT_NE(held.back(), nullptr) << name;
    }
    EXPECT_GT(cache->mem_bytes, 50u * 1024);
    EXPECT_EQ(cache->memory_cache_bytes, 0u);
    const std::string in_memory = url_of("kept\tin-memory-only");
    CACHEMAP* object = create(in_memory, sized(40000));
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(object->store, nullptr);
    std::string body(40000, 'm');
    ASSERT_EQ(cache->add(object, body.data(), 40000), 0);
    cache->cache_close(object, true);
    EXPECT_TRUE(cache->exists(in_memory.c_str()));
    EXPECT_GT(cache->memory_cache_bytes, 40000u);
    EXPECT_LE(cache->memory_cache_bytes, 50u * 1024);
    EXPECT_EQ(cache->memory_cache_objects, 1);
    EXPECT_FALSE(log_contains("memory cache full"));
    for (CACHEMAP* copy : held)
        cache->cache_close(copy, false);
    EXPECT_LE(cache->mem_bytes, 50u * 1024);
}

TEST_F(DiskMemoryRoomTest, AMemoryCacheOfNoSizeNeverSaysItHasRoomAgain) {
    configure_stores("", "<memory_size>0</memory_size><memory_free_extra>0</memory_free_extra>");
    EXPECT_EQ(create(url_of("in\tmemory"), sized(100)), nullptr);
    EXPECT_TRUE(log_contains("cache: memory cache full"));
    cachetest::now_value += MEMORY_ROOM_QUIET_SECONDS;
    // Copies on disk come and go; the memory cache still has no room.
    CACHEMAP* object = create(url_of("on-disk"), sized(100));
    ASSERT_NE(object, nullptr);
    std::string body(100, 'd');
    ASSERT_EQ(cache->add(object, body.data(), 100), 0);
    cache->cache_close(object, true);
    CACHEMAP* hit = lookup(url_of("on-disk"));
    ASSERT_NE(hit, nullptr);
    cache->cache_close(hit, false);
    EXPECT_EQ(journal_thread_wakes(cache), -1);
    EXPECT_FALSE(log_contains("has room again"));
}
