// The DNS cache: one resolver call per name while the entry is young,
// time-outs remembered briefly and other failures never, literals never
// touched, purge and cleaning.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <string.h>
#include <time.h>

#include <map>
#include <string>

#include "core/global.h"
#include "core/hash.h"
#include "core/mem.h"
#include "iface/performance.h"
#include "net/dnscache.h"
#include "support/log_test_support.h"

namespace {

// The names the fake resolver knows, the h_errno it gives for names that
// fail in a particular way (others fail leaving h_errno alone), and every
// name it was asked.
std::map<std::string, std::string> known;
std::map<std::string, int> failing;
std::vector<std::string> asked;

// Each name is pushed onto `asked` before the lookup, so `asked.size()` counts resolver calls,
// failed ones included. A known name gives a freshly allocated HOSTENT holding its 4-byte IPv4
// address. An unknown name gives NULL and sets h_errno only if it is in `failing`; otherwise
// whatever h_errno already held stays.
HOSTENT* fake_resolver(const char* name) {
    asked.push_back(name);
    auto found = known.find(name);
    if (found == known.end()) {
        auto failure = failing.find(name);
        if (failure != failing.end())
            h_errno = failure->second;
        return NULL;
    }
    HOSTENT* host = static_cast<HOSTENT*>(xmalloc(sizeof(HOSTENT)));
    host->addr = static_cast<char*>(xmalloc(4));
    host->length = 4;
    inet_pton(AF_INET, found->second.c_str(), host->addr);
    return host;
}

// Turns a HOSTENT into its dotted text and frees it with hostent_free. Tests can therefore pass a
// net_dns result straight in and compare strings without leaking.
std::string text_of(HOSTENT* host) {
    char text[INET_ADDRSTRLEN] = "";
    if (host != NULL)
        inet_ntop(AF_INET, host->addr, text, sizeof text);
    hostent_free(host);
    return text;
}

class DnsCacheTest : public logtest::LogDirTest {
protected:
    void SetUp() override {
        LogDirTest::SetUp();
        loglevel = 0x0FFFFFFF; // debug lines too
        global = new GLOBAL();
        // Each test starts from new, empty cache and failure tables, so stamps and counts left by
        // one test never reach another.
        pthread_mutex_init(&global->dnscache_lock, NULL);
        global->dnscache = hash_create(8111);
        global->dnsfailures = hash_create(DNS_FAILURE_CHAINS);
        performance_log = new PerformanceLog();
        // net_dns reaches the resolver through this pointer, which lets every test count and steer
        // lookups without the network.
        dnscache_resolver = fake_resolver;
        known = {{"www.example.test", "192.0.2.10"}};
        // TRY_AGAIN is the time-out kind of failure, the only kind the failures table keeps.
        failing = {{"hung.test", TRY_AGAIN}};
        asked.clear();
    }

    // Both tables are searched by the lower-case name, which is the key even when the request was
    // made in capitals.
    HASH_ENTRY* entry(const char* key) { return hash_search(global->dnscache, key); }
    HASH_ENTRY* failure(const char* key) { return hash_search(global->dnsfailures, key); }
    std::string log() { return logtest::read_file(log_path); }
};

// The first call misses and asks the resolver; the second, in lower case, finds the same key, so
// the counters show one miss and one hit.
TEST_F(DnsCacheTest, NameInCapitalsAndInLowerCaseCostsOneLookup) {
    known["WWW.EXAMPLE.TEST"] = "192.0.2.10";
    EXPECT_EQ(text_of(net_dns("WWW.EXAMPLE.TEST")), "192.0.2.10");
    EXPECT_EQ(text_of(net_dns("www.example.test")), "192.0.2.10");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0], "WWW.EXAMPLE.TEST"); // the resolver gets the name as given
    EXPECT_EQ(performance_log->dns_miss.load(), 1u);
    EXPECT_EQ(performance_log->dns_hit.load(), 1u);
    EXPECT_NE(log().find("DNS: cache: insert: www.example.test -> 192.0.2.10"), std::string::npos);
    EXPECT_NE(log().find("DNS: cache: hit: www.example.test -> 192.0.2.10"), std::string::npos);
}

