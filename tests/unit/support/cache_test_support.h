// Helpers for the object cache's tests: a cache section built from the
// shipped definitions with an injected clock, its configuration, a
// connection to create objects for, and shortcuts that create, fill and
// finish objects.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <time.h>

#include <string>
#include <vector>

#include "cache/cache.h"
#include "cache/store.h"
#include "config/section.h"
#include "core/filebuf.h"
#include "filter/redirect.h"
#include "iface/cgimap.h"
#include "iface/performance.h"
#include "support/section_test_support.h"

namespace cachetest {

// A time as an HTTP date (IMF-fixdate).
inline std::string http_date(time_t t) {
    struct tm broken;
    gmtime_r(&t, &broken);
    char text[64];
    strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &broken);
    return text;
}

// A body whose bytes tell where they stand: `n` bytes from offset `from`
// of one endless text, so that a piece lost, doubled or shifted shows.
inline std::string pattern(size_t n, size_t from = 0) {
    std::string text(n, '\0');
    for (size_t i = 0; i < n; i++)
        text[i] = static_cast<char>('a' + ((from + i) * 7 + (from + i) / 251) % 26);
    return text;
}

// The cache clock of the tests: starts at a fixed time, moved by hand; the
// milliseconds past its second are moved apart (now_ms_past).
inline time_t now_value = 1700000000;
inline int64_t now_ms_past = 0;
inline time_t test_clock(time_t* out) {
    if (out != nullptr)
        *out = now_value;
    return now_value;
}
inline int64_t test_clock_ms() { return static_cast<int64_t>(now_value) * 1000 + now_ms_past; }

// One Refresh rule entry.
inline std::string refresh_rule(unsigned max_age = 86400, unsigned no_expiry = 3600,
                                unsigned lm_factor = 10, unsigned min_age = 0,
                                bool cacheable = true, const std::string& profiles = "") {
    return "<refresh>" +
           sectiontest::elements({{"enabled", "true"},
                                  {"comment", "rule"},
                                  {"profiles", profiles},
                                  {"cacheable", cacheable ? "true" : "false"},
                                  {"min_age", std::to_string(min_age)},
                                  {"max_age", std::to_string(max_age)},
                                  {"max_age_no_expiry", std::to_string(no_expiry)},
                                  {"lm_factor", std::to_string(lm_factor)}}) +
           "</refresh>";
}

// One store entry.
inline std::string store_entry(const std::string& directory, const std::string& limit = "100M",
                               const std::string& free_extra = "0", bool md5 = false,
                               const std::string& profiles = "", bool enabled = true) {
    return "<store>" +
           sectiontest::elements({{"enabled", enabled ? "true" : "false"},
                                  {"comment", "store"},
                                  {"profiles", profiles},
                                  {"directory", directory},
                                  {"size_limit", limit},
                                  {"free_extra", free_extra},
                                  {"md5", md5 ? "true" : "false"}}) +
           "</store>";
}

// A 200 response header text with further lines (each ending in CRLF).
inline std::string response(const std::string& lines = "") {
    return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n" + lines + "\r\n";
}

// The ways a global value of a section changes while the daemon runs.
enum class Change {
    LOAD,         // a file is loaded
    LOAD_REFUSED, // a file is loaded whose other section refuses its values
    FORM,         // the interface's form of the global fields is posted
};

inline const char* change_name(Change way) {
    return way == Change::LOAD ? "load" : way == Change::LOAD_REFUSED ? "refused load" : "form";
}

// Sets the global field `name` of the section to `text` the way given:
// `element` is the section's whole element with that value, for the loads.
// A refused load is one file holding the element and a redirect rule that
// cannot be built (port 0): the section gets back what it had. Returns
// whether the value is in force now.
inline bool change_global(Section& section, Change way, const std::string& name,
                          const std::string& text, const std::string& element) {
    if (way == Change::LOAD) {
        sectiontest::load(section, element);
        return true;
    }
    if (way == Change::FORM) {
        std::string query = "section=" + section.name + "&action=global";
        for (size_t i = 0; i < section.globals.size(); i++) {
            const Field& field = section.globals[i];
            query += "&F" + std::to_string(i) + "=" + (field.name == name ? text : field.text);
        }
        CGIMap args(query.c_str());
        Filebuf page;
        StringList errors = section.interface_action(&page, args, nullptr);
        EXPECT_TRUE(errors.empty()) << query;
        return errors.empty();
    }
    RedirectSection refusing;
    tinyxml2::XMLDocument doc;
    std::string xml = "<kestrivan>" + element +
                      "<redirect><enabled>true</enabled><rules><enabled>true</enabled>"
                      "<port>0</port></rules></redirect></kestrivan>";
    EXPECT_EQ(doc.Parse(xml.c_str()), tinyxml2::XML_SUCCESS) << doc.ErrorStr();
    std::vector<SectionLoad> staged;
    staged.push_back(section.prepare_load(&doc, 1));
    staged.push_back(refusing.prepare_load(&doc, 1));
    EXPECT_THROW(commit_loads(staged), ConfigError);
    return false;
}

