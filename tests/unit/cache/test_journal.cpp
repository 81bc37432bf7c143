// The journal of a store: its lines, reading them back, rewriting it (its
// threshold, its failures, the deletions it keeps), the unlink queue and
// the shutdown step.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "cache/cache.h"
#include "cache/journal.h"
#include "cache/store.h"
#include "support/cache_test_support.h"

using cachetest::refresh_rule;
using cachetest::response;
using cachetest::store_entry;
using cachetest::StoreTest;

namespace {

const std::string URL = "http://origin.test:80/object";

TEST(JournalLineTest, LinesAreTakenWhole) {
    struct Case {
        const char* text;
        bool taken;
        const char* key;
        uint64_t size;
        bool freshness;
        const char* md5;
        bool age = false;
    } cases[] = {
        {"384\thttp://a:80/\t120\t1700000000\t1700000001\t1\t2\t3\t4\tabc\n", true, "http://a:80/",
         120, true, "abc"},
        {"384\thttp://a:80/\t120\t1700000000\t1700000001\t1\t2\t3\t4\r\n", true, "http://a:80/", 120,
         true, nullptr},
        {"384\thttp://a:80/\t120\t1700000000\t1700000001\t1\t2\t3", true, "http://a:80/", 120, false,
         nullptr},
        {"384\t\thttp://a:80/\t\t120\t1700000000\t1700000001", true, "http://a:80/", 120, false,
         nullptr},
        {"384\thttp://a:80/\t120\t1700000000", false, nullptr, 0, false, nullptr},
        {"384\thttp://a:80/\t12x\t1700000000\t1700000001", false, nullptr, 0, false, nullptr},
        {"384\thttp://a:80/\t-1\t1700000000\t1700000001", false, nullptr, 0, false, nullptr},
        {"384\thttp://a:80/\t120\t1700000000\t1700000001\t1\t2\t3\t4x\t0", false, nullptr, 0, false,
         nullptr},
        {"384\thttp://a:80/\t99999999999999999999999\t1\t1", false, nullptr, 0, false, nullptr},
        // The copy's age, in two more fields closed by a mark: a line torn
        // before its mark (its age cut to fewer digits, and younger) keeps
        // no age.
        {"384\thttp://a:80/\t120\t1700000000\t1700000001\t1\t2\t3\t4\tabc\t1699999990\t25\t.\n",
         true, "http://a:80/", 120, true, "abc", true},
        {"384\thttp://a:80/\t120\t1700000000\t1700000001\t1\t2\t3\t4\tabc\t1699999990\t25\n",
         true, "http://a:80/", 120, true, "abc", false},
        {"384\thttp://a:80/\t120\t1700000000\t1700000001\t1\t2\t3\t4\tabc\t1699999990\t2", true,
         "http://a:80/", 120, true, "abc", false},
        {"384\thttp://a:80/\t120\t1700000000\t1700000001\t1\t2\t3\t4\tabc\t1699999990\n", true,
         "http://a:80/", 120, true, "abc", false},
        {"384\thttp://a:80/\t120\t1700000000\t1700000001\t1\t2\t3\t4\tabc\t1699999990\t25\tx\n",
         true, "http://a:80/", 120, true, "abc", false},
        {"384\thttp://a:80/\t120\t1700000000\t1700000001\t1\t2\t3\t4\tabc\t1699999990\t2x\t.\n",
         false, nullptr, 0, false, nullptr},
        {"384\thttp://a:80/\t120\t1700000000\t1700000001\t1\t2\t3\t4\tabc\t1699999990\t2x\n",
         false, nullptr, 0, false, nullptr},
        {"384\thttp://a:80/\t120\t1700000000\t1700000001\t1\t2\t3\t4\tabc\t-1\t25\t.\n", false,
         nullptr, 0, false, nullptr},
        {"\n", false, nullptr, 0, false, nullptr},
    };
    for (const Case& c : cases) {
        std::string text = c.text;
        JournalLine line;
        ASSERT_EQ(journal_parse(&text[0], &line), c.taken) << c.text;
        if (!c.taken)
            continue;
        EXPECT_STREQ(line.key, c.key) << c.text;
        EXPECT_EQ(line.flags, 384u) << c.text;
        EXPECT_EQ(line.size, c.size) << c.text;
        EXPECT_EQ(line.mtime, 1700000000u) << c.text;
        EXPECT_EQ(line.has_freshness, c.freshness) << c.text;
        if (c.md5 == nullptr)
            EXPECT_EQ(line.md5, nullptr) << c.text;
        else
            EXPECT_STREQ(line.md5, c.md5) << c.text;
        EXPECT_EQ(line.has_age, c.age) << c.text;
        if (c.age) {
            EXPECT_EQ(line.initial_age, 25u) << c.text;
        }
    }
}

TEST(JournalLineTest, FormattedLinesParseBackAndKeysAreChecked) {
    JournalLine line = {CACHE_DISK | CACHE_MEM, "http://a:80/x?y", 12345, 1700000000, 1700000100,
                        true, 60, 86400, 3600, 10, "0123456789abcdef0123456789abcdef",
                        true, 1699999990, 25};
    char text[JOURNAL_LINE_MAX];
    size_t length = journal_format(line, text, sizeof text);
    EXPECT_STREQ(text, "384\thttp://a:80/x?y\t12345\t1700000000\t1700000100\t60\t86400\t3600\t10\t"
                       "0123456789abcdef0123456789abcdef\t1699999990\t25\t.");
    EXPECT_EQ(length, strlen(text));
    JournalLine back;
    ASSERT_TRUE(journal_parse(text, &back));
    EXPECT_STREQ(back.key, "http://a:80/x?y");
    EXPECT_EQ(back.atime, 1700000100u);
    EXPECT_EQ(back.maxage, 86400u);
    EXPECT_STREQ(back.md5, "0123456789abcdef0123456789abcdef");
    EXPECT_TRUE(back.has_age);
    EXPECT_EQ(back.response_time, 1699999990u);
    EXPECT_EQ(back.initial_age, 25u);
    char small[20];
    EXPECT_EQ(journal_format(line, small, sizeof small), 0u);
    // An object whose age is not known yet keeps the ten fields.
    line.has_age = false;
    journal_format(line, text, sizeof text);
    EXPECT_STREQ(text, "384\thttp://a:80/x?y\t12345\t1700000000\t1700000100\t60\t86400\t3600\t10\t"
                       "0123456789abcdef0123456789abcdef");

    struct Key {
        std::string key;
        bool storable;
    } keys[] = {
        {"http://a:80/", true},
        {"", false},
        {"http://a:80/\tx", false},
        {"http://a:80/\nx", false},
        {"http://a:80/\rx", false},
        {std::string(JOURNAL_KEY_MAX, 'k'), true},
        {std::string(JOURNAL_KEY_MAX + 1, 'k'), false},
    };
    for (const Key& k : keys)
        EXPECT_EQ(journal_key_storable(k.key.c_str()), k.storable) << k.key.size();
}

// The lines a JournalReader gives for the bytes of a file.
std::vector<std::string> lines_read(const std::string& bytes) {
    FILE* file = tmpfile();
    EXPECT_NE(file, nullptr);
    EXPECT_EQ(fwrite(bytes.data(), 1, bytes.size(), file), bytes.size());
    fflush(file);
    rewind(file);
    std::vector<std::string> lines;
    JournalReader reader(fileno(file));
    while (const char* line = reader.next())
        lines.push_back(line);
    EXPECT_FALSE(reader.read_failed());
    fclose(file);
    return lines;
}

// The key of a request target of 8,192 characters, that of one whose every
// byte was percent-encoded, and the longest a store takes: each makes a
// line that fits the room made for it, is read back whole from a file and
// parses to the same key; one beyond the longest line is damage.
TEST(JournalLineTest, TheLongestKeysOfAStoreAreWrittenAndReadBack) {
    const std::string site = "http://origin.example:8080";
    std::string keys[] = {
        site + "/" + std::string(8192 - 27, 'p'),
        site + "/" + std::string(3 * 8192, '%'),
        std::string(JOURNAL_KEY_MAX, 'k'),
    };
    for (const std::string& key : keys) {
        SCOPED_TRACE(key.size());
        ASSERT_TRUE(journal_key_storable(key.c_str()));
        JournalLine line = {CACHE_DISK, key.c_str(), 1ull << 40, 1700000000, 1700000100, true,
                            60, 86400, 3600, 10, "0123456789abcdef0123456789abcdef", true,
                            1699999990, 25};
        std::string text(journal_line_room(line) + 1, '\0');
        size_t length = journal_format(line, &text[0], text.size());
        ASSERT_GT(length, key.size());
        ASSERT_LT(length, JOURNAL_LINE_MAX);
        text.resize(length);
        std::vector<std::string> read = lines_read("\n" + text + "\n" + "a\n");
        ASSERT_EQ(read.size(), 3u);
        EXPECT_EQ(read[1], text);
        JournalLine back;
        ASSERT_TRUE(journal_parse(&read[1][0], &back));
        EXPECT_EQ(back.key, key);
        EXPECT_TRUE(back.has_age);
    }
    EXPECT_EQ(lines_read("a\n" + std::string(JOURNAL_LINE_MAX, 'k') + "\nb\n"),
              (std::vector<std::string>{"a", "b"}));
}

TEST(JournalReaderTest, LinesAreMeasuredByLengthAndDamageIsSkippedWhole) {
    using Lines = std::vector<std::string>;
    const std::string zeros(100, '\0');
    struct Case {
        const char* name;
        std::string bytes;
        Lines lines;
    } cases[] = {
        {"plain lines", "a\nb\n", {"a", "b"}},
        {"a last line without its end", "a\nb", {"a", "b"}},
        {"a longer last line without its end", "a\nbcd", {"a", "bcd"}},
        {"empty lines are lines", "\n\na\n", {"", "", "a"}},
        {"nothing", "", {}},
        {"a NUL byte loses only its own line", std::string("a\nx\0y\nb\n", 8), {"a", "b"}},
        {"a zero-filled tail before appended lines", "a\n" + zeros + "\nb\n", {"a", "b"}},
        {"a zero-filled tail at the end", "a\n" + zeros, {"a"}},
        {"zeros ending a torn line", "a\nb" + zeros + "\nc", {"a", "c"}},
        {"an overlong line", "a\n" + std::string(JOURNAL_LINE_MAX, 'k') + "\nb\n", {"a", "b"}},
        {"an overlong line across reads", "a\n" + std::string(600 * 1024, 'k') + "\nb", {"a", "b"}},
        {"an overlong last line", "a\n" + std::string(600 * 1024, 'k'), {"a"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(lines_read(c.bytes), c.lines) << c.name;

    // Lines across the reader's reads come back whole and in order.
    std::string many;
    Lines expected;
    for (int n = 0; n < 40000; n++) {
        expected.push_back("line " + std::to_string(n));
        many += expected.back() + "\n";
    }
    EXPECT_EQ(lines_read(many), expected);
}

class JournalTest : public StoreTest {
protected:
    void write_journal(const std::string& text) {
        FILE* file = fopen((store_dir + "/journal").c_str(), "w");
        ASSERT_NE(file, nullptr);
        fputs(text.c_str(), file);
        fclose(file);
    }
    CACHEMAP* find(const std::string& url) {
        return cache->find_object_unlocked(cache_chain(url.c_str()), url.c_str());
    }
    size_t journal_lines() {
        size_t count = 0;
        for (const std::string& line : logtest::split_lines(journal()))
            count += line.empty() ? 0 : 1;
        return count;
    }
    // Writes the journal's bytes as they are (NUL bytes included).
    void write_journal_bytes(const std::string& bytes) {
        FILE* file = fopen((store_dir + "/journal").c_str(), "w");
        ASSERT_NE(file, nullptr);
        ASSERT_EQ(fwrite(bytes.data(), 1, bytes.size(), file), bytes.size());
        fclose(file);
    }
    static std::string line_for(const std::string& url, size_t size) {
        return std::to_string(CACHE_DISK) + "\t" + url + "\t" + std::to_string(size) +
               "\t1700000000\t1700000000\t0\t86400\t3600\t10\t0";
    }
    int sweep_lines() {
        int count = 0;
        for (const std::string& line : logtest::file_lines(log_path))
            count += line.find("that no journal line names") != std::string::npos ? 1 : 0;
        return count;
    }
    int rewrites() {
        std::string log = logtest::read_file(log_path);
        int count = 0;
        for (size_t at = 0; (at = log.find("writing new journal for", at)) != std::string::npos; at++)
            count++;
        return count;
    }
};

TEST_F(JournalTest, AppendedLinesFollowTheRewrittenOnes) {
    ASSERT_TRUE(store(URL, response(), "body"));
    std::string text = journal();
    // The rewrite at start-up left an empty journal; every append begins
    // with its line end: the creation, the completing close.
    ASSERT_EQ(text.substr(0, 1), "\n");
    std::vector<std::string> lines = logtest::split_lines(text.substr(1));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].substr(0, lines[0].find('\t')),
              std::to_string(CACHE_WRITING | CACHE_DISK | CACHE_CONDVAR));
    EXPECT_EQ(lines[1].substr(0, lines[1].find('\t')),
              std::to_string(CACHE_DISK | CACHE_CONDVAR | CACHE_MEM));
    cachetest::now_value += JOURNAL_REWRITE_GAP;
    restart_stores();
    // Rewritten: one line per object, each ending in its line end.
    text = journal();
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(logtest::split_lines(text).size(), 1u);
}

TEST_F(JournalTest, TheLastLineOfAKeyDecidesAndShortLinesTakeTheRefreshRule) {
    std::string rules = refresh_rule(100, 50, 7, 0, true, "staff") + refresh_rule(900, 300, 20, 5);
    write_journal("384\t" + URL + "/a\t10\t1700000000\t1700000000\t1\t2\t3\t4\t0\n"
                  "\n384\t" + URL + "/a\t20\t1700000500\t1700000600\t1\t2\t3\t4\t0"
                  "\n384\t" + URL + "/b\t30\t1700000000\t1700000000\t1\t2\t3"
                  "\n384\t" + URL + "/torn\t3");
    restart(store_xml, rules);
    CACHEMAP* a = find(URL + "/a");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->size, 20u);
    EXPECT_EQ(a->mtime, 1700000500);
    EXPECT_EQ(a->atime, 1700000600);
    EXPECT_EQ(a->maxage, 2);
    EXPECT_EQ(a->flags, static_cast<unsigned>(CACHE_DISK));
    CACHEMAP* b = find(URL + "/b");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->maxage, 900); // the first enabled rule without profiles
    EXPECT_EQ(b->minage, 5);
    EXPECT_EQ(b->lmfactor, 20u);
    EXPECT_EQ(find(URL + "/torn"), nullptr);
    EXPECT_EQ(first_store()->entries, 2);
    EXPECT_EQ(first_store()->bytes, 50u);
}

