// The limits, on an injected clock and under a time zone other than UTC:
// windows, refusals by time and by request quota, allowances, rates and
// their groups, counting (cached responses, 64-bit saturating counters, the
// upload size), the reset of counters when a window is over, the byte
// quotas charged before the bytes go (by many connections at once, settled
// with what moved, across a reset and a rebuild) and the request quota
// counted with its check (by many connections at once, once per request
// whatever checks, resets and ends follow).
#include <gtest/gtest.h>

#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <initializer_list>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/filebuf.h"
#include "filter/limits_section.h"
#include "http/header.h"
#include "net/connection.h"
#include "net/socket.h"
#include "support/filter_test_support.h"

using sectiontest::Connection;
using sectiontest::elements;

namespace {

time_t fake_now;
time_t fake_clock() {
    return fake_now;
}

// The local time of a day in March 2024: Monday the 4th is weekday 1.
time_t local(int mday, int hour, int minute) {
    struct tm broken_down = {};
    broken_down.tm_year = 124;
    broken_down.tm_mon = 2;
    broken_down.tm_mday = mday;
    broken_down.tm_hour = hour;
    broken_down.tm_min = minute;
    broken_down.tm_isdst = -1;
    return mktime(&broken_down);
}

// A "rules" entry: every field at its neutral value unless given.
// Runs work(i) for i in 0..count-1 on threads of their own, released
// together once all are started, so that the checks really race.
template <typename Work>
void all_at_once(int count, Work work) {
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < count; i++)
        threads.emplace_back([&, i] {
            ready++;
            while (ready.load() < count)
                std::this_thread::yield();
            work(i);
        });
    for (std::thread& thread : threads)
        thread.join();
}

std::string rule(std::initializer_list<std::pair<std::string, std::string>> given) {
    std::map<std::string, std::string> fields = {
        {"enabled", "true"},    {"comment", ""},        {"groups", ""},
        {"profiles", ""},       {"block", "false"},     {"template", ""},
        {"download_limit", "0"}, {"upload_limit", "0"}, {"request_limit", "0"},
        {"rate", "0"},          {"time_mode", "span"},  {"options", ""},
    };
    for (const auto& field : given)
        fields[field.first] = field.second;
    std::string text = "<rules>";
    // Definition order, so the file reads as a saved one would.
    for (const char* name : {"enabled", "comment", "groups", "profiles", "block", "template",
                             "months", "days", "weekdays", "hours", "minutes", "download_limit",
                             "upload_limit", "request_limit", "rate", "time_mode", "options"})
        if (fields.count(name))
            text += "<" + std::string(name) + ">" + fields[name] + "</" + name + ">";
    return text + "</rules>";
}

class LimitsTest : public filtertest::FilterSectionTest {
protected:
    void SetUp() override {
        FilterSectionTest::SetUp();
        // Windows are local time: a zone far from UTC shows any mix-up.
        setenv("TZ", "America/New_York", 1);
        tzset();
        limit_section = new LimitSection();
        limit_section->clock = fake_clock;
        fake_now = local(5, 12, 30); // Tuesday 12:30
    }
    void configure(const std::string& rules, const char* enabled = "true") {
        sectiontest::load(*limit_section,
                          "<limits>" + elements({{"enabled", enabled}}) + rules + "</limits>");
    }

    // A connection with a request read (its body empty) and a client socket.
    Connection& asked(const std::string& profiles = "", const std::string& header = "") {
        Connection& connection = request("http://www.test/", profiles, header);
        connection.attach_client();
        connection->body = new Filebuf();
        return connection;
    }

    // One whole request: checked, given the response size, counted.
    bool served(int64_t bytes_down = 0, const std::string& profiles = "") {
        Connection& connection = asked(profiles);
        bool refused = limit_section->check_and_block(connection.get());
        connection->bytes_down = bytes_down;
        limit_section->update(connection.get());
        return refused;
    }

    Limit& first() { return limit_section->rules.front(); }
};

