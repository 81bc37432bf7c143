// Cleaning of the memory cache: within its size and object count, oldest
// access first, never touching what somebody holds, at most once per clean
// interval.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cache/cache.h"
#include "core/log.h"
#include "support/cache_test_support.h"

using cachetest::CacheTest;
using cachetest::now_value;
using cachetest::response;
using cachetest::store_entry;
using cachetest::StoreTest;

namespace {

std::string url_of(int n) { return "http://origin.test:80/object" + std::to_string(n); }

class CacheCleanTest : public CacheTest {
protected:
    // Stores objects first..first+count-1 of `body` bytes, one second apart.
    void fill(int first, int count, size_t body) {
        for (int i = first; i < first + count; i++) {
            ASSERT_TRUE(store(url_of(i), response(), std::string(body, 'x'))) << i;
            now_value += 1;
        }
    }
    int kept(int count) {
        int n = 0;
        for (int i = 0; i < count; i++)
            n += cache->exists(url_of(i).c_str());
        return n;
    }
};

TEST_F(CacheCleanTest, MemoryAtItsSizeLosesTheOldestUnheldObjectsAtOnce) {
    // 100 KiB of memory, 20 KiB freed extra, objects of about 10 KiB whose
    // length is announced. Memory never passes its size: the object that
    // finds no room makes it, down to the size less the free extra, before
    // any cleaning.
    configure("<memory_size>100K</memory_size><memory_free_extra>20K</memory_free_extra>");
    const std::string sized = response("Content-Length: 10000\r\n");
    for (int i = 0; i < 10; i++) {
        ASSERT_TRUE(store(url_of(i), sized, std::string(10000, 'x'))) << i;
        now_value += 1;
    }
    EXPECT_EQ(kept(10), 10);
    CACHEMAP* held = lookup(url_of(0)); // the oldest, but held
    ASSERT_NE(held, nullptr);
    ASSERT_TRUE(store(url_of(10), sized, std::string(10000, 'x')));
    EXPECT_FALSE(logged("cleaning triggered"));
    EXPECT_LE(cache->mem_bytes, 80u * 1024);
    EXPECT_EQ(cache->exists(url_of(0).c_str()), 1);
    EXPECT_EQ(cache->exists(url_of(1).c_str()), 0);
    EXPECT_EQ(cache->exists(url_of(2).c_str()), 0);
    EXPECT_EQ(cache->exists(url_of(10).c_str()), 1);
    EXPECT_EQ(cache->exists(url_of(9).c_str()), 1);
    EXPECT_EQ(cache->clean_state, CLEAN_STATE_DONE);
    cache->cache_close(held, false);
}

TEST_F(CacheCleanTest, ObjectCountIsKeptDown) {
    // Memory enough for all: the count alone triggers. The cleaning that
    // starts with max_mementries mapped objects leaves 500.
    fill(0, max_mementries - 1, 10);
    EXPECT_EQ(cache->mem_objects, max_mementries - 1);
    EXPECT_FALSE(logged("cleaning triggered"));
    fill(max_mementries - 1, 1, 10); // the 2000th: its first bytes trigger the cleaning
    EXPECT_TRUE(logged("cleaning triggered"));
    EXPECT_EQ(cache->mem_objects, 500);
    // The oldest went; the newest (and the one being written) stayed.
    EXPECT_EQ(cache->exists(url_of(0).c_str()), 0);
    EXPECT_EQ(cache->exists(url_of(1400).c_str()), 0);
    EXPECT_EQ(cache->exists(url_of(1600).c_str()), 1);
    EXPECT_EQ(cache->exists(url_of(max_mementries - 1).c_str()), 1);
}

TEST_F(CacheCleanTest, AFreeExtraAboveTheMemorySizeEmptiesMemory) {
    // The target is below zero: an object that needs room has everything
    // nobody holds go.
    configure("<memory_size>100K</memory_size><memory_free_extra>200K</memory_free_extra>");
    const std::string sized = response("Content-Length: 30000\r\n");
    ASSERT_TRUE(store(url_of(0), sized, std::string(30000, 'x')));
    ASSERT_TRUE(store(url_of(1), sized, std::string(30000, 'x')));
    EXPECT_EQ(kept(2), 2); // room enough: nothing went yet
    ASSERT_TRUE(store(url_of(2), response("Content-Length: 50000\r\n"), std::string(50000, 'y')));
    EXPECT_EQ(cache->mem_objects, 1);
    EXPECT_EQ(kept(3), 1);
    EXPECT_EQ(cache->exists(url_of(2).c_str()), 1);
}

TEST_F(CacheCleanTest, ForcedCleaningFlushesWhatNobodyHolds) {
    fill(0, 3, 1000);
    CACHEMAP* held = lookup(url_of(1));
    ASSERT_NE(held, nullptr);
    loglevel |= LOG_DEBUG; // its lines are debugging lines
    cache->force_clean();
    EXPECT_TRUE(logged("cache: flushing 104729 objects from the memory"));
    EXPECT_TRUE(logged("cache: flushed " + url_of(0) + " from memory"));
    EXPECT_FALSE(logged("cache: flushed " + url_of(1) + " from memory"));
    EXPECT_EQ(kept(3), 1);
    EXPECT_EQ(cache->exists(url_of(1).c_str()), 1);
    EXPECT_EQ(cache->mem_objects, 1);
    cache->cache_close(held, false);
}

TEST_F(CacheCleanTest, EarlyRequestsWarnOnceThenStaySilent) {
    // Copies in memory only, held, over a memory size made smaller by a
    // reload: a copy growing within the interval after a cleaning that
    // ended within its target warns once, naming the memory cache's own
    // figures, then what asks again stays silent; the next cleaning frees
    // what nobody holds and says the memory cache is too small.
    configure("<memory_size>200K</memory_size><memory_free_extra>0</memory_free_extra>"
              "<clean_interval>100</clean_interval>");
    CACHEMAP* growing = create(url_of(4)); // of unknown length: room for a first step
    ASSERT_NE(growing, nullptr);
    const std::string sized = response("Content-Length: 30000\r\n");
    std::vector<CACHEMAP*> held;
    for (int i = 0; i < 3; i++) {
        ASSERT_TRUE(store(url_of(i), sized, std::string(30000, 'x'))) << i;
        held.push_back(lookup(url_of(i)));
        ASSERT_NE(held.back(), nullptr) << i;
    }
    // Nobody holds this one.
    ASSERT_TRUE(store(url_of(3), response("Content-Length: 1000\r\n"), std::string(1000, 's')));
    cache->mutex_lock();
    cache->clean();
    cache->unlock();
    EXPECT_EQ(cache->clean_state, CLEAN_STATE_DONE);
    const uint64_t bytes = cache->memory_cache_bytes;
    EXPECT_TRUE(logged("after cleaning: memory: 5 entries, bytes " + std::to_string(bytes) +
                       ", used: " + std::to_string(bytes * 100 / (200 * 1024)) + "%"));

    configure("<memory_size>100K</memory_size><memory_free_extra>0</memory_free_extra>"
              "<clean_interval>100</clean_interval>");
    now_value += 10;
    std::string more(CACHE_MAP_STEP, 'g');
    EXPECT_EQ(cache->add(growing, more.data(), static_cast<unsigned>(more.size())), -1);
    EXPECT_EQ(cache->clean_state, CLEAN_STATE_DEFERRED);
    EXPECT_TRUE(logged("cache: memory: [objects:bytes max_size:free_extra - 5:" +
                       std::to_string(bytes) + " 102400:0] can not clean for next 90 seconds"));
    std::string log_before = logtest::read_file(log_path);
    CACHEMAP* silent = lookup(url_of(1));
    ASSERT_NE(silent, nullptr);
    cache->cache_close(silent, false);
    EXPECT_EQ(logtest::read_file(log_path), log_before);
    // After the interval: a cleaning, which frees what nobody holds.
    now_value += 90;
    CACHEMAP* late = lookup(url_of(2));
    ASSERT_NE(late, nullptr);
    cache->cache_close(late, false);
    EXPECT_EQ(cache->exists(url_of(3).c_str()), 0);
    EXPECT_TRUE(logged("cache: memory cache: underdimensioned, please consider increasing memory "
                       "cache size"));
    EXPECT_EQ(cache->clean_state, CLEAN_STATE_UNDERSIZED);
    cache->cache_close(growing, true);
    for (CACHEMAP* object : held)
        cache->cache_close(object, false);
}

class StoreCleanTest : public StoreTest {
protected:
    void fill(int first, int count, size_t body) {
        for (int i = first; i < first + count; i++) {
            ASSERT_TRUE(store(url_of(i), response(), std::string(body, 'x'))) << i;
            now_value += 1;
        }
    }
    // Bytes and number of the object files in the store, as du counts them.
    std::pair<uint64_t, int> files_on_disk() {
        uint64_t bytes = 0;
        int files = 0;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(store_dir)) {
            if (!entry.is_regular_file() || entry.path().parent_path() == store_dir)
                continue; // the journal
            bytes += entry.file_size();
            files++;
        }
        return {bytes, files};
    }
};