// The copy's age survives a restart: its corrected initial age (here its
// Age plus the delay of the request that fetched it, more than the time
// since its Date) and its response time are journalled. A journal written
// without them still gives the age its stored Date and Age give.
TEST_F(JournalTest, TheCopysAgeOutlivesARestart) {
    const time_t stored = cachetest::now_value;
    std::string header = response("Date: " + cachetest::http_date(stored - 100) +
                                  "\r\nAge: 80\r\nCache-Control: max-age=600\r\n");
    CACHEMAP* object =
        cache->cache_open(conn.get(), URL.c_str(), header.c_str(), CACHE_WRITING,
                          (stored - 50) * 1000);
    ASSERT_NE(object, nullptr);
    ASSERT_EQ(cache->add(object, "body", 4), 0);
    cache->cache_close(object, true);
    EXPECT_NE(journal().find("\t" + std::to_string(stored) + "\t130"), std::string::npos)
        << journal();

    for (bool kept : {true, false}) {
        SCOPED_TRACE(kept ? "journalled" : "a journal of ten fields");
        if (!kept) {
            std::string text;
            for (std::string line : logtest::split_lines(journal())) {
                for (int field = 0; field < 3 && !line.empty(); field++)
                    line.erase(line.rfind('\t'));
                text += line + "\n";
            }
            write_journal(text);
        }
        cachetest::now_value = stored + 20;
        restart_stores();
        CACHEMAP* found = lookup(URL);
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(body_of(found), "body");
        // 80 + 50, or without the delay the 100 s since its Date.
        EXPECT_EQ(cache->current_age(found), kept ? 150 : 120);
        cache->cache_close(found, false);
    }
}