TEST_F(LimitsTest, WindowsByPartAndMode) {
    const std::string weekdays_hours = "<weekdays>Monday,Friday</weekdays><hours>9,17</hours>";
    struct Case {
        std::string parts; // the range fields of the entry
        const char* mode;
        time_t at;
        bool active;
    } cases[] = {
        {"", "span", local(5, 3, 0), true}, // no part: always
        {"<hours>12,13</hours>", "each_part", local(5, 12, 30), true},
        {"<hours>12,13</hours>", "each_part", local(5, 13, 59), true},
        {"<hours>12,13</hours>", "each_part", local(5, 14, 0), false},
        // Monday to Friday, 9:00 to 17:59: recurring, or one stretch.
        {weekdays_hours, "each_part", local(5, 8, 0), false},
        {weekdays_hours, "each_part", local(5, 10, 0), true},
        {weekdays_hours, "each_part", local(9, 10, 0), false}, // Saturday
        {weekdays_hours, "span", local(5, 8, 0), true},
        {weekdays_hours, "span", local(4, 8, 0), false},
        {weekdays_hours, "span", local(8, 17, 59), true},
        {weekdays_hours, "span", local(8, 18, 0), false},
        {"<months>February,April</months>", "span", local(5, 0, 0), true}, // March is inside
        {"<months>April,May</months>", "span", local(5, 0, 0), false},
        {"<days>1,4</days>", "each_part", local(5, 0, 0), false},
        {"<minutes>0,29</minutes>", "each_part", local(5, 12, 30), false},
        // A part switched off takes no part.
        {"<hours active=\"false\">1,2</hours>", "each_part", local(5, 12, 30), true},
    };
    for (const Case& c : cases) {
        std::string entry = rule({{"time_mode", c.mode}});
        entry.insert(entry.find("<download_limit>"), c.parts);
        configure(entry);
        struct tm now;
        localtime_r(&c.at, &now);
        EXPECT_EQ(first().window_active(now), c.active) << c.parts << " " << c.mode << " "
                                                       << asctime(&now);
    }
}

TEST_F(LimitsTest, TimeBlockAndRequestQuotaRefuse) {
    configure(rule({{"block", "true"}, {"hours", "12,13"}, {"time_mode", "each_part"}}));
    Connection& noon = asked();
    noon->variables["REASON"] = "left over";
    EXPECT_TRUE(limit_section->check_and_block(noon.get()));
    std::string reply = noon.sent();
    EXPECT_NE(reply.find("<title>Page Blocked</title>"), std::string::npos) << reply;
    EXPECT_NE(reply.find("Filter: User Limits<br>\nReason: Time Limits"), std::string::npos);
    EXPECT_EQ(noon->variables["LIMIT_TYPE"], "Time Limits");
    filtertest::expect_refusal_record(noon->log, "limit-section", "time limit restrictions");
    EXPECT_TRUE(logged("blocked: time limit restrictions"));
    fake_now = local(5, 14, 0);
    EXPECT_FALSE(served());

    // The first ten requests of the window pass, the eleventh gets the
    // rule's page; refused requests go on counting.
    configure(rule({{"request_limit", "10"}, {"template", "noaccess"}}));
    for (int i = 0; i < 10; i++)
        EXPECT_FALSE(served()) << i;
    Connection& eleventh = asked();
    EXPECT_TRUE(limit_section->check_and_block(eleventh.get()));
    EXPECT_NE(eleventh.sent().find("<title>Access denied</title>"), std::string::npos);
    EXPECT_EQ(eleventh->variables["REASON"], "Max Requests");
    EXPECT_EQ(eleventh->log.filtering_reason, "max-requests restrictions");
    limit_section->update(eleventh.get());
    EXPECT_EQ(first().counters->requests(), 11u);
    configure(rule({{"request_limit", "10"}}));
    Connection& built_in = asked();
    first().counters->add_requests(10);
    EXPECT_TRUE(limit_section->check_and_block(built_in.get()));
    EXPECT_NE(built_in.sent().find("<title>Request limit exceeded</title>"), std::string::npos);

    // Not counted: a quota of 1 never refuses.
    configure(rule({{"request_limit", "1"}, {"options", "not_counted"}}));
    for (int i = 0; i < 3; i++)
        EXPECT_FALSE(served()) << i;
    EXPECT_EQ(first().counters->requests(), 0u);
}