// The age limit is inclusive: an entry exactly DNS_CACHE_TIMEOUT seconds old is still used. One
// second older forces a new lookup, which replaces both the stored address and the stamp.
TEST_F(DnsCacheTest, EntryIsUsedAt600SecondsAndReplacedAt601) {
    ASSERT_EQ(text_of(net_dns("www.example.test")), "192.0.2.10");
    ASSERT_NE(entry("www.example.test"), nullptr);

    entry("www.example.test")->stamp = time(NULL) - DNS_CACHE_TIMEOUT;
    EXPECT_EQ(text_of(net_dns("www.example.test")), "192.0.2.10");
    EXPECT_EQ(asked.size(), 1u);

    known["www.example.test"] = "192.0.2.99";
    entry("www.example.test")->stamp = time(NULL) - DNS_CACHE_TIMEOUT - 1;
    EXPECT_EQ(text_of(net_dns("www.example.test")), "192.0.2.99");
    EXPECT_EQ(asked.size(), 2u);
    ASSERT_NE(entry("www.example.test"), nullptr);
    EXPECT_STREQ(static_cast<char*>(entry("www.example.test")->value), "192.0.2.99");
    EXPECT_GE(entry("www.example.test")->stamp, time(NULL) - 5);
}

// How a lookup fails, and whether the next request is spared the resolver.
struct FailureCase {
    const char* name;
    int h_error; // what the resolver leaves in h_errno; -1: nothing
    bool remembered;
};

class DnsFailureTest : public DnsCacheTest, public ::testing::WithParamInterface<FailureCase> {};

// The two requests differ only in case, so a remembered failure spares the second one. A failure
// that is not remembered sends both to the resolver.
TEST_P(DnsFailureTest, OnlyATimeOutSparesTheNextRequestTheResolver) {
    const FailureCase& c = GetParam();
    failing.clear();
    if (c.h_error >= 0)
        failing["nothing.invalid"] = c.h_error;
    // A time-out left over from an earlier call of this thread is no answer
    // about this name.
    h_errno = TRY_AGAIN;
    EXPECT_EQ(net_dns("nothing.invalid"), nullptr);
    EXPECT_EQ(net_dns("Nothing.invalid"), nullptr);
    EXPECT_EQ(asked.size(), c.remembered ? 1u : 2u);
    EXPECT_EQ(entry("nothing.invalid"), nullptr);
    // A failed name never gets a cache entry; only a time-out gets a failures entry and raises
    // dnsfailures_count.
    EXPECT_EQ(failure("nothing.invalid") != nullptr, c.remembered);
    EXPECT_EQ(global->dnsfailures_count, c.remembered ? 1 : 0);
    // Each request that gets no address is a failure, asked or remembered.
    EXPECT_EQ(performance_log->dns_fail.load(), 2u);
    EXPECT_EQ(logtest::run("grep -c 'error: DNS: failed: nothing.invalid' " + log_path), "2\n");
}

// Only TRY_AGAIN is remembered. "Unsaid" leaves the stale TRY_AGAIN in h_errno, and it must still
// not count as a time-out.
INSTANTIATE_TEST_SUITE_P(Kinds, DnsFailureTest,
                         ::testing::Values(FailureCase{"TimedOut", TRY_AGAIN, true},
                                           FailureCase{"NoSuchName", HOST_NOT_FOUND, false},
                                           FailureCase{"NoAddress", NO_DATA, false},
                                           FailureCase{"Internal", NETDB_INTERNAL, false},
                                           FailureCase{"Unsaid", -1, false}),
                         [](const ::testing::TestParamInfo<FailureCase>& info) {
                             return std::string(info.param.name);
                         });