// The journal keeps the age in whole seconds: the response time rounded
// down, the initial age rounded up from what that leaves, so that a restart
// makes the copy older by less than a second, never younger.
TEST_F(JournalTest, AnAgeInMillisecondsIsKeptNeverYounger) {
    const time_t stored = cachetest::now_value;
    cachetest::now_ms_past = 900;
    std::string header = response("Age: 10\r\nCache-Control: max-age=600\r\n");
    // Asked at .300, arrived at .900 with Age 10: 10.6 s old then.
    CACHEMAP* object = cache->cache_open(conn.get(), URL.c_str(), header.c_str(), CACHE_WRITING,
                                         static_cast<int64_t>(stored) * 1000 + 300);
    ASSERT_NE(object, nullptr);
    ASSERT_EQ(cache->add(object, "body", 4), 0);
    cache->cache_close(object, true);
    EXPECT_NE(journal().find("\t" + std::to_string(stored) + "\t10\t."), std::string::npos)
        << journal();
    cachetest::now_value = stored + 20;
    cachetest::now_ms_past = 0;
    for (int64_t age : {29, 30}) { // 29.7 s, then 30 s after the restart
        CACHEMAP* found = lookup(URL);
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(cache->current_age(found), age);
        cache->cache_close(found, false);
        restart_stores();
    }
}

