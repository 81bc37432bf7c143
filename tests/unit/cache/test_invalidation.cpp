// Invalidation by unsafe methods: which stored copies an answer to a
// request that may change the origin's resources takes out of the cache,
// crossing methods, statuses and the forms of Location and Content-Location.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cache/cache.h"
#include "http/header.h"
#include "support/cache_test_support.h"

using cachetest::CacheTest;
using cachetest::response;

namespace {

const std::string ORIGIN = "http://origin.test:80";

// Copies kept under these paths of ORIGIN, and one of another origin.
const std::vector<std::string> KEYS = {
    ORIGIN + "/dir/item",     ORIGIN + "/dir/other", ORIGIN + "/top",
    ORIGIN + "/dir/item?x=1", ORIGIN + "/dir/new",   "http://elsewhere.test:80/top",
    "http://origin.test:8080/top",
};

class Invalidation : public CacheTest {
protected:
    void fill() {
        for (const std::string& key : KEYS)
            ASSERT_TRUE(store(key, response("Cache-Control: max-age=600\r\n"), "body"));
    }

    // The keys whose copies a lookup still finds.
    std::vector<std::string> kept() {
        std::vector<std::string> found;
        for (const std::string& key : KEYS) {
            CACHEMAP* object = lookup(key);
            if (object == nullptr)
                continue;
            found.push_back(key);
            cache->cache_close(object, false);
        }
        return found;
    }

    std::vector<std::string> all_but(std::vector<std::string> gone) {
        std::vector<std::string> rest;
        for (const std::string& key : KEYS) {
            bool dropped = false;
            for (const std::string& g : gone)
                dropped = dropped || g == key;
            if (!dropped)
                rest.push_back(key);
        }
        return rest;
    }
};

TEST_F(Invalidation, MethodsStatusesAndReferences) {
    struct Case {
        const char* method;
        int status;
        std::string lines; // of the answer
        std::vector<std::string> gone;
    } cases[] = {
        // The request URL, for every method that may change something.
        {"POST", 200, "", {ORIGIN + "/dir/item"}},
        {"PUT", 201, "", {ORIGIN + "/dir/item"}},
        {"DELETE", 204, "", {ORIGIN + "/dir/item"}},
        {"PATCH", 200, "", {ORIGIN + "/dir/item"}},
        {"PROPPATCH", 207, "", {ORIGIN + "/dir/item"}},
        {"post", 200, "", {ORIGIN + "/dir/item"}},
        {"POST", 303, "", {ORIGIN + "/dir/item"}},
        {"POST", 399, "", {ORIGIN + "/dir/item"}},
        // Safe methods and failed requests change nothing.
        {"GET", 200, "Location: /top\r\n", {}},
        {"HEAD", 200, "", {}},
        {"OPTIONS", 200, "", {}},
        {"TRACE", 200, "", {}},
        {"POST", 400, "Location: /top\r\n", {}},
        {"DELETE", 404, "", {}},
        {"PUT", 500, "", {}},
        {"POST", 199, "", {}},
        // Location and Content-Location of the same origin, in every form.
        {"POST", 201, "Location: /top\r\n", {ORIGIN + "/dir/item", ORIGIN + "/top"}},
        {"POST", 201, "Location: other\r\n", {ORIGIN + "/dir/item", ORIGIN + "/dir/other"}},
        {"POST", 201, "Location: ./new\r\n", {ORIGIN + "/dir/item", ORIGIN + "/dir/new"}},
        {"POST", 201, "Location: ../top\r\n", {ORIGIN + "/dir/item", ORIGIN + "/top"}},
        {"POST", 201, "Location: /dir/../dir/./other\r\n",
         {ORIGIN + "/dir/item", ORIGIN + "/dir/other"}},
        {"POST", 201, "Location: ?x=1\r\n", {ORIGIN + "/dir/item", ORIGIN + "/dir/item?x=1"}},
        {"POST", 201, "Location: http://origin.test/top\r\n", {ORIGIN + "/dir/item", ORIGIN + "/top"}},
        {"POST", 201, "Location: HTTP://ORIGIN.TEST:80/top\r\n",
         {ORIGIN + "/dir/item", ORIGIN + "/top"}},
        {"POST", 201, "Location: //origin.test/top\r\n", {ORIGIN + "/dir/item", ORIGIN + "/top"}},
        {"PUT", 200, "Content-Location: /dir/new\r\n", {ORIGIN + "/dir/item", ORIGIN + "/dir/new"}},
        {"PUT", 200, "Location: /top\r\ncontent-location: other\r\n",
         {ORIGIN + "/dir/item", ORIGIN + "/top", ORIGIN + "/dir/other"}},
        {"POST", 302, "Location: #part\r\n", {ORIGIN + "/dir/item"}},
        // Another origin is another host, port or scheme: left alone.
        {"POST", 201, "Location: http://elsewhere.test/top\r\n", {ORIGIN + "/dir/item"}},
        {"POST", 201, "Location: //elsewhere.test/top\r\n", {ORIGIN + "/dir/item"}},
        {"POST", 201, "Location: http://origin.test:8080/top\r\n", {ORIGIN + "/dir/item"}},
        {"POST", 201, "Content-Location: ftp://origin.test/top\r\n", {ORIGIN + "/dir/item"}},
        {"POST", 201, "Location: mailto:someone@origin.test\r\n", {ORIGIN + "/dir/item"}},
        {"POST", 201, "Location: http://[bad/top\r\n", {ORIGIN + "/dir/item"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + std::to_string(c.status) + " " + c.lines);
        restart();
        fill();
        HEADER* request = http_header_parse_request(
            (std::string(c.method) + " " + ORIGIN + "/dir/item HTTP/1.1\r\nHost: origin.test\r\n\r\n")
                .c_str());
        ASSERT_NE(request, nullptr);
        HEADER* answer = http_header_parse_response(
            ("HTTP/1.1 " + std::to_string(c.status) + " X\r\n" + c.lines + "\r\n").c_str());
        ASSERT_NE(answer, nullptr);
        cache->invalidate_after_unsafe(request, answer);
        EXPECT_EQ(kept(), all_but(c.gone));
        http_header_free(request);
        http_header_free(answer);
    }
}

// A copy held by a reader (a client still being sent it) or still being
// written is found by no later lookup; its holders finish with it.
TEST_F(Invalidation, HeldCopiesGoForLaterLookups) {
    const std::string url = ORIGIN + "/dir/item";
    ASSERT_TRUE(store(url, response("Cache-Control: max-age=600\r\n"), "body"));
    CACHEMAP* reader = lookup(url);
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(cache->invalidate_key(url.c_str()), 1);
    EXPECT_EQ(lookup(url), nullptr);
    EXPECT_EQ(body_of(reader), "body");
    cache->cache_close(reader, false);

    CACHEMAP* writer = create(url, response("Cache-Control: max-age=600\r\n"));
    ASSERT_NE(writer, nullptr);
    EXPECT_EQ(cache->invalidate_key(url.c_str()), 1);
    EXPECT_EQ(cache->add(writer, "more", 4), -1);
    cache->cache_close(writer, true);
    EXPECT_EQ(lookup(url), nullptr);
    EXPECT_EQ(cache->invalidate_key((ORIGIN + "/never").c_str()), 0);
}

} // namespace