TEST_F(LimitsTest, AllowancesAreWhatIsLeftOfTheSmallestQuota) {
    // Nothing applies: both unlimited, no line, no flag.
    configure(rule({{"download_limit", "1000"}, {"profiles", "staff"}}));
    Connection& outside = asked();
    outside->down_allowance = 5;
    EXPECT_FALSE(limit_section->check_and_block(outside.get()));
    EXPECT_EQ(outside->down_allowance, -1);
    EXPECT_EQ(outside->up_allowance, -1);
    EXPECT_EQ(outside->flags & CONN_LIMIT_COUNT_CACHED, 0u);
    EXPECT_FALSE(logged("transfer download limit: 4294967295"));

    // 1500 counted against 1000: nothing left, never negative.
    configure(rule({{"download_limit", "1000"}, {"upload_limit", "2k"},
                    {"options", "count_cached"}}));
    first().counters->add(QUOTA_DOWN, 1500);
    Connection& spent = asked();
    EXPECT_FALSE(limit_section->check_and_block(spent.get()));
    EXPECT_EQ(spent->down_allowance, 0);
    EXPECT_EQ(spent->variables["DOWNLOADLIMIT"], "1000");
    EXPECT_EQ(spent->up_allowance, 2048);
    EXPECT_EQ(spent->variables["UPLOADLIMIT"], "2048");
    EXPECT_NE(spent->flags & CONN_LIMIT_COUNT_CACHED, 0u);
    EXPECT_TRUE(logged("transfer download limit: 0"));
    EXPECT_TRUE(logged("transfer upload limit: 2048"));

    // Remaining 5000 and 3000: 3000, in either order.
    for (bool smaller_first : {true, false}) {
        std::string small = rule({{"download_limit", "4000"}});
        std::string large = rule({{"download_limit", "6000"}});
        configure(smaller_first ? small + large : large + small);
        for (Limit& each : limit_section->rules)
            each.counters->add(QUOTA_DOWN, 1000);
        Connection& both = asked();
        limit_section->check_and_block(both.get());
        EXPECT_EQ(both->down_allowance, 3000) << smaller_first;
        EXPECT_EQ(both->variables["DOWNLOADLIMIT"], "4000");
    }

    // Off or bypassed: reset to unlimited and nothing else.
    configure(rule({{"download_limit", "1000"}}), "false");
    Connection& off = asked();
    off->down_allowance = 5;
    EXPECT_FALSE(limit_section->check_and_block(off.get()));
    EXPECT_EQ(off->down_allowance, -1);
    configure(rule({{"block", "true"}}));
    Connection& bypassed = asked();
    bypassed->bypass = BYPASS_LIMITS;
    EXPECT_FALSE(limit_section->check_and_block(bypassed.get()));
}

// The rate of the rules that apply: the first, replaced by any lower one
// (0 included); it lasts for the requests the rules cover.
TEST_F(LimitsTest, RatesAndTheirGroups) {
    struct Case {
        std::vector<const char*> rates;
        unsigned expected; // 0: no group
    } cases[] = {
        {{"100000", "50000"}, 50000},
        {{"50000", "100000"}, 50000},
        {{"100000", "0"}, 0},
        {{"100000", "0", "70000"}, 70000}, // after 0 nothing is chosen yet
        {{"0", "20000"}, 20000},
    };
    for (const Case& c : cases) {
        std::string rules;
        for (const char* rate : c.rates)
            rules += rule({{"rate", rate}});
        configure(rules);
        Connection& connection = asked();
        limit_section->check_and_block(connection.get());
        Socket* client = connection->client;
        EXPECT_EQ(client->read_rate, nullptr);
        unsigned chosen = client->write_rate != nullptr ? client->write_rate->rate : 0;
        EXPECT_EQ(chosen, c.expected) << c.rates.size() << " rules";
    }

    // Shared: every connection of the rule gets the rule's group; otherwise
    // each request has its own.
    configure(rule({{"rate", "30000"}, {"options", "shared_rate"}, {"profiles", "shared"}}) +
              rule({{"rate", "40000"}, {"profiles", "own"}}));
    Connection& a = asked("shared");
    Connection& b = asked("shared");
    Connection& c = asked("own");
    Connection& d = asked("own");
    for (Connection* connection : {&a, &b, &c, &d})
        limit_section->check_and_block(connection->get());
    EXPECT_EQ(a->client->write_rate, first().group);
    EXPECT_EQ(b->client->write_rate, first().group);
    EXPECT_EQ(first().group->count, 3); // the rule and two sockets
    EXPECT_NE(c->client->write_rate, d->client->write_rate);
    EXPECT_EQ(c->client->write_rate->count, 1); // the socket alone

    // A later request on the same connection that no rule covers keeps no
    // rate of an earlier one.
    c->profiles = StringList("", ',');
    limit_section->check_and_block(c.get());
    EXPECT_EQ(c->client->write_rate, nullptr);
    a->profiles = StringList("", ',');
    limit_section->check_and_block(a.get());
    EXPECT_EQ(first().group->count, 2);
    // A rebuild lets go of the rule's hold; the socket keeps the group alive.
    LimitGroup* kept = first().group;
    configure("");
    EXPECT_EQ(b->client->write_rate, kept);
    EXPECT_EQ(kept->count, 1);
}

