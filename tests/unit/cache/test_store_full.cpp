// A store whose disk is full: said once, then nothing is tried there at
// every turn; room is looked for at a bounded pace, and once it is found
// the store is written again, says how many copies it did not keep, and its
// journal is rewritten so that the next start trusts nothing it missed.
// The disk is a small tmpfs of the test's own (the test is skipped where
// none can be mounted), or a journal that is /dev/full.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <map>
#include <string>

#include "cache/cache.h"
#include "cache/store.h"
#include "http/header.h"
#include "support/cache_test_support.h"

using cachetest::response;
using cachetest::store_entry;
using cachetest::StoreTest;

namespace {

const std::string URL = "http://origin.test:80/";

std::string body_bytes(size_t n, int seed) {
    std::string text(n, '\0');
    for (size_t i = 0; i < n; i++)
        text[i] = static_cast<char>((i * 131 + static_cast<size_t>(seed) * 7 + i / 253) % 256);
    return text;
}

std::string sized(size_t length) {
    return response("Content-Length: " + std::to_string(length) + "\r\n");
}

class StoreFullTest : public StoreTest {
protected:
    // Lines of the error log holding the text.
    int log_count(const std::string& text) {
        int count = 0;
        for (const std::string& line : logtest::file_lines(log_path))
            count += line.find(text) != std::string::npos;
        return count;
    }
    std::string refused_line() { return "cache: disk store " + store_dir + " cannot be written"; }
    std::string resumed_line(unsigned copies) {
        return "cache: disk store " + store_dir + " can be written again, " +
               std::to_string(copies) + " copies not kept there meanwhile";
    }
    // A lookup of nothing: the tail every lookup ends with, where a store
    // that cannot be written looks for room.
    void any_lookup() { EXPECT_EQ(lookup(URL + "nothing"), nullptr); }
    // A finished copy of the URL, its store or NULL.
    Store* stored_in(const std::string& url, const std::string& body) {
        EXPECT_TRUE(store(url, response(), body)) << url;
        CACHEMAP* object = lookup(url);
        if (object == nullptr)
            return nullptr;
        EXPECT_EQ(body_of(object), body) << url;
        Store* where = object->store;
        cache->cache_close(object, false);
        return where;
    }
    // The flags of the last journal line of each key.
    std::map<std::string, unsigned> journal_states() {
        std::map<std::string, unsigned> states;
        for (const std::string& line : logtest::split_lines(journal())) {
            size_t tab = line.find('\t');
            if (tab == std::string::npos || tab == 0)
                continue;
            size_t end = line.find('\t', tab + 1);
            states[line.substr(tab + 1, end - tab - 1)] = static_cast<unsigned>(atoi(line.c_str()));
        }
        return states;
    }
    bool journal_names_finished(const std::string& url) {
        auto states = journal_states();
        auto found = states.find(url);
        return found != states.end() &&
               (found->second & (CACHE_WRITING | CACHE_INVALID | CACHE_DISK)) == CACHE_DISK;
    }
    // The store's journal becomes /dev/full: every line appended is refused
    // as on a full disk (the old journal is kept beside it).
    void journal_on_a_full_device() {
        cache->mutex_lock();
        cache->journal_close(first_store());
        cache->unlock();
        ASSERT_EQ(rename((store_dir + "/journal").c_str(), (store_dir + "/journal.saved").c_str()),
                  0);
        ASSERT_EQ(symlink("/dev/full", (store_dir + "/journal").c_str()), 0);
    }
    // A cleaning now, so that none runs within the next interval.
    void cleaned_just_now() {
        cache->mutex_lock();
        cache->clean();
        cache->unlock();
    }
};

// A 1 MiB file system mounted for the test, its store in it.
class SmallDiskTest : public StoreFullTest {
protected:
    std::string disk;
    bool mounted = false;