TEST_F(StoreCleanTest, CopiesOnDiskHeldBeyondTheMemorySizeAreNoneOfTheMemoryCache) {
    // Copies on disk are mapped whatever memory holds: with every one of
    // them held, all that is mapped passes the memory's size, but the
    // memory cache holds nothing, asks for no cleaning and is reported and
    // judged empty.
    configure_stores("", "<memory_size>30K</memory_size><memory_free_extra>0</memory_free_extra>"
                         "<clean_interval>100</clean_interval>");
    fill(0, 5, 10000);
    EXPECT_LE(cache->mem_bytes, 30u * 1024); // copies nobody holds left memory
    std::vector<CACHEMAP*> held;
    for (int i = 0; i < 4; i++)
        if (CACHEMAP* object = lookup(url_of(i)))
            held.push_back(object);
    ASSERT_EQ(held.size(), 4u);
    EXPECT_GT(cache->mem_bytes, 30u * 1024);
    EXPECT_EQ(cache->memory_cache_bytes, 0u);
    EXPECT_EQ(cache->memory_cache_objects, 0);
    CACHEMAP* big = create(url_of(100));
    ASSERT_NE(big, nullptr);
    std::string body(40000, 'y');
    ASSERT_EQ(cache->add(big, body.data(), static_cast<unsigned>(body.size())), 0);
    now_value += 100;
    ASSERT_EQ(cache->add(big, "z", 1), 0);
    EXPECT_FALSE(logged("cleaning triggered"));
    EXPECT_FALSE(log_contains("can not clean"));
    // A cleaning the store asks for reports memory by its own copies.
    cache->mutex_lock();
    cache->clean();
    cache->unlock();
    EXPECT_TRUE(logged("before cleaning: memory: 0 entries, bytes 0, used: 0%"));
    EXPECT_TRUE(logged("after cleaning: memory: 0 entries, bytes 0, used: 0%"));
    EXPECT_FALSE(log_contains("underdimensioned"));
    EXPECT_EQ(cache->clean_state, CLEAN_STATE_DONE);
    cache->invalidate(big);
    for (CACHEMAP* object : held)
        cache->cache_close(object, false);
    EXPECT_LE(cache->mem_bytes, 30u * 1024);
}