TEST_F(JournalTest, AJournalMissingItsNameIsReadFromTheNewOne) {
    ASSERT_TRUE(store(URL, response(), "body"));
    // A stop between writing the new journal and renaming it, by an older
    // writer that deleted the journal first.
    ASSERT_EQ(rename((store_dir + "/journal").c_str(), (store_dir + "/journal.new").c_str()), 0);
    restart_stores();
    EXPECT_TRUE(logged("reading journal: " + store_dir + "/journal.new"));
    CACHEMAP* object = lookup(URL);
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(body_of(object), "body");
    cache->cache_close(object, false);
    // Neither: the store's objects are lost, and the log says so.
    unlink((store_dir + "/journal").c_str());
    restart_stores();
    EXPECT_TRUE(logged("cache:  store: " + store_dir +
                       " journal missing, all cached objects have been lost"));
}

TEST_F(JournalTest, TheThresholdRewritesAtMostEveryThirtySeconds) {
    configure_stores("", "<journal_threshold>3</journal_threshold>");
    int at_start = rewrites();
    ASSERT_TRUE(store(URL + "/1", response(), "1")); // two lines
    EXPECT_EQ(first_store()->journal_lines, 2u);
    ASSERT_TRUE(store(URL + "/2", response(), "2")); // the third: too soon after start-up
    EXPECT_EQ(rewrites(), at_start);
    EXPECT_EQ(first_store()->journal_lines, 4u);
    cachetest::now_value += JOURNAL_REWRITE_GAP;
    ASSERT_TRUE(store(URL + "/3", response(), "3")); // the fifth retries and rewrites
    EXPECT_EQ(rewrites(), at_start + 1);
    // The second line of the object came after the rewrite, in a new journal.
    EXPECT_EQ(first_store()->journal_lines, 1u);
    EXPECT_EQ(journal_lines(), 3u + 1u);
}