    void SetUp() override {
        StoreFullTest::SetUp();
        disk = dir + "/disk";
        ASSERT_EQ(mkdir(disk.c_str(), 0755), 0);
        if (mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=1m") == -1)
            GTEST_SKIP() << "cannot mount a tmpfs here: " << strerror(errno);
        mounted = true;
        store_dir = disk + "/store";
        configure_stores(store_entry(store_dir));
    }
    void TearDown() override {
        if (mounted)
            umount2(disk.c_str(), MNT_DETACH);
        StoreFullTest::TearDown();
    }
    // Fills the disk: a file of all the room left.
    std::string fill() {
        std::string filler = disk + "/filler";
        FILE* file = fopen(filler.c_str(), "wb");
        EXPECT_NE(file, nullptr);
        if (file == nullptr)
            return filler;
        std::string block(65536, 'f');
        while (fwrite(block.data(), 1, block.size(), file) == block.size()) {
        }
        fclose(file);
        int fd = open(filler.c_str(), O_WRONLY | O_APPEND);
        while (fd != -1 && write(fd, "f", 1) == 1) {
        }
        if (fd != -1)
            close(fd);
        return filler;
    }
};

TEST_F(SmallDiskTest, AFullDiskIsSaidOnceAndTriedAgainOnlyWhenRoomIsFound) {
    std::string before = body_bytes(5000, 1);
    ASSERT_EQ(stored_in(URL + "before", before), first_store());
    // A copy of announced length has its blocks; one of unknown length gets
    // them a step at a time.
    std::string whole = body_bytes(50000, 2);
    CACHEMAP* announced = create(URL + "announced", sized(whole.size()));
    ASSERT_NE(announced, nullptr);
    ASSERT_EQ(cache->add(announced, whole.data(), 10000), 0);
    CACHEMAP* stepping = create(URL + "stepping");
    ASSERT_NE(stepping, nullptr);
    ASSERT_EQ(cache->add(stepping, whole.data(), 10000), 0);
    ASSERT_EQ(announced->store, first_store());
    ASSERT_EQ(stepping->store, first_store());

    std::string filler = fill();
    // The disk refuses the copy that needs room as it starts (its answer
    // goes on without a copy): the store cannot be written, said once with
    // its directory and the system's error.
    EXPECT_EQ(create(URL + "refused", sized(100000)), nullptr);
    EXPECT_EQ(log_count(refused_line()), 1);
    EXPECT_EQ(log_count("No space left on device"), 1);
    EXPECT_FALSE(first_store()->writable());

    // The copy of unknown length needs another step: it fails without the
    // disk being asked again. The one whose blocks it has is finished.
    EXPECT_EQ(cache->add(stepping, whole.data(), 60000), -1);
    cache->invalidate(stepping);
    ASSERT_EQ(cache->add(announced, whole.data() + 10000, 40000), 0);
    cache->cache_close(announced, true);
    // New copies are kept in memory only, whole, and say nothing.
    EXPECT_EQ(stored_in(URL + "memory/1", "kept in memory"), nullptr);

    // Within the pace nothing is looked for; then the disk is still full,
    // and nothing more is said.
    cachetest::now_value += STORE_ROOM_PROBE_GAP - 1;
    any_lookup();
    cachetest::now_value += 1;
    any_lookup();
    EXPECT_FALSE(first_store()->writable());
    EXPECT_EQ(stored_in(URL + "memory/2", "kept in memory too"), nullptr);
    EXPECT_EQ(log_count(refused_line()), 1);
    EXPECT_EQ(log_count("No space left on device"), 1);
    EXPECT_EQ(log_count("failed to write to"), 0);
    EXPECT_LE(log_count("posix_fallocate"), 1);
    // The first refusal had the store cleaned (every copy nobody held):
    // the journal does not hear of it while the disk is full.
    EXPECT_EQ(cache->exists((URL + "before").c_str()), 0);
    EXPECT_TRUE(journal_names_finished(URL + "before"));

    // Room returns: found at the next turn of the pace, said once with the
    // copies the store did not keep (the refused one, the stepping one and
    // the two in memory), and the journal says what it missed.
    ASSERT_EQ(unlink(filler.c_str()), 0);
    unlink_all();
    any_lookup();
    EXPECT_FALSE(first_store()->writable());
    cachetest::now_value += STORE_ROOM_PROBE_GAP;
    any_lookup();
    EXPECT_TRUE(first_store()->writable());
    EXPECT_EQ(log_count(resumed_line(4)), 1) << logtest::read_file(log_path);
    EXPECT_FALSE(journal_names_finished(URL + "before"));
    EXPECT_TRUE(journal_names_finished(URL + "announced"));
    EXPECT_FALSE(logtest::exists(store_dir + "/" + STORE_ROOM_PROBE_FILE));
    std::string after = body_bytes(20000, 3);
    EXPECT_EQ(stored_in(URL + "after", after), first_store());

    // The next start finds what is on disk, whole, and nothing else.
    restart_stores();
    const std::map<std::string, std::string> on_disk = {{"announced", whole}, {"after", after}};
    for (const auto& [path, body] : on_disk) {
        CACHEMAP* object = lookup(URL + path);
        ASSERT_NE(object, nullptr) << path;
        EXPECT_EQ(body_of(object), body) << path;
        cache->cache_close(object, false);
    }
    for (const char* gone : {"before", "refused", "stepping", "memory/1"})
        EXPECT_EQ(cache->exists((URL + gone).c_str()), 0) << gone;
}

TEST_F(StoreFullTest, AJournalThatIsRefusedIsRewrittenWholeOnceRoomIsFound) {
    ASSERT_EQ(stored_in(URL + "kept", "kept body"), first_store());
    ASSERT_EQ(stored_in(URL + "deleted", "deleted body"), first_store());
    cleaned_just_now();
    journal_on_a_full_device();

    // A hit appends its line: refused, said once.
    CACHEMAP* kept = lookup(URL + "kept");
    ASSERT_NE(kept, nullptr);
    cache->cache_close(kept, false);
    EXPECT_EQ(log_count(refused_line()), 1);
    EXPECT_TRUE(log_contains("[system: write:28:No space left on device], in journal_add, " +
                             refused_line()));
    // A deletion the journal cannot hear of yet; a copy kept in memory.
    CACHEMAP* deleted = lookup(URL + "deleted");
    ASSERT_NE(deleted, nullptr);
    cache->invalidate(deleted);
    EXPECT_EQ(stored_in(URL + "memory", "in memory"), nullptr);

    // The disk of the store has room; the journal says so no sooner than
    // the pace allows.
    cachetest::now_value += STORE_ROOM_PROBE_GAP - 1;
    EXPECT_EQ(stored_in(URL + "memory/2", "in memory too"), nullptr);
    cachetest::now_value += 1;
    any_lookup();
    EXPECT_EQ(log_count(resumed_line(2)), 1);
    EXPECT_EQ(log_count("No space left on device"), 1);
    // Rewritten whole in place of the refused one: the deletion is there.
    struct stat status;
    ASSERT_EQ(lstat((store_dir + "/journal").c_str(), &status), 0);
    ASSERT_TRUE(S_ISREG(status.st_mode));
    EXPECT_TRUE(journal_names_finished(URL + "kept"));
    EXPECT_FALSE(journal_names_finished(URL + "deleted"));
    EXPECT_EQ(stored_in(URL + "after", "after body"), first_store());

    unlink_all();
    restart_stores();
    EXPECT_EQ(cache->exists((URL + "kept").c_str()), 1);
    EXPECT_EQ(cache->exists((URL + "after").c_str()), 1);
    EXPECT_EQ(cache->exists((URL + "deleted").c_str()), 0);
}

TEST_F(StoreFullTest, AReloadWhileTheJournalIsBehindTakesNoDeletedCopyBack) {
    for (const char* path : {"kept", "queued", "unlinked"})
        ASSERT_EQ(stored_in(URL + path, std::string(path) + " body"), first_store());
    journal_on_a_full_device();
    CACHEMAP* kept = lookup(URL + "kept");
    ASSERT_NE(kept, nullptr);
    cache->cache_close(kept, false);
    ASSERT_FALSE(first_store()->writable());
    // Two deletions the journal misses: one file already deleted, one
    // still waiting for the unlink thread.
    for (const char* path : {"unlinked", "queued"}) {
        CACHEMAP* object = lookup(URL + path);
        ASSERT_NE(object, nullptr);
        cache->invalidate(object);
        if (std::string(path) == "unlinked")
            unlink_all();
    }
    // The journal that missed them is back in place, and the section is
    // edited (its stores rebuilt, their journals read back).
    ASSERT_EQ(unlink((store_dir + "/journal").c_str()), 0);
    ASSERT_EQ(rename((store_dir + "/journal.saved").c_str(), (store_dir + "/journal").c_str()), 0);
    ASSERT_TRUE(journal_names_finished(URL + "queued"));
    ASSERT_TRUE(journal_names_finished(URL + "unlinked"));
    configure_stores(store_xml);
    EXPECT_EQ(cache->exists((URL + "kept").c_str()), 1);
    EXPECT_EQ(cache->exists((URL + "queued").c_str()), 0);
    EXPECT_EQ(cache->exists((URL + "unlinked").c_str()), 0);
    EXPECT_EQ(first_store()->entries, 1);
    EXPECT_FALSE(journal_names_finished(URL + "queued"));
    EXPECT_FALSE(journal_names_finished(URL + "unlinked"));
    unlink_all();
    EXPECT_FALSE(logtest::exists(file_of(URL + "queued")));
    CACHEMAP* object = lookup(URL + "kept");
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(body_of(object), "kept body");
    cache->cache_close(object, false);
}

TEST_F(StoreFullTest, ACopyForAFullStoreGoesToAStoreThatCanBeWritten) {
    std::string second = dir + "/second";
    configure_stores(store_entry(store_dir) + store_entry(second));
    Store* first = cache->stores.front();
    Store* other = cache->stores.back();
    // By the least bytes, the first store is the choice.
    ASSERT_EQ(stored_in(URL + "small", "s"), first);
    ASSERT_EQ(stored_in(URL + "large", std::string(10000, 'l')), other);
    ASSERT_EQ(stored_in(URL + "next", "n"), first);
    cleaned_just_now();
    journal_on_a_full_device();
    CACHEMAP* small = lookup(URL + "small");
    ASSERT_NE(small, nullptr);
    cache->cache_close(small, false);
    ASSERT_FALSE(first->writable());
    EXPECT_EQ(stored_in(URL + "moved", "m"), other);
    EXPECT_TRUE(logtest::exists(file_of(URL + "moved", other)));
    cachetest::now_value += STORE_ROOM_PROBE_GAP;
    any_lookup();
    EXPECT_EQ(log_count(resumed_line(1)), 1);
    EXPECT_EQ(stored_in(URL + "back", "b"), first);
}

// A 304 for a copy whose file cannot be written anew (its disk is full)
// leaves the copy as it stands: one the 304 does not narrow is confirmed,
// one it narrows is dropped, and nothing is written or said.
TEST_F(StoreFullTest, A304KeepsTheHeaderOfACopyWhoseFileCannotBeWrittenAnew) {
    struct Case {
        const char* name;
        std::string answer;
        bool kept;
    } cases[] = {
        {"a new Date", "Date: " + cachetest::http_date(cachetest::now_value + 5) + "\r\n", true},
        {"a shorter life", "Cache-Control: max-age=6\r\n", false},
    };
    std::string header = response("Cache-Control: max-age=600\r\n");
    for (const Case& c : cases)
        ASSERT_TRUE(store(URL + c.name, header, "body"));
    journal_on_a_full_device();
    CACHEMAP* touched = lookup(URL + cases[0].name);
    ASSERT_NE(touched, nullptr);
    cache->cache_close(touched, false);
    ASSERT_FALSE(first_store()->writable());
    std::string log_before = logtest::read_file(log_path);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string url = URL + c.name;
        CACHEMAP* object = lookup(url);
        ASSERT_NE(object, nullptr);
        HEADER* answer = http_header_parse_response(
            ("HTTP/1.1 304 Not Modified\r\n" + c.answer + "\r\n").c_str());
        ASSERT_NE(answer, nullptr);
        EXPECT_EQ(cache->revalidated(object, answer), c.kept);
        http_header_free(answer);
        char* text = cache->cachemap_headers(object);
        EXPECT_EQ(std::string(text != nullptr ? text : ""), header);
        free(text);
        cache->cache_close(object, false);
        EXPECT_FALSE(logtest::exists(file_of(url) + STORE_REWRITE_SUFFIX));
        EXPECT_EQ(logtest::read_file(file_of(url)), header + "body");
        CACHEMAP* found = lookup(url);
        EXPECT_EQ(found != nullptr, c.kept);
        if (found != nullptr)
            cache->cache_close(found, false);
    }
    EXPECT_EQ(logtest::read_file(log_path).substr(log_before.size()).find("error:"),
              std::string::npos);
}

} // namespace