TEST_F(StoreCleanTest, TemporaryObjectsGoAfterSixtySeconds) {
    configure_stores(store_entry(store_dir, "50K"));
    CACHEMAP* temporary =
        create(url_of(50), response(), CACHE_WRITING | CACHE_DISCARD | CACHE_FORCE);
    ASSERT_NE(temporary, nullptr);
    cache->cache_close(temporary, true);
    now_value += 61;
    fill(0, 6, 10000); // passes the store's 50 KiB: a cleaning
    EXPECT_TRUE(logged("cleaning triggered"));
    EXPECT_EQ(cache->exists(url_of(50).c_str()), 0);
}

TEST_F(StoreCleanTest, AStoreOverItsLimitComesBackBelowItOldestFirst) {
    configure_stores(store_entry(store_dir, "100K", "20K"));
    fill(0, 10, 10000);
    EXPECT_FALSE(logged("cleaning triggered"));
    CACHEMAP* held = lookup(url_of(0)); // the oldest, but held
    ASSERT_NE(held, nullptr);
    fill(10, 1, 10000); // 110 KB: over the limit
    EXPECT_TRUE(logged("cleaning triggered"));
    Store* store = first_store();
    EXPECT_EQ(store->clean_target, 100u * 1024 - 20u * 1024);
    EXPECT_LE(store->bytes, store->clean_target);
    EXPECT_FALSE(store->diskfull);
    EXPECT_EQ(cache->exists(url_of(0).c_str()), 1);
    EXPECT_EQ(cache->exists(url_of(1).c_str()), 0);
    EXPECT_EQ(cache->exists(url_of(10).c_str()), 1);
    EXPECT_EQ(cache->exists(url_of(9).c_str()), 1);
    cache->cache_close(held, false);
    // Once the unlink thread is through, the disk holds what the store
    // counts.
    unlink_all();
    std::pair<uint64_t, int> disk = files_on_disk();
    EXPECT_EQ(disk.first, store->bytes);
    EXPECT_EQ(disk.second, store->entries);
    EXPECT_TRUE(log_contains("after cleaning: disk store: " + store_dir + ", entries: " +
                             std::to_string(store->entries) + " entries, bytes: " +
                             std::to_string(store->bytes)));

    // Over the limit again within the interval: one warning, then silence.
    fill(11, 3, 10000);
    EXPECT_TRUE(log_contains("cache: disk store " + store_dir +
                             " is underdimensioned, please consider increasing it"));
    std::string log_before = logtest::read_file(log_path);
    fill(14, 1, 10000);
    EXPECT_EQ(logtest::read_file(log_path), log_before);
}