TEST_F(LimitsTest, CountingCachedResponsesUploadsAndSaturation) {
    configure(rule({{"download_limit", "1M"}, {"profiles", "plain"}}) +
              rule({{"download_limit", "1M"}, {"options", "count_cached"}, {"profiles", "cached"}}));
    CACHEMAP* object = reinterpret_cast<CACHEMAP*>(&fake_now); // never looked into
    struct Case {
        const char* profiles;
        bool cached;
        bool storing;
        uint64_t counted;
    } cases[] = {
        {"plain", false, false, 700}, {"plain", true, false, 0}, {"plain", true, true, 700},
        {"cached", true, false, 700},
    };
    for (const Case& c : cases) {
        for (Limit& each : limit_section->rules)
            each.counters->clear();
        Connection& connection = asked(c.profiles);
        limit_section->check_and_block(connection.get());
        connection->bytes_down = 700;
        connection->cachemap = c.cached ? object : nullptr;
        if (c.storing)
            connection->flags |= CONN_CACHE_STORE;
        limit_section->update(connection.get());
        connection->cachemap = nullptr;
        const Limit& counted = std::string(c.profiles) == "plain" ? limit_section->rules.front()
                                                                  : limit_section->rules.back();
        EXPECT_EQ(counted.counters->used(QUOTA_DOWN), c.counted)
            << c.profiles << c.cached << c.storing;
        EXPECT_EQ(connection->bytes_down, 0); // consumed: never counted twice
    }

    // The upload is what the road sent upstream after the check; the check
    // starts it at 0, whatever an earlier request left.
    configure(rule({{"upload_limit", "1M"}, {"request_limit", "100"}}));
    Connection& post = asked("", "Content-Length: 300\r\n");
    post->bytes_up = 700;
    limit_section->check_and_block(post.get());
    EXPECT_EQ(post->bytes_up, 0);
    post->bytes_up = 300;
    limit_section->update(post.get());
    Connection& get = asked();
    get->bytes_up = 300; // left over from an earlier request
    limit_section->check_and_block(get.get());
    EXPECT_EQ(get->bytes_up, 0);
    limit_section->update(get.get());
    EXPECT_EQ(first().counters->used(QUOTA_UP), 300u);
    EXPECT_EQ(first().counters->requests(), 2u);

    // A connection on which no request arrived counts nothing.
    Connection& idle = asked();
    http_header_free(idle->request);
    idle->request = nullptr;
    limit_section->update(idle.get());
    EXPECT_EQ(first().counters->requests(), 2u);

    // 64-bit counters stop at their largest value.
    configure(rule({{"download_limit", "4000m"}}));
    first().counters->add(QUOTA_DOWN, UINT64_MAX - 5);
    EXPECT_FALSE(served(5000000000LL));
    EXPECT_EQ(first().counters->used(QUOTA_DOWN), UINT64_MAX);
    Connection& after = asked();
    limit_section->check_and_block(after.get());
    EXPECT_EQ(after->down_allowance, 0);
}