TEST_F(JournalTest, ARewriteThatFailsKeepsTheOldJournal) {
    // Enough objects for a new journal beyond the file-size limit set
    // below, which still leaves room for the error log.
    off_t limit = file_size(log_path) + 32768;
    int count = 0;
    while (static_cast<off_t>(journal().size()) < 2 * limit + 8192) {
        ASSERT_TRUE(store(URL + "/" + std::to_string(count), response(), "b"));
        count++;
    }
    std::string before = journal();
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct rlimit small = saved;
    small.rlim_cur = static_cast<rlim_t>(limit);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    cache->mutex_lock();
    first_store()->last_rewrite = 0;
    cache->journal_write(first_store());
    cache->unlock();
    setrlimit(RLIMIT_FSIZE, &saved);
    EXPECT_TRUE(log_contains("failed to write to"));
    EXPECT_TRUE(logged("cache: journal of " + store_dir + " not rewritten, the old one stays in use"));
    EXPECT_EQ(journal(), before);
    EXPECT_FALSE(logtest::exists(store_dir + "/journal.new"));
    // Appends go on into the old journal, and it reads back whole.
    ASSERT_TRUE(store(URL + "/after", response(), "after"));
    restart_stores();
    EXPECT_EQ(first_store()->entries, count + 1);
}