class CacheTest : public sectiontest::ShippedSectionTest {
protected:
    CacheSection* cache = nullptr;
    sectiontest::Connection conn{
        "GET http://origin.test/ HTTP/1.1\r\nHost: origin.test\r\n\r\n"};

    void SetUp() override {
        ShippedSectionTest::SetUp();
        now_value = 1700000000;
        now_ms_past = 0;
        performance_log = new PerformanceLog();
        cache = new CacheSection();
        cache_section = cache;
        cache->clock = test_clock;
        cache->clock_ms = test_clock_ms;
        configure();
    }

    // A new section in place of the current one, as a restart makes it
    // (the old one's journals closed; its objects are left, as at exit).
    void restart(const std::string& globals = "", const std::string& rules = refresh_rule()) {
        delete cache;
        cache = new CacheSection();
        cache_section = cache;
        cache->clock = test_clock;
        cache->clock_ms = test_clock_ms;
        configure(globals, rules);
    }
    void TearDown() override {
        cache_section = nullptr;
        ShippedSectionTest::TearDown();
    }

    // The cache section's element: the given global elements, then those
    // of enabled, 64 MiB of memory, 8 MiB objects at most that they do not
    // give, and the rules.
    static std::string cache_element(const std::string& globals = "",
                                     const std::string& rules = refresh_rule()) {
        return "<cache>" +
               sectiontest::with_defaults(globals, {{"enabled", "true"},
                                                    {"memory_size", "64M"},
                                                    {"memory_free_extra", "1M"},
                                                    {"max_size", "8M"},
                                                    {"prefetch_window", "60"}}) +
               rules + "</cache>";
    }

    // Loads the cache section's element made of these.
    void configure(const std::string& globals = "", const std::string& rules = refresh_rule()) {
        sectiontest::load(*cache, cache_element(globals, rules));
    }

    // A writing open for the URL with the header text.
    CACHEMAP* create(const std::string& url, const std::string& header = response(),
                     int flags = CACHE_WRITING) {
        return cache->cache_open(conn.get(), url.c_str(), header.c_str(), flags);
    }

    // A finished object holding the body; the writer's reference is given
    // back. false when it could not be created.
    bool store(const std::string& url, const std::string& header, const std::string& body) {
        CACHEMAP* object = create(url, header);
        if (object == nullptr)
            return false;
        if (!body.empty() && cache->add(object, body.data(), static_cast<unsigned>(body.size())) != 0)
            return false;
        cache->cache_close(object, true);
        return true;
    }

    // The error log holds the text anywhere in a line.
    bool log_contains(const std::string& text) {
        return logtest::read_file(log_path).find(text) != std::string::npos;
    }

    CACHEMAP* lookup(const std::string& url, int flags = 0) {
        return cache->cache_open(nullptr, url.c_str(), nullptr, flags);
    }

    // The body of a finished object, read as a buffered request reads it.
    std::string body_of(CACHEMAP* object) {
        Filebuf* body = cache->read_filebuf(object);
        if (body == nullptr)
            return "<none>";
        std::string text(body->data != nullptr ? body->data : "", body->size);
        delete body;
        return text;
    }

    // Deletes every queued file, as the unlink thread does.
    void unlink_all() {
        while (cache->unlink_one(false)) {
        }
    }
};

// A cache with one store in the test's directory ("<dir>/store").
class StoreTest : public CacheTest {
protected:
    std::string store_dir;
    std::string store_xml; // the store entries configure_stores loaded last

    void SetUp() override {
        CacheTest::SetUp();
        store_dir = dir + "/store";
        configure_stores();
    }

    // Loads the cache with the given store entries (one store in store_dir
    // by default) and further global elements.
    void configure_stores(const std::string& stores = "", const std::string& globals = "") {
        store_xml = stores.empty() ? store_entry(store_dir) : stores;
        configure(globals + store_xml);
    }
    void restart_stores(const std::string& globals = "") { restart(globals + store_xml); }

    Store* first_store() { return cache->stores.front(); }
    std::string file_of(const std::string& url, Store* store = nullptr) {
        char path[1024];
        store_file_path(store != nullptr ? store : first_store(), url.c_str(), path, sizeof path);
        return path;
    }
    std::string journal() { return logtest::read_file(store_dir + "/journal"); }
    static off_t file_size(const std::string& path) {
        struct stat status;
        return stat(path.c_str(), &status) == 0 ? status.st_size : -1;
    }
};

} // namespace cachetest