TEST_F(StoreCleanTest, StoreTargetsNeverWrapAndAFullDiskGetsRoom) {
    struct Case {
        const char* name;
        uint64_t bytes;
        const char* limit;
        const char* extra;
        bool full;
        bool refused; // the disk refused a write
        uint64_t target;
    } cases[] = {
        {"over its limit", 150000000, "100000000", "20000000", false, false, 80000000},
        {"over, small free extra", 150000000, "100000000", "5000000", false, false, 95000000},
        {"marked full below its limit", 50000000, "100000000", "5000000", true, false, 45000000},
        {"free extra above the usage", 3000000, "2000000", "5000000", false, false, 0},
        {"within its limit", 50000000, "100000000", "5000000", false, false, 100000000},
        // A full disk comes down below the usage by the larger of the free
        // extra, a tenth of the usage and 10,000,000 bytes.
        {"disk full, no free extra", 50000000, "100000000", "0", true, true, 40000000},
        {"disk full, a tenth is more", 500000000, "1000000000", "0", true, true, 450000000},
        {"disk full, free extra is more", 50000000, "100000000", "20000000", true, true, 30000000},
        {"disk full, small store", 3000000, "100000000", "0", true, true, 0},
        {"disk full and over its limit", 150000000, "100000000", "0", true, true, 85000000},
    };
    for (const Case& c : cases) {
        configure_stores(store_entry(store_dir, c.limit, c.extra));
        Store* store = first_store();
        store->bytes = c.bytes;
        store->diskfull = c.full;
        store->disk_refused = c.refused;
        cache->stores_clean_begin();
        EXPECT_EQ(store->clean_target, c.target) << c.name;
    }
}

TEST_F(StoreCleanTest, AFullDiskWithoutFreeExtraIsCleanedAndStaysFullUntilBytesGoDown) {
    configure_stores(store_entry(store_dir, "100M", "0"));
    fill(0, 5, 10000);
    Store* store = first_store();
    uint64_t stored = store->bytes;
    std::vector<CACHEMAP*> held;
    for (int i = 0; i < 5; i++)
        held.push_back(lookup(url_of(i)));
    // The disk refuses a write while every object is held: nothing can go,
    // and the store stays marked full for the next cleaning.
    cache->mutex_lock();
    store->diskfull = store->disk_refused = true;
    cache->clean();
    cache->unlock();
    EXPECT_TRUE(logged("cache: no new objects to clean"));
    EXPECT_TRUE(store->diskfull);
    EXPECT_TRUE(store->disk_refused);
    EXPECT_EQ(store->bytes, stored);
    for (CACHEMAP* object : held)
        cache->cache_close(object, false);

    // Once they are let go, the next cleaning empties the small store.
    now_value += 30;
    cache->mutex_lock();
    cache->clean();
    cache->unlock();
    EXPECT_TRUE(logged("cleaning freed: disk store: " + store_dir + ", entries: 5, bytes: " +
                       std::to_string(stored)));
    EXPECT_EQ(store->bytes, 0u);
    EXPECT_FALSE(store->diskfull);
    EXPECT_FALSE(store->disk_refused);
}

} // namespace