TEST_F(LimitsTest, CountersClearWhenTheWindowIsOver) {
    configure(rule({{"request_limit", "5"}, {"hours", "9,17"}, {"time_mode", "each_part"}}) +
              rule({{"request_limit", "5"}}));
    fake_now = local(5, 17, 30);
    for (int i = 0; i < 3; i++)
        served();
    limits_reset(nullptr);
    EXPECT_EQ(first().counters->requests(), 3u);
    fake_now = local(5, 17, 59);
    limits_reset(nullptr);
    EXPECT_EQ(first().counters->requests(), 3u);
    fake_now = local(5, 18, 0);
    limits_reset(nullptr);
    EXPECT_EQ(first().counters->requests(), 0u);
    // Every switch off: always in its window, never cleared by the timer.
    EXPECT_EQ(limit_section->rules.back().counters->requests(), 3u);
    // Any edit of the section starts every quota afresh.
    configure(rule({{"request_limit", "5"}}));
    EXPECT_EQ(first().counters->requests(), 0u);
}

// Many connections of one client at once, each charging before it sends:
// together they get the quota and not a byte more, whether each reserves a
// whole length or charges piece by piece, in either direction.
TEST_F(LimitsTest, ConnectionsAtOnceShareTheQuotaExactly) {
    struct Case {
        QuotaDirection direction;
        uint64_t piece; // what each cover adds
        int pieces;     // covers each connection tries
    } cases[] = {
        {QUOTA_UP, 80000, 1},   // uploads with a length
        {QUOTA_DOWN, 80000, 1}, // downloads with a length
        {QUOTA_UP, 1000, 80},   // chunked uploads
        {QUOTA_DOWN, 7, 12000}, // downloads without a length, in small pieces
    };
    const uint64_t quota = 100000;
    const int connections = 30;
    for (const Case& c : cases) {
        configure(rule({{"download_limit", "100000"}, {"upload_limit", "100000"}}));
        std::vector<Connection*> all;
        for (int i = 0; i < connections; i++) {
            all.push_back(&asked());
            ASSERT_FALSE(limit_section->check_and_block(all.back()->get()));
        }
        std::vector<uint64_t> covered(connections, 0);
        all_at_once(connections, [&](int i) {
            for (int n = 1; n <= c.pieces; n++) {
                if (!quota_cover(all[i]->get(), c.direction, c.piece * n))
                    break;
                covered[i] = c.piece * n;
            }
        });
        uint64_t total = 0;
        int whole = 0;
        for (uint64_t each : covered) {
            total += each;
            whole += each == c.piece * c.pieces ? 1 : 0;
        }
        SCOPED_TRACE(c.piece);
        EXPECT_EQ(first().counters->used(c.direction), total);
        EXPECT_LE(total, quota);
        EXPECT_GT(total, quota - c.piece); // nothing left that one piece fits
        EXPECT_LE(whole, 1);
        EXPECT_EQ(first().counters->used(c.direction == QUOTA_UP ? QUOTA_DOWN : QUOTA_UP), 0u);
        // Each request moved what it covered: settling changes nothing.
        for (int i = 0; i < connections; i++) {
            Connection& connection = *all[i];
            (c.direction == QUOTA_DOWN ? connection->bytes_down : connection->bytes_up) =
                static_cast<int64_t>(covered[i]);
            limit_section->update(connection.get());
        }
        EXPECT_EQ(first().counters->used(c.direction), total);
    }
}