TEST_F(JournalTest, DeletionsPendingAtARewriteAreDoneAfterACrash) {
    ASSERT_TRUE(store(URL, response(), "body"));
    CACHEMAP* object = lookup(URL);
    ASSERT_NE(object, nullptr);
    cache->invalidate(object); // freed; its file waits in the queue
    std::string file = file_of(URL);
    ASSERT_TRUE(logtest::exists(file));
    cache->mutex_lock();
    first_store()->last_rewrite = 0;
    cache->journal_write(first_store());
    cache->unlock();
    cache->unlink_queue.clear(); // the process dies before the unlink thread's turn
    restart_stores();
    unlink_all();
    EXPECT_FALSE(logtest::exists(file));
    EXPECT_EQ(first_store()->entries, 0);
}

TEST_F(JournalTest, OfTwoStoresTheNewerCopyWins) {
    std::string second = dir + "/second";
    configure_stores(store_entry(store_dir) + store_entry(second));
    ASSERT_TRUE(store(URL, response(), "older"));
    Store* first = cache->stores.front();
    ASSERT_EQ(lookup(URL)->store, first);
    // The same object written later into the second store (as after a
    // change of the store list).
    cachetest::now_value += 100;
    std::string line = std::to_string(CACHE_DISK) + "\t" + URL + "\t" +
                       std::to_string(response().size() + 5) + "\t" +
                       std::to_string(cachetest::now_value) + "\t" +
                       std::to_string(cachetest::now_value) + "\t0\t0\t0\t0\t0\n";
    FILE* journal_file = fopen((second + "/journal").c_str(), "w");
    ASSERT_NE(journal_file, nullptr);
    fputs(line.c_str(), journal_file);
    fclose(journal_file);
    restart_stores();
    EXPECT_EQ(find(URL)->store, cache->stores.back());
    EXPECT_EQ(cache->stores.front()->entries, 0);
    EXPECT_EQ(cache->stores.front()->bytes, 0u);
    EXPECT_EQ(cache->stores.back()->entries, 1);
    unlink_all();
    EXPECT_FALSE(logtest::exists(file_of(URL, cache->stores.front())));
}

TEST_F(JournalTest, TheUnlinkQueueDeletesInOrderAndWithdrawsAPath) {
    std::string a = dir + "/a", b = dir + "/b", folder = dir + "/folder";
    for (const std::string& path : {a, b})
        fclose(fopen(path.c_str(), "w"));
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    cache->mutex_lock();
    cache->unlink_list_add(a.c_str());
    cache->unlink_list_add(b.c_str());
    cache->unlink_list_add((dir + "/gone already").c_str());
    cache->unlink_list_add(folder.c_str());
    cache->unlink_list_zap(b.c_str());
    cache->unlock();
    EXPECT_EQ(cache->unlink_count, 3);
    unlink_all();
    EXPECT_FALSE(logtest::exists(a));
    EXPECT_TRUE(logtest::exists(b));
    // A file already gone is no failure; one that cannot be deleted is.
    EXPECT_FALSE(logged("gone already"));
    EXPECT_TRUE(logged("cache: failed to delete file (1 of 1) " + folder));
    EXPECT_EQ(cache->unlink_count, 0);
}

TEST_F(JournalTest, ANewCopyKeepsItsFileWhateverDeletionsOfItsPathWereQueued) {
    ASSERT_TRUE(store(URL, response(), "first"));
    cache->invalidate(lookup(URL)); // its file waits in the queue
    // A reload before the unlink thread's turn reads the line of the
    // dropped copy back and drops it again.
    configure_stores();
    ASSERT_TRUE(store(URL, response(), "second"));
    unlink_all();
    EXPECT_TRUE(logtest::exists(file_of(URL)));
    // Served from its file after a restart.
    restart_stores();
    CACHEMAP* copy = lookup(URL);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(body_of(copy), "second");
    cache->cache_close(copy, false);
}