// A failure stamped DNS_FAILURE_TTL - 2 seconds ago still spares the resolver. Unlike a cache
// entry, it expires once its age reaches DNS_FAILURE_TTL exactly.
TEST_F(DnsCacheTest, TimedOutNameIsAskedAgainAfterItsInterval) {
    EXPECT_EQ(net_dns("hung.test"), nullptr);
    ASSERT_NE(failure("hung.test"), nullptr);
    failure("hung.test")->stamp = time(NULL) - DNS_FAILURE_TTL + 2;
    EXPECT_EQ(net_dns("HUNG.test"), nullptr);
    EXPECT_EQ(asked.size(), 1u);

    // The server answers again: once the interval is over, the name resolves
    // and is cached as usual.
    known["hung.test"] = "192.0.2.7";
    // When the expired name then resolves, its failure entry is removed and the count drops to 0.
    // The third call below is a plain cache hit and does not ask again.
    failure("hung.test")->stamp = time(NULL) - DNS_FAILURE_TTL;
    EXPECT_EQ(text_of(net_dns("hung.test")), "192.0.2.7");
    EXPECT_EQ(asked.size(), 2u);
    EXPECT_EQ(failure("hung.test"), nullptr);
    EXPECT_EQ(global->dnsfailures_count, 0);
    EXPECT_EQ(text_of(net_dns("hung.test")), "192.0.2.7");
    EXPECT_EQ(asked.size(), 2u);
}

// The three time-outs cost 3 calls. Afterwards hung.test (purged) and old.test (cleaned at exactly
// the TTL) are asked again, while young.test is spared, for 5 calls in all.
TEST_F(DnsCacheTest, PurgeAndCleaningForgetTimeOuts) {
    failing["old.test"] = TRY_AGAIN;
    failing["young.test"] = TRY_AGAIN;
    EXPECT_EQ(net_dns("hung.test"), nullptr);
    EXPECT_EQ(net_dns("old.test"), nullptr);
    EXPECT_EQ(net_dns("young.test"), nullptr);
    ASSERT_EQ(global->dnsfailures_count, 3);

    net_dns_purge("Hung.Test");
    EXPECT_EQ(failure("hung.test"), nullptr);
    failure("old.test")->stamp = time(NULL) - DNS_FAILURE_TTL;
    failure("young.test")->stamp = time(NULL) - DNS_FAILURE_TTL + 30;
    dnscache_clean(NULL);
    EXPECT_EQ(failure("old.test"), nullptr);
    EXPECT_NE(failure("young.test"), nullptr);
    EXPECT_EQ(global->dnsfailures_count, 1);

    EXPECT_EQ(net_dns("hung.test"), nullptr);
    EXPECT_EQ(net_dns("old.test"), nullptr);
    EXPECT_EQ(net_dns("young.test"), nullptr);
    EXPECT_EQ(asked.size(), 5u);
}

// The failures table is capped at DNS_FAILURES_MAX. Names n0 to n(MAX-1) fill it, and n(MAX) is
// left as the newcomer.
TEST_F(DnsCacheTest, RememberedTimeOutsAreBounded) {
    for (int i = 0; i < DNS_FAILURES_MAX + 1; i++)
        failing["n" + std::to_string(i) + ".test"] = TRY_AGAIN;
    for (int i = 0; i < DNS_FAILURES_MAX; i++)
        EXPECT_EQ(net_dns(("n" + std::to_string(i) + ".test").c_str()), nullptr);
    ASSERT_EQ(global->dnsfailures_count, DNS_FAILURES_MAX);

    // Full, nothing expired: the new name is asked each time.
    std::string last = "n" + std::to_string(DNS_FAILURES_MAX) + ".test";
    EXPECT_EQ(net_dns(last.c_str()), nullptr);
    EXPECT_EQ(failure(last.c_str()), nullptr);
    EXPECT_EQ(global->dnsfailures_count, DNS_FAILURES_MAX);

    // Once some have expired they make room.
    failure("n0.test")->stamp = time(NULL) - DNS_FAILURE_TTL;
    failure("n1.test")->stamp = time(NULL) - DNS_FAILURE_TTL;
    // Adding this failure drops both expired entries: MAX - 2 + 1 leaves MAX - 1. The newcomer is
    // kept, so the next call for it does not reach the resolver.
    EXPECT_EQ(net_dns(last.c_str()), nullptr);
    EXPECT_NE(failure(last.c_str()), nullptr);
    EXPECT_EQ(failure("n0.test"), nullptr);
    EXPECT_EQ(global->dnsfailures_count, DNS_FAILURES_MAX - 1);
    size_t asked_before = asked.size();
    EXPECT_EQ(net_dns(last.c_str()), nullptr);
    EXPECT_EQ(asked.size(), asked_before);
}