// The end of a request settles its claim with what moved: a length reserved
// and not sent is given back, bytes that went without a cover are added; a
// give-back after the counters were cleared gives nothing back (no count
// below 0, none raised by the old window's charge), and a cover after the
// clearing charges the new window only.
TEST_F(LimitsTest, SettlingGivesBackWhatDidNotMoveInItsOwnWindow) {
    struct Case {
        const char* name;
        uint64_t reserved;  // covered before the transfer
        uint64_t moved;     // what the request sent in the end
        bool cleared;       // the window ended in between
        uint64_t later;     // covered after the clearing (total)
        uint64_t expected;  // counted after the settling
    } cases[] = {
        {"sent whole", 5000, 5000, false, 0, 15000},
        {"sent a part", 5000, 1200, false, 0, 11200},
        {"never sent", 5000, 0, false, 0, 10000},
        {"sent more uncovered", 0, 700, false, 0, 10700},
        {"cleared, not sent", 5000, 0, true, 0, 0},
        {"cleared, sent a part", 5000, 1200, true, 0, 0},
        {"cleared, more covered after, not needed", 5000, 5000, true, 8000, 0},
        {"cleared, less sent than covered after", 5000, 6000, true, 8000, 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        configure(rule({{"upload_limit", "100000"}, {"hours", "9,17"},
                        {"time_mode", "each_part"}}));
        fake_now = local(5, 12, 30);
        first().counters->add(QUOTA_UP, 10000); // the client's other requests
        Connection& connection = asked();
        ASSERT_FALSE(limit_section->check_and_block(connection.get()));
        ASSERT_TRUE(quota_cover(connection.get(), QUOTA_UP, c.reserved));
        if (c.cleared) {
            fake_now = local(5, 18, 0);
            limits_reset(nullptr);
            ASSERT_EQ(first().counters->used(QUOTA_UP), 0u);
            ASSERT_TRUE(quota_cover(connection.get(), QUOTA_UP, c.later));
        }
        connection->bytes_up = static_cast<int64_t>(c.moved);
        limit_section->update(connection.get());
        EXPECT_EQ(first().counters->used(QUOTA_UP), c.expected);
        // Settled once: a second end of the request changes nothing.
        limit_section->update(connection.get());
        EXPECT_EQ(first().counters->used(QUOTA_UP), c.expected);
    }
}

// Which rules a cover charges: every counted rule with a quota that way, all
// of them or none; a response from the cache only those that count cached
// responses (fixed by its first charge, even when the request lets go of
// the object before it is settled); never an uncounted rule. A request
// checked again gives its first charges back.
TEST_F(LimitsTest, CoversChargeEveryCountingRuleOrNone) {
    configure(rule({{"download_limit", "1000"}, {"options", "count_cached"}}) +
              rule({{"download_limit", "600"}}) +
              rule({{"download_limit", "300"}, {"options", "not_counted"}}) +
              rule({{"upload_limit", "50"}}));
    auto used = [](int index) {
        auto rule = limit_section->rules.begin();
        std::advance(rule, index);
        return std::vector<uint64_t>{rule->counters->used(QUOTA_DOWN),
                                     rule->counters->used(QUOTA_UP)};
    };
    using Counts = std::vector<uint64_t>;
    Connection& miss = asked();
    ASSERT_FALSE(limit_section->check_and_block(miss.get()));
    EXPECT_EQ(miss->down_allowance, 300); // the uncounted rule caps each request
    EXPECT_TRUE(quota_cover(miss.get(), QUOTA_DOWN, 500));
    EXPECT_FALSE(quota_cover(miss.get(), QUOTA_DOWN, 700)); // the second rule has 100 left
    EXPECT_EQ(used(0), Counts({500, 0}));
    EXPECT_EQ(used(1), Counts({500, 0}));
    EXPECT_EQ(used(2), Counts({0, 0}));
    EXPECT_EQ(quota_left(miss.get(), QUOTA_DOWN), 100u);
    miss->bytes_down = 500;
    limit_section->update(miss.get());

    // From the cache: the first rule alone counts, and holds 500 more.
    CACHEMAP* object = reinterpret_cast<CACHEMAP*>(&fake_now); // never looked into
    Connection& hit = asked();
    ASSERT_FALSE(limit_section->check_and_block(hit.get()));
    hit->cachemap = object;
    EXPECT_EQ(quota_left(hit.get(), QUOTA_DOWN), 500u);
    EXPECT_TRUE(quota_cover(hit.get(), QUOTA_DOWN, 400));
    hit->cachemap = nullptr; // let go before the end
    hit->bytes_down = 400;
    limit_section->update(hit.get());
    EXPECT_EQ(used(0), Counts({900, 0}));
    EXPECT_EQ(used(1), Counts({500, 0}));

    // Checked twice (the Host header named the host): the first check's
    // reservation does not stay.
    Connection& twice = asked();
    ASSERT_FALSE(limit_section->check_and_block(twice.get()));
    EXPECT_TRUE(quota_cover(twice.get(), QUOTA_UP, 40));
    EXPECT_EQ(used(3), Counts({0, 40}));
    ASSERT_FALSE(limit_section->check_and_block(twice.get()));
    EXPECT_EQ(used(3), Counts({0, 0}));
    EXPECT_TRUE(quota_cover(twice.get(), QUOTA_UP, 50));
    EXPECT_FALSE(quota_cover(twice.get(), QUOTA_UP, 51));
    twice->bytes_up = 50;
    limit_section->update(twice.get());
    EXPECT_EQ(used(3), Counts({0, 50}));

    // A rebuild while a request holds its claim: the request goes on
    // against the counters it began with, the new rules start afresh.
    Connection& across = asked();
    ASSERT_FALSE(limit_section->check_and_block(across.get()));
    EXPECT_TRUE(quota_cover(across.get(), QUOTA_DOWN, 50));
    configure(rule({{"download_limit", "1000"}}));
    EXPECT_TRUE(quota_cover(across.get(), QUOTA_DOWN, 100));
    EXPECT_FALSE(quota_cover(across.get(), QUOTA_DOWN, 101));
    across->bytes_down = 100;
    limit_section->update(across.get());
    EXPECT_EQ(used(0), Counts({0, 0}));

    // Nothing applies: no claim, every cover passes and nothing counts.
    configure(rule({{"download_limit", "10"}, {"profiles", "staff"}}));
    Connection& outside = asked();
    ASSERT_FALSE(limit_section->check_and_block(outside.get()));
    EXPECT_FALSE(quota_limits(outside.get(), QUOTA_DOWN));
    EXPECT_TRUE(quota_cover(outside.get(), QUOTA_DOWN, 1000000));
    outside->bytes_down = 1000000;
    limit_section->update(outside.get());
    EXPECT_EQ(used(0), Counts({0, 0}));
}

// Many connections of one client checked at once against a request quota of
// N: the request is counted in one step with the check, so exactly N pass
// (all of them when fewer came), and every request is counted once, the
// refused ones too. A request checked twice (once its Host header named the
// host) keeps the place its first check counted.
TEST_F(LimitsTest, RequestsAtOnceGetExactlyTheRequestQuota) {
    struct Case {
        unsigned quota;
        int checks; // per request
    } cases[] = {{10, 1}, {10, 2}, {1, 1}, {29, 2}, {30, 1}, {45, 2}};
    const int connections = 30;
    const int rounds = 5;
    std::vector<Connection*> all;
    for (int i = 0; i < connections; i++)
        all.push_back(&asked());
    for (const Case& c : cases)
        for (int round = 0; round < rounds; round++) {
            SCOPED_TRACE(testing::Message() << "quota " << c.quota << ", " << c.checks
                                            << " checks, round " << round);
            // A second rule that never refuses counts every request as well.
            configure(rule({{"request_limit", std::to_string(c.quota)}}) +
                      rule({{"request_limit", "1000"}}));
            std::vector<int> passed(connections, 0);
            all_at_once(connections, [&](int i) {
                bool refused = false;
                for (int check = 0; check < c.checks && !refused; check++)
                    refused = limit_section->check_and_block(all[i]->get());
                passed[i] = refused ? 0 : 1;
            });
            int admitted = 0;
            for (int i = 0; i < connections; i++) {
                admitted += passed[i];
                std::string page = all[i]->sent();
                EXPECT_EQ(page.find("<title>Request limit exceeded</title>") != std::string::npos,
                          passed[i] == 0);
            }
            EXPECT_EQ(admitted, std::min<int>(static_cast<int>(c.quota), connections));
            for (const Limit& each : limit_section->rules)
                EXPECT_EQ(each.counters->requests(), static_cast<uint64_t>(connections));
            // Their ends count nothing more.
            for (Connection* connection : all)
                limit_section->update(connection->get());
            for (const Limit& each : limit_section->rules)
                EXPECT_EQ(each.counters->requests(), static_cast<uint64_t>(connections));
        }
}

// One request through the steps its road may take, and what the request
// counters hold afterwards: it is counted once in each counted rule that
// applies, at its check when it reaches one, else at its end; in the window
// it fell in; never twice, whatever checks and resets come in between.
TEST_F(LimitsTest, EachRequestIsCountedOnceInItsWindow) {
    enum Step {
        CHECK,                 // the limits check
        CHECK_AGAIN_ELSEWHERE, // checked again, the host giving other profiles
        COVER,                 // 100 bytes of the body charged before they go
        OTHER,                 // another request of the client is checked
        RESET,                 // 18:00: the windowed rule's window ends, the timer runs
        BYPASS,                // a bypass command lifts the limits
        END,                   // the request ends (update)
    };
    // Rule 0: a request quota of 3 and an upload quota, from 9:00 to 17:59;
    // rule 1: a request quota of 3 for "staff"; rule 2: not counted.
    const std::string rules =
        rule({{"request_limit", "3"}, {"upload_limit", "1000"}, {"hours", "9,17"},
              {"time_mode", "each_part"}}) +
        rule({{"request_limit", "3"}, {"profiles", "staff"}}) +
        rule({{"request_limit", "1"}, {"options", "not_counted"}});
    struct Case {
        const char* name;
        uint64_t counted_before; // by rule 0, of other requests
        std::vector<Step> steps;
        bool refused;
        uint64_t requests[3]; // counted by each rule afterwards
        uint64_t uploaded;    // bytes counted by rule 0 afterwards
    } cases[] = {
        {"refused before the check", 0, {END}, false, {1, 1, 0}, 0},
        {"refused before the check, ends after the window", 0, {RESET, END}, false, {0, 1, 0}, 0},
        {"passed", 0, {CHECK, COVER, END}, false, {1, 1, 0}, 100},
        {"refused by the quota", 3, {CHECK, END}, true, {4, 1, 0}, 0},
        {"the last place", 2, {CHECK, END}, false, {3, 1, 0}, 0},
        {"checked twice", 0, {CHECK, CHECK, END}, false, {1, 1, 0}, 0},
        // The next request of the connection, refused before its check, is
        // counted at its end.
        {"checked, then the next refused before the check", 0, {CHECK, END, END}, false,
         {2, 2, 0}, 0},
        {"checked twice at the last place", 2, {CHECK, CHECK, COVER, END}, false, {3, 1, 0}, 100},
        {"checked twice, another request refused in between", 2, {CHECK, OTHER, CHECK, END},
         false, {4, 1, 0}, 0},
        {"checked twice, a rule no longer applying", 0, {CHECK, CHECK_AGAIN_ELSEWHERE, END},
         false, {1, 0, 0}, 0},
        {"reset between check and end", 0, {CHECK, COVER, RESET, END}, false, {0, 1, 0}, 0},
        {"reset between the checks", 2, {CHECK, RESET, CHECK, END}, false, {0, 1, 0}, 0},
        {"bypass command after the check", 2, {CHECK, COVER, BYPASS, END}, false, {2, 0, 0}, 0},
        {"bypassed at the check", 0, {BYPASS, CHECK, END}, false, {0, 0, 0}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        configure(rules);
        fake_now = local(5, 17, 59);
        first().counters->add_requests(c.counted_before);
        Connection& connection = asked("staff");
        bool refused = false;
        for (Step step : c.steps)
            switch (step) {
            case CHECK_AGAIN_ELSEWHERE:
                connection->profiles = StringList("", ',');
                // fall through
            case CHECK:
                refused = limit_section->check_and_block(connection.get()) || refused;
                break;
            case OTHER:
                EXPECT_TRUE(limit_section->check_and_block(asked().get()));
                break;
            case COVER:
                ASSERT_TRUE(quota_cover(connection.get(), QUOTA_UP, 100));
                connection->bytes_up = 100;
                break;
            case RESET:
                fake_now = local(5, 18, 0);
                limits_reset(nullptr);
                break;
            case BYPASS:
                connection->bypass |= BYPASS_LIMITS;
                break;
            case END:
                limit_section->update(connection.get());
                break;
            }
        EXPECT_EQ(refused, c.refused);
        auto each = limit_section->rules.begin();
        for (int index = 0; index < 3; index++, each++)
            EXPECT_EQ(each->counters->requests(), c.requests[index]) << "rule " << index;
        EXPECT_EQ(first().counters->used(QUOTA_UP), c.uploaded);
    }
}

} // namespace