TEST_F(JournalTest, GracefulExitDeletesQueuedFilesAndRewritesOpenJournals) {
    ASSERT_TRUE(store(URL, response(), "kept"));
    ASSERT_TRUE(store(URL + "/gone", response(), "gone"));
    CACHEMAP* gone = lookup(URL + "/gone");
    ASSERT_NE(gone, nullptr);
    cache->invalidate(gone);
    ASSERT_NE(first_store()->journal_fd, -1);
    int at_start = rewrites();
    cache->graceful_exit();
    EXPECT_TRUE(logged("cache: starting graceful exit"));
    EXPECT_TRUE(logged("cache: graceful exit done"));
    EXPECT_FALSE(logtest::exists(file_of(URL + "/gone")));
    EXPECT_EQ(rewrites(), at_start + 1);
    EXPECT_EQ(logtest::split_lines(journal()).size(), 1u);
    EXPECT_EQ(first_store()->journal_fd, -1);
}

TEST_F(JournalTest, GracefulExitWaitsABoundedTimeForABusyCache) {
    ASSERT_TRUE(store(URL, response(), "kept"));
    std::string before = journal();
    // A thread that ended inside the cache's mutex (a fatal state).
    std::thread holder([this] { cache->mutex_lock(); });
    holder.join();
    auto start = std::chrono::steady_clock::now();
    cache->graceful_exit();
    double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(waited, 2.5);
    EXPECT_LT(waited, 10.0);
    EXPECT_TRUE(logged("cache: graceful exit: the cache stayed busy, the journals are left as they are"));
    EXPECT_FALSE(logged("cache: graceful exit done"));
    EXPECT_EQ(journal(), before);
}

TEST_F(JournalTest, ANulByteInALineLosesOnlyThatLine) {
    // A crash left a zero-filled tail; the daemon then appended a line.
    write_journal_bytes(line_for(URL + "/a", 10) + "\n" + std::string(64, '\0') + "\n" +
                        line_for(URL + "/b", 20) + "\n" + line_for(URL + "/c", 30) + std::string(1, '\0') +
                        "\n" + line_for(URL + "/d", 40));
    restart_stores();
    EXPECT_NE(find(URL + "/a"), nullptr);
    EXPECT_NE(find(URL + "/b"), nullptr);
    EXPECT_EQ(find(URL + "/c"), nullptr);
    EXPECT_NE(find(URL + "/d"), nullptr);
    EXPECT_EQ(first_store()->entries, 3);
    EXPECT_EQ(first_store()->bytes, 70u);
}

