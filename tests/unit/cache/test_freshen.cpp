// A stored copy freshened by the 304 that confirmed it: which fields of the
// 304 replace the copy's, the freshness the copy has from then on in memory
// and on disk (across a restart too), the holders of the old object, a file
// that cannot be written, and copies that are not changed under their
// writers.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "cache/cache.h"
#include "cache/freshen.h"
#include "cache/validators.h"
#include "http/header.h"
#include "support/cache_test_support.h"

using cachetest::http_date;
using cachetest::now_value;
using cachetest::response;
using cachetest::store_entry;
using cachetest::StoreTest;

namespace {

const time_t STORED = 1700000000;
const std::string URL = "http://origin.test:80/page";
const std::string STATUS = "HTTP/1.1 200 OK\r\n";
const std::string NOT_MODIFIED = "HTTP/1.1 304 Not Modified\r\n";

// The bytes of a body no header line could be mistaken for.
std::string body_bytes(size_t n) {
    std::string body(n, '\0');
    for (size_t i = 0; i < n; i++)
        body[i] = static_cast<char>((i * 167 + 13) % 256);
    return body;
}

TEST(FreshenedHeaderText, FieldsOfThe304ReplaceTheCopys) {
    struct Case {
        const char* name;
        std::string stored;   // lines of the stored copy
        std::string answer;   // lines of the 304
        std::string expected; // lines of the copy afterwards
        FreshenFor reader;
    } cases[] = {
        {"Date and Expires replace theirs, the rest stays in order",
         "Date: D1\r\nContent-Type: text/plain\r\nExpires: E1\r\nContent-Length: 4\r\n",
         "Date: D2\r\nExpires: E2\r\n",
         "Content-Type: text/plain\r\nContent-Length: 4\r\nDate: D2\r\nExpires: E2\r\n",
         FRESHEN_FOR_STORE},
        {"every Cache-Control line goes for the 304's",
         "Cache-Control: public\r\nX-A: 1\r\nCache-Control: max-age=600\r\n",
         "Cache-Control: max-age=0\r\n", "X-A: 1\r\nCache-Control: max-age=0\r\n",
         FRESHEN_FOR_STORE},
        {"two lines of the 304 are both taken", "Cache-Control: max-age=600\r\n",
         "Cache-Control: public\r\nCache-Control: max-age=60\r\n",
         "Cache-Control: public\r\nCache-Control: max-age=60\r\n", FRESHEN_FOR_STORE},
        {"names compare without case", "ETag: \"a\"\r\n", "etag: W/\"a\"\r\n",
         "etag: W/\"a\"\r\n", FRESHEN_FOR_STORE},
        {"a name with a blank before its colon is that name", "Expires: E1\r\n",
         "Expires : E2\r\n", "Expires : E2\r\n", FRESHEN_FOR_STORE},
        {"a field the copy lacks is added", "Last-Modified: L1\r\n", "ETag: \"n\"\r\n",
         "Last-Modified: L1\r\nETag: \"n\"\r\n", FRESHEN_FOR_STORE},
        {"the 304's framing never reaches the stored body's",
         "Content-Length: 4\r\nContent-Encoding: gzip\r\n",
         "Content-Length: 0\r\nContent-Encoding: br\r\nTransfer-Encoding: chunked\r\n"
         "Content-Range: bytes 0-1/4\r\nTrailer: X-T\r\n",
         "Content-Length: 4\r\nContent-Encoding: gzip\r\n", FRESHEN_FOR_STORE},
        {"hop-by-hop fields and the proxy's stay out", "X-Hop: 0\r\nKeep-Alive: timeout=9\r\n",
         "Connection: keep-alive, X-Hop\r\nX-Hop: 1\r\nKeep-Alive: timeout=5\r\n"
         "Proxy-Connection: close\r\nTE: trailers\r\nUpgrade: h2c\r\n"
         "Proxy-Authenticate: Basic realm=\"p\"\r\nProxy-Authentication-Info: x\r\n"
         "Proxy-Authorization: Basic eA==\r\n",
         "X-Hop: 0\r\nKeep-Alive: timeout=9\r\n", FRESHEN_FOR_STORE},
        {"cookies stay out of the copy", "X-B: 1\r\n",
         "Set-Cookie: sid=1\r\nSet-Cookie2: a=b\r\nset-cookie : c=d\r\nX-B: 2\r\n",
         "X-B: 2\r\n", FRESHEN_FOR_STORE},
        {"cookies go to the client the 304 came for", "X-B: 1\r\n",
         "Set-Cookie: sid=1\r\nX-B: 2\r\n", "Set-Cookie: sid=1\r\nX-B: 2\r\n",
         FRESHEN_FOR_ITS_CLIENT},
        {"a 304 without Age takes the stored one away", "Age: 50\r\nX-A: 1\r\n", "",
         "X-A: 1\r\n", FRESHEN_FOR_STORE},
        {"a 304's Age replaces the stored one", "Age: 50\r\nAge: 70\r\n", "Age: 7\r\n",
         "Age: 7\r\n", FRESHEN_FOR_STORE},
        {"an Age the 304 repeats stays", "Age: 50\r\nX-A: 1\r\n", "Age: 50\r\n",
         "Age: 50\r\nX-A: 1\r\n", FRESHEN_FOR_STORE},
        {"an empty line of the 304 takes nothing away", "ETag: \"a\"\r\n", "ETag:  \t\r\n",
         "ETag: \"a\"\r\n", FRESHEN_FOR_STORE},
        {"a line without a name is passed over", "X-A: 1\r\n", "no name here\r\nX-C: 3\r\n",
         "X-A: 1\r\nX-C: 3\r\n", FRESHEN_FOR_STORE},
        {"a folded line is taken whole", "Cache-Control: max-age=600\r\n",
         "Cache-Control: max-age=60,\r\n must-revalidate\r\n",
         "Cache-Control: max-age=60,\r\n must-revalidate\r\n", FRESHEN_FOR_STORE},
        {"lines the 304 repeats stay where they stand", "ETag: \"a\"\r\nX-A: 1\r\n",
         "ETag: \"a\"\r\nDate: D2\r\n", "ETag: \"a\"\r\nX-A: 1\r\nDate: D2\r\n",
         FRESHEN_FOR_STORE},
        {"a 304 line ending in LF alone keeps it", "X-A: 1\r\n", "Date: D2\n",
         "X-A: 1\r\nDate: D2\n", FRESHEN_FOR_STORE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string stored = STATUS + c.stored + "\r\n";
        std::string answer = NOT_MODIFIED + c.answer + "\r\n";
        EXPECT_EQ(freshened_header_text(stored.c_str(), answer.c_str(), c.reader),
                  STATUS + c.expected + "\r\n");
    }
}

// Revalidation with a 304 through the cache, for a copy in memory and one
// in a disk store: (the copy's lines, the 304's, the copy's lines
// afterwards - empty when no later request gets it - and, counted from the
// 304, whether a plain request must ask the origin).
struct RevalidationCase {
    const char* name;
    std::string stored;
    std::string answer;
    std::string after;
    std::vector<std::pair<time_t, bool>> asks;
};

std::vector<RevalidationCase> revalidation_cases() {
    const std::string d1 = "Date: " + http_date(STORED) + "\r\n";
    const std::string d2 = "Date: " + http_date(STORED + 100) + "\r\n";
    const std::string past = "Expires: " + http_date(STORED) + "\r\n";
    const std::string later = "Expires: " + http_date(STORED + 1100) + "\r\n";
    const std::string soon = "Expires: " + http_date(STORED + 110) + "\r\n";
    return {
        {"max-age=0 on the 304 of a fresh copy", "Cache-Control: max-age=600\r\nETag: \"v1\"\r\n",
         "Cache-Control: max-age=0\r\n", "ETag: \"v1\"\r\nCache-Control: max-age=0\r\n",
         {{0, true}}},
        {"max-age=600 on the 304 of a stale copy", "Cache-Control: max-age=0\r\n",
         "Cache-Control: max-age=600\r\n", "Cache-Control: max-age=600\r\n",
         {{0, false}, {599, false}, {600, true}}},
        {"a new Date and a later Expires", d1 + past, d2 + later, d2 + later,
         {{0, false}, {999, false}, {1000, true}}},
        {"an earlier Expires where max-age counts", "Cache-Control: max-age=600\r\n" + past,
         soon, "Cache-Control: max-age=600\r\n" + soon, {{300, false}, {601, true}}},
        {"must-revalidate and a shorter life", "Cache-Control: max-age=600\r\n",
         "Cache-Control: max-age=60, must-revalidate\r\n",
         "Cache-Control: max-age=60, must-revalidate\r\n", {{59, false}, {60, true}}},
        {"the 304's Age counts", "Cache-Control: max-age=600\r\nAge: 100\r\n", "Age: 550\r\n",
         "Cache-Control: max-age=600\r\nAge: 550\r\n", {{49, false}, {50, true}}},
        {"a 304 without Age makes the copy young", "Cache-Control: max-age=600\r\nAge: 599\r\n",
         "ETag: \"v1\"\r\n", "Cache-Control: max-age=600\r\nETag: \"v1\"\r\n",
         {{500, false}, {601, true}}},
        {"framing on the 304 leaves the body's",
         "Cache-Control: max-age=0\r\nContent-Length: 3000\r\n",
         "Cache-Control: max-age=600\r\nContent-Length: 0\r\nContent-Encoding: gzip\r\n"
         "Transfer-Encoding: chunked\r\n",
         "Content-Length: 3000\r\nCache-Control: max-age=600\r\n", {{0, false}}},
        {"private on the 304", "Cache-Control: max-age=0\r\n",
         "Cache-Control: private, max-age=600\r\n", "", {}},
        {"no-store on the 304", "Cache-Control: max-age=0\r\n", "Cache-Control: no-store\r\n",
         "", {}},
        {"a Vary beyond the coding on the 304", "Cache-Control: max-age=0\r\n",
         "Cache-Control: max-age=600\r\nVary: Cookie\r\n", "", {}},
        {"a cookie on the 304 is not kept", "Cache-Control: max-age=0\r\n",
         "Cache-Control: max-age=600\r\nSet-Cookie: sid=first\r\n",
         "Cache-Control: max-age=600\r\n", {{0, false}}},
    };
}

class FreshenTest : public StoreTest {
protected:
    // The copy under the URL, its header text; "" when no lookup gets it.
    std::string stored_header(const std::string& url = URL) {
        CACHEMAP* object = lookup(url);
        if (object == nullptr)
            return "";
        char* text = cache->cachemap_headers(object);
        std::string header = text != nullptr ? text : "<none>";
        free(text);
        EXPECT_EQ(body_of(object), body_bytes(3000));
        cache->cache_close(object, false);
        return header;
    }

    // Whether a plain request for the URL must ask the origin now.
    bool asks(const std::string& url) {
        HEADER* request = http_header_parse_request(
            ("GET " + url + " HTTP/1.1\r\nHost: origin.test\r\n\r\n").c_str());
        CACHEMAP* object = lookup(url);
        bool validate = object == nullptr || cache->check(request);
        if (object != nullptr)
            cache->cache_close(object, false);
        http_header_free(request);
        return validate;
    }

    void run(const RevalidationCase& c, bool on_disk, const std::string& url) {
        SCOPED_TRACE(std::string(c.name) + (on_disk ? ", on disk" : ", in memory"));
        now_value = STORED;
        ASSERT_TRUE(store(url, response(c.stored), body_bytes(3000)));
        now_value = STORED + 100;
        CACHEMAP* object = lookup(url);
        ASSERT_NE(object, nullptr);
        HEADER* answer = http_header_parse_response((NOT_MODIFIED + c.answer + "\r\n").c_str());
        ASSERT_NE(answer, nullptr);
        char* served = nullptr;
        EXPECT_EQ(cache->revalidated(object, answer, &served), !c.after.empty());
        // This request is answered with what the origin said, whatever later
        // ones get.
        ASSERT_NE(served, nullptr);
        EXPECT_EQ(std::string(served),
                  freshened_header_text(response(c.stored).c_str(),
                                        (NOT_MODIFIED + c.answer + "\r\n").c_str(),
                                        FRESHEN_FOR_ITS_CLIENT));
        free(served);
        // The holder goes on reading the body it had.
        EXPECT_EQ(body_of(object), body_bytes(3000));
        cache->cache_close(object, false);
        http_header_free(answer);

        std::string expected = c.after.empty() ? "" : response(c.after);
        EXPECT_EQ(stored_header(url), expected);
        for (const auto& [seconds, asked] : c.asks) {
            now_value = STORED + 100 + seconds;
            EXPECT_EQ(asks(url), asked) << "at " << seconds;
        }
        if (!on_disk)
            return;
        // The file holds the freshened header, and a restart brings it back.
        if (!c.after.empty()) {
            EXPECT_EQ(logtest::read_file(file_of(url)), expected + body_bytes(3000));
        }
        restart_stores();
        EXPECT_EQ(stored_header(url), expected);
        for (const auto& [seconds, asked] : c.asks) {
            now_value = STORED + 100 + seconds;
            EXPECT_EQ(asks(url), asked) << "at " << seconds << " after a restart";
        }
        unlink_all();
    }

    // The files of the store's subdirectories.
    std::vector<std::string> store_files() {
        std::vector<std::string> names;
        for (unsigned number = 0; number < 256; number++) {
            char sub[16];
            snprintf(sub, sizeof sub, "/%.2x", number);
            DIR* listing = opendir((store_dir + sub).c_str());
            if (listing == nullptr)
                continue;
            while (struct dirent* entry = readdir(listing))
                if (entry->d_name[0] != '.')
                    names.push_back(std::string(sub + 1) + "/" + entry->d_name);
            closedir(listing);
        }
        return names;
    }

    HEADER* not_modified(const std::string& lines) {
        return http_header_parse_response((NOT_MODIFIED + lines + "\r\n").c_str());
    }
};

TEST_F(FreshenTest, A304FreshensTheCopyInMemory) {
    configure();
    int n = 0;
    for (const RevalidationCase& c : revalidation_cases())
        run(c, false, URL + std::to_string(n++));
}

// With MD5 texts kept: the new file's is checked after the restart.
TEST_F(FreshenTest, A304FreshensTheCopyOnDiskAndARestartKeepsIt) {
    configure_stores(store_entry(store_dir, "100M", "0", true));
    int n = 0;
    for (const RevalidationCase& c : revalidation_cases())
        run(c, true, URL + std::to_string(n++));
}

// The new file takes the old one's place: the old object's holders read
// their body to the end, the store counts the new size, the journal's last
// line of the key is the new object's, nothing is left beside the file, and
// the old object is freed with its last holder.
TEST_F(FreshenTest, TheOldObjectStaysWithItsHoldersOnly) {
    now_value = STORED;
    ASSERT_TRUE(store(URL, response("Cache-Control: max-age=0\r\n"), body_bytes(3000)));
    CACHEMAP* reader = lookup(URL);
    CACHEMAP* revalidating = lookup(URL);
    ASSERT_NE(reader, nullptr);
    ASSERT_EQ(revalidating, reader);
    int mapped = cache->mem_objects;
    uint64_t before = first_store()->bytes;
    HEADER* answer = not_modified("Cache-Control: max-age=600\r\nETag: \"v2\"\r\n");
    now_value = STORED + 10;
    EXPECT_TRUE(cache->revalidated(revalidating, answer));
    http_header_free(answer);
    cache->cache_close(revalidating, false);

    std::string header = response("Cache-Control: max-age=600\r\nETag: \"v2\"\r\n");
    EXPECT_EQ(first_store()->bytes, before + header.size() - response("Cache-Control: max-age=0\r\n").size());
    EXPECT_EQ(first_store()->entries, 1);
    EXPECT_EQ(store_files(), std::vector<std::string>{file_of(URL).substr(store_dir.size() + 1)});
    std::string journal_text = journal();
    size_t last = journal_text.rfind(URL);
    ASSERT_NE(last, std::string::npos);
    EXPECT_NE(journal_text.find("\t" + std::to_string(header.size() + 3000) + "\t", last),
              std::string::npos)
        << journal_text;

    CACHEMAP* fresh = lookup(URL);
    ASSERT_NE(fresh, nullptr);
    EXPECT_NE(fresh, reader);
    CopyValidators copy;
    ASSERT_TRUE(cache->copy_validators(fresh, &copy));
    EXPECT_EQ(copy.etag, "\"v2\"");
    EXPECT_EQ(copy.stored, STORED + 10);
    // The reader's mapping is the old file's, which the rename did not touch.
    EXPECT_EQ(body_of(reader), body_bytes(3000));
    cache->cache_close(reader, false);
    EXPECT_EQ(cache->mem_objects, mapped); // the old one gone, the new one mapped
    cache->cache_close(fresh, false);
}

TEST_F(FreshenTest, ACopyWhoseFileCannotBeWrittenIsDropped) {
    now_value = STORED;
    ASSERT_TRUE(store(URL, response("Cache-Control: max-age=600\r\n"), body_bytes(3000)));
    // Where the new file would be written stands a directory.
    ASSERT_EQ(mkdir((file_of(URL) + ".new").c_str(), 0755), 0);
    CACHEMAP* object = lookup(URL);
    ASSERT_NE(object, nullptr);
    HEADER* answer = not_modified("Cache-Control: max-age=0\r\n");
    char* served = nullptr;
    EXPECT_FALSE(cache->revalidated(object, answer, &served));
    EXPECT_NE(std::string(served != nullptr ? served : "").find("max-age=0"), std::string::npos);
    free(served);
    http_header_free(answer);
    EXPECT_EQ(body_of(object), body_bytes(3000));
    cache->cache_close(object, false);
    EXPECT_TRUE(log_contains("[system: open:21:Is a directory], in revalidated, cache: unable to "
                             "write " + URL));
    EXPECT_EQ(lookup(URL), nullptr);
    // Nor does a restart bring the old header back.
    restart_stores();
    EXPECT_EQ(lookup(URL), nullptr);
}

TEST_F(FreshenTest, AFileLeftBeingWrittenAnewIsSweptAtStart) {
    now_value = STORED;
    ASSERT_TRUE(store(URL, response("Cache-Control: max-age=600\r\n"), body_bytes(3000)));
    std::string left = file_of(URL) + ".new";
    FILE* file = fopen(left.c_str(), "w");
    ASSERT_NE(file, nullptr);
    fputs("HTTP/1.1 200 OK\r\n", file);
    fclose(file);
    restart_stores();
    EXPECT_EQ(file_size(left), -1);
    EXPECT_EQ(stored_header(), response("Cache-Control: max-age=600\r\n"));
}

// A copy still being written, or one whose file another 304 is being
// written into, keeps its header: a 304 that narrows what it says makes
// the origin's word hold, any other leaves the copy as it stands.
TEST_F(FreshenTest, ACopyBeingWrittenKeepsItsHeader) {
    struct Case {
        const char* name;
        bool writing; // else: its file is being written anew
        std::string answer;
        bool kept;
        bool found_after; // a later lookup gets the copy
    } cases[] = {
        {"being written, a new Date", true, "Date: " + http_date(STORED + 5) + "\r\n", true, true},
        {"being written, a longer life", true, "Cache-Control: max-age=6000\r\n", true, true},
        {"being written, a shorter life", true, "Cache-Control: max-age=6\r\n", false, true},
        {"being written anew, a new Date", false, "Date: " + http_date(STORED + 5) + "\r\n",
         true, true},
        {"being written anew, a shorter life", false, "Cache-Control: max-age=6\r\n", false,
         false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string url = URL + std::to_string(n++);
        std::string header = response("Cache-Control: max-age=600\r\n");
        now_value = STORED;
        CACHEMAP* object = create(url, header);
        ASSERT_NE(object, nullptr);
        ASSERT_EQ(cache->add(object, "body", 4), 0);
        if (!c.writing) {
            cache->cache_close(object, true);
            object = lookup(url);
            ASSERT_NE(object, nullptr);
            object->freshening = true;
        }
        HEADER* answer = not_modified(c.answer);
        EXPECT_EQ(cache->revalidated(object, answer), c.kept);
        http_header_free(answer);
        char* text = cache->cachemap_headers(object);
        EXPECT_EQ(std::string(text != nullptr ? text : ""), header);
        free(text);
        if (c.writing) {
            EXPECT_EQ(cache->flag_get(object) & CACHE_VALIDATE, c.kept ? 0 : CACHE_VALIDATE);
            cache->cache_close(object, true);
        } else {
            object->freshening = false;
            cache->cache_close(object, false);
        }
        CACHEMAP* found = lookup(url);
        EXPECT_EQ(found != nullptr, c.found_after);
        if (found != nullptr)
            cache->cache_close(found, false);
    }
}

} // namespace