// An address literal is parsed and returned as it is: no resolver call, no cache entry and no
// counter change. Purging a literal, NULL or an empty name logs nothing.
TEST_F(DnsCacheTest, LiteralsBypassResolverCacheAndCounters) {
    EXPECT_EQ(text_of(net_dns("10.1.2.3")), "10.1.2.3");
    EXPECT_TRUE(asked.empty());
    EXPECT_EQ(entry("10.1.2.3"), nullptr);
    EXPECT_EQ(performance_log->dns_hit.load() + performance_log->dns_miss.load() +
                  performance_log->dns_fail.load(),
              0u);

    net_dns_purge("10.1.2.3");
    net_dns_purge(NULL);
    net_dns_purge("");
    EXPECT_EQ(log().find("purged dns"), std::string::npos);
}

// Purging in mixed case removes the lower-case key, so the next lookup asks the resolver again,
// for 2 calls.
TEST_F(DnsCacheTest, PurgeRemovesTheNameWhateverItsCase) {
    ASSERT_EQ(text_of(net_dns("www.example.test")), "192.0.2.10");
    net_dns_purge("WWW.Example.Test");
    EXPECT_EQ(entry("www.example.test"), nullptr);
    EXPECT_NE(log().find("purged dns: www.example.test"), std::string::npos);
    EXPECT_EQ(text_of(net_dns("www.example.test")), "192.0.2.10");
    EXPECT_EQ(asked.size(), 2u);
}

TEST_F(DnsCacheTest, CleaningDropsOnlyEntriesOfTheCacheAge) {
    known["young.test"] = "192.0.2.1";
    known["old.test"] = "192.0.2.2";
    hostent_free(net_dns("young.test"));
    hostent_free(net_dns("old.test"));
    // Cleaning keeps the entry 30 s inside DNS_CACHE_TIMEOUT and drops the one a second past it,
    // the same limit net_dns applies.
    entry("young.test")->stamp = time(NULL) - DNS_CACHE_TIMEOUT + 30;
    entry("old.test")->stamp = time(NULL) - DNS_CACHE_TIMEOUT - 1;
    dnscache_clean(NULL);
    EXPECT_NE(entry("young.test"), nullptr);
    EXPECT_EQ(entry("old.test"), nullptr);
}

// The resolver gets the full 605-character name, but the key is only its first DNS_CACHE_KEY_MAX
// characters. Here every one of those is 'a'.
TEST_F(DnsCacheTest, OverlongNameIsCutForTheKeyOnly) {
    std::string name(600, 'a');
    name += ".test";
    known[name] = "192.0.2.5";
    EXPECT_EQ(text_of(net_dns(name.c_str())), "192.0.2.5");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0], name);
    EXPECT_NE(entry(std::string(DNS_CACHE_KEY_MAX, 'a').c_str()), nullptr);
}

// With no process table there is nothing to store in or read from, so each call goes to the
// resolver, 2 in all, and still answers.
TEST_F(DnsCacheTest, WithoutTheProcessTableNamesStillResolve) {
    hash_destroy(global->dnscache);
    global->dnscache = NULL;
    EXPECT_EQ(text_of(net_dns("www.example.test")), "192.0.2.10");
    EXPECT_EQ(text_of(net_dns("www.example.test")), "192.0.2.10");
    EXPECT_EQ(asked.size(), 2u);
}

} // namespace