// At start-up the files no journal line names go, and an empty or missing
// journal is logged, whatever became of the journal.
TEST_F(JournalTest, FilesNoJournalLineNamesAreRemovedAtStartUp) {
    struct Case {
        const char* name;
        void (*damage)(const std::string& journal);
        const char* journal_line; // logged for the journal, or NULL
        int removed;              // of the three objects, with the stray file
    } cases[] = {
        {"journal kept", [](const std::string&) {}, nullptr, 1},
        {"journal empty", [](const std::string& journal) { ASSERT_EQ(truncate(journal.c_str(), 0), 0); },
         " journal empty, all cached objects have been lost", 4},
        {"journal missing", [](const std::string& journal) { ASSERT_EQ(unlink(journal.c_str()), 0); },
         " journal missing, all cached objects have been lost", 4},
    };
    int number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A store of its own for each case.
        store_dir = dir + "/store" + std::to_string(number++);
        configure_stores();
        std::vector<std::string> urls;
        for (int n = 0; n < 3; n++) {
            urls.push_back(URL + "/" + c.name + std::to_string(n));
            ASSERT_TRUE(store(urls.back(), response(), std::string(1000, 'b')));
        }
        uint64_t object_bytes = first_store()->bytes;
        // A file of an object the journal never heard of, and files that are
        // not the cache's.
        std::string stray = file_of(URL + "/stray");
        mkdir(stray.substr(0, stray.rfind('/')).c_str(), 0755);
        std::string foreign = stray.substr(0, stray.rfind('/')) + "/notes.txt";
        for (const std::string& path : {stray, foreign})
            fclose(fopen(path.c_str(), "w"));
        ASSERT_EQ(truncate(stray.c_str(), 777), 0);
        c.damage(store_dir + "/journal");

        restart_stores();
        EXPECT_FALSE(logtest::exists(stray));
        EXPECT_TRUE(logtest::exists(foreign));
        for (const std::string& url : urls)
            EXPECT_EQ(logtest::exists(file_of(url)), c.removed == 1) << url;
        uint64_t bytes = 777 + (c.removed == 1 ? 0 : object_bytes);
        EXPECT_TRUE(logged("cache: store: " + store_dir + ": removed " + std::to_string(c.removed) +
                           " files (" + std::to_string(bytes) + " bytes) that no journal line names"));
        if (c.journal_line != nullptr) {
            EXPECT_TRUE(logged("cache:  store: " + store_dir + c.journal_line));
        }
        // Only once per process: a reload sweeps nothing.
        fclose(fopen(stray.c_str(), "w"));
        int sweeps = sweep_lines();
        configure_stores();
        EXPECT_TRUE(logtest::exists(stray));
        EXPECT_EQ(sweep_lines(), sweeps);
        unlink(stray.c_str());
        unlink(foreign.c_str());
    }
}

// A rewrite that lets other threads in between its slices and for its disk
// work: whatever they change meanwhile is in the journal that replaces the
// old one, so a restart finds exactly the objects the cache held.
TEST_F(JournalTest, ARewriteLettingOthersInLosesNoneOfTheirLines) {
    for (int n = 0; n < 3000; n++)
        ASSERT_TRUE(store(URL + "/old" + std::to_string(n), response(), "old"));
    std::atomic<bool> stop{false};
    std::atomic<int> working{0};
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; t++)
        writers.emplace_back([&, t] {
            bool counted = false;
            for (int n = 0; !stop || n < 50; n++) {
                // New objects, and old ones dropped or replaced.
                std::string fresh = URL + "/new" + std::to_string(t) + "-" + std::to_string(n);
                EXPECT_TRUE(store(fresh, response(), "new " + std::to_string(n)));
                CACHEMAP* old = lookup(URL + "/old" + std::to_string(t * 700 + n));
                if (old != nullptr)
                    cache->invalidate(old);
                if (n % 3 == 0) {
                    EXPECT_TRUE(store(URL + "/old" + std::to_string(t * 700 + n), response(),
                                      "replaced"));
                }
                if (!counted) {
                    working++;
                    counted = true;
                }
            }
        });
    while (working < 4)
        std::this_thread::yield();
    int at_start = rewrites();
    cache->mutex_lock();
    first_store()->last_rewrite = 0;
    cache->journal_rewrite(first_store(), true);
    EXPECT_FALSE(first_store()->rewriting);
    cache->unlock();
    stop = true;
    for (std::thread& writer : writers)
        writer.join();
    EXPECT_EQ(rewrites(), at_start + 1);
    EXPECT_FALSE(logged("cache: journal of " + store_dir + " not rewritten, the old one stays in use"));

    // What the cache holds, object by object: its size.
    std::map<std::string, uint64_t> held;
    cache->mutex_lock();
    for (unsigned chain = 0; chain < cache->table_size; chain++)
        for (CACHEMAP* object = cache->table[chain]; object != nullptr; object = object->chain_next)
            if ((object->flags & (CACHE_WRITING | CACHE_INVALID | CACHE_DISK)) == CACHE_DISK)
                held[object->key] = object->size;
    cache->unlock();
    restart_stores();
    std::map<std::string, uint64_t> restored;
    for (unsigned chain = 0; chain < cache->table_size; chain++)
        for (CACHEMAP* object = cache->table[chain]; object != nullptr; object = object->chain_next)
            restored[object->key] = object->size;
    EXPECT_EQ(restored, held);
    EXPECT_GT(held.size(), 3000u);
}

} // namespace
