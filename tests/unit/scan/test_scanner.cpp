// The scanner pattern through its first user, the ClamAV section: rule
// scoping and the section switch, the buffer decision with its skip of clean
// cached copies, the block template choice, the block action, the
// temporary copy of a body and the connection to a daemon.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <list>
#include <string>
#include <thread>

#include "cache/cache.h"
#include "core/extensions.h"
#include "core/filebuf.h"
#include "http/upstream.h"
#include "scan/clamav.h"
#include "scan/kaspersky.h"
#include "scan/scanner.h"
#include "scan/unexamined.h"
#include "support/section_test_support.h"
#include "support/upstream_test_support.h"

namespace {

// One clamav rule entry.
std::string rule(bool enabled, const std::string& groups, const std::string& profiles,
                 const std::string& page) {
    // Calls are concatenated in the order they should apply; the first test's expectations depend
    // on that order, since a disabled or earlier matching rule decides ahead of later ones.
    return "<rules>" +
           sectiontest::elements({{"enabled", enabled ? "true" : "false"},
                                  {"comment", "c"},
                                  {"groups", groups},
                                  {"profiles", profiles},
                                  {"template", page}}) +
           "</rules>";
}

// The port is fixed at 3310, and the tests pass addresses such as "/nonexistent" or "/x", so no
// daemon answers; rules come after the section's own fields.
std::string clamav_config(bool enabled, const std::string& address, const std::string& page,
                          const std::string& rules) {
    return "<clamav>" +
           sectiontest::elements({{"enabled", enabled ? "true" : "false"},
                                  {"address", address},
                                  {"port", "3310"},
                                  {"template", page}}) +
           rules + "</clamav>";
}

// Each test gets a fresh section, reached by the code under test through the clamav_section
// global.
class ScannerTest : public nettest::UpstreamFixture {
protected:
    // The same object the global points to for the whole test.
    ClamAVSection* section = nullptr;

    void SetUp() override {
        UpstreamFixture::SetUp();
        section = new ClamAVSection();
        clamav_section = section;
    }
    // The processors go first and the global is cleared after, so no processor can run once the
    // section has been detached.
    void TearDown() override {
        // Nothing may call into a section that is gone.
        processors.Remove(clamav_respcheck);
        processors.Remove(clamav_buffcheck);
        clamav_section = nullptr;
        UpstreamFixture::TearDown();
    }
    // The template of the rule that applies, or "(none)".
    std::string decided(CONNECTION_T* connection) {
        // The read lock is held from find to template_for because the rule returned is a pointer
        // into the section's data and is used only before unlock.
        section->read_lock();
        const ClamAV* found = section->find(connection);
        std::string result = found != nullptr ? section->template_for(*found) : "(none)";
        section->unlock();
        return result;
    }
};

// Matching is traced per case: with no groups and no profiles, rule three matches because "!kids"
// holds when kids is absent, even though adults is absent too; with profile kids, "!kids" fails,
// adults is absent, and rule four needs group guests, so nothing applies.
TEST_F(ScannerTest, FirstEnabledRuleWhoseGroupsAndProfilesMatchApplies) {
    sectiontest::load(*section,
                      clamav_config(true, "/nonexistent", "",
                                    rule(false, "", "", "disabled") +
                                        rule(true, "staff", "", "staff") +
                                        rule(true, "", "!kids,adults", "adults") +
                                        rule(true, "guests", "kids", "guestkids")));
    // Both lists are comma-separated, as StringList splits them below.
    struct Case {
        const char* groups;
        const char* profiles;
        const char* expected;
    } cases[] = {
        {"staff", "", "staff"},
        {"staff", "kids", "staff"},
        {"", "adults", "adults"},
        {"", "", "adults"},         // a negated name that is absent matches
        {"", "kids", "(none)"},     // negated; the last rule needs "guests"
        {"guests", "kids", "guestkids"},
    };
    for (const Case& c : cases) {
        sectiontest::Connection connection;
        connection->user_groups = StringList(c.groups, ',');
        connection->profiles = StringList(c.profiles, ',');
        EXPECT_EQ(decided(connection.get()), c.expected);
        // check_match must agree with find: true exactly when some rule applies.
        EXPECT_EQ(section->check_match(connection.get()), std::string(c.expected) != "(none)");
    }
}

// A profiles-only rule has no groups field, so profiles and template are read one field earlier
// than in a clamav rule.
TEST_F(ScannerTest, RulesWithoutUserGroupsReadProfilesAndTemplateEarlier) {
    KasperskySection kaspersky;
    sectiontest::load(kaspersky, "<kaspersky><rules>" +
                                     sectiontest::elements({{"enabled", "true"},
                                                            {"comment", "c"},
                                                            {"profiles", "!kids"},
                                                            {"template", "page"}}) +
                                     "</rules></kaspersky>");
    ScanRule rule(kaspersky.subsections[0].items.front(), ScanRule::PROFILES_ONLY);
    EXPECT_TRUE(rule.groups.empty());
    EXPECT_EQ(rule.profiles, StringList("!kids", ','));
    EXPECT_EQ(rule.template_name, "page");
    // Four fields consumed (enabled, comment, profiles, template), so the next one to read is the
    // fifth, index 4.
    EXPECT_EQ(rule.next_field, 4u);
    sectiontest::Connection connection;
    EXPECT_TRUE(rule.applies(connection.get()));
    connection->profiles = StringList("kids", ',');
    EXPECT_FALSE(rule.applies(connection.get()));
    // kaspersky is a local, so the processors loading it may have registered are removed before it
    // goes out of scope.
    processors.Remove(kaspersky_respcheck);
    processors.Remove(kaspersky_buffcheck);
}

// Three separate reasons for skipping are each shown to give no match and a plain pass.
TEST_F(ScannerTest, SwitchedOffOrBypassedSectionNeitherCollectsNorScans) {
    sectiontest::Connection connection;
    Filebuf body;
    body.Add("x", 1);
    // All rules disabled.
    sectiontest::load(*section, clamav_config(true, "/nonexistent", "", rule(false, "", "", "")));
    EXPECT_EQ(section->check_match(connection.get()), 0);
    EXPECT_EQ(section->check_and_block(connection.get(), &body), SCAN_PASS);
    // Section off.
    sectiontest::load(*section, clamav_config(false, "/nonexistent", "", rule(true, "", "", "")));
    EXPECT_EQ(section->check_match(connection.get()), 0);
    EXPECT_EQ(section->check_and_block(connection.get(), &body), SCAN_PASS);
    // On, but the connection bypasses the antivirus scanners.
    sectiontest::load(*section, clamav_config(true, "/nonexistent", "", rule(true, "", "", "")));
    connection->bypass = BYPASS_ANTIVIRUS;
    EXPECT_EQ(section->check_match(connection.get()), 0);
    EXPECT_EQ(section->check_and_block(connection.get(), &body), SCAN_PASS);
    // Nothing was tried: no daemon was asked.
    EXPECT_EQ(log().find("ClamAV"), std::string::npos) << log();
    EXPECT_FALSE(connection->flags & CONN_SCAN_INCOMPLETE);
    // Clearing only the bypass brings the match back, proving the last zero came from the bypass
    // alone.
    connection->bypass = 0;
    EXPECT_EQ(section->check_match(connection.get()), 1);
}

TEST_F(ScannerTest, CleanCachedCopyIsNotCollectedAgain) {
    // Debug level is needed for the message checked at the skip below.
    loglevel |= LOG_DEBUG;
    sectiontest::load(*section, clamav_config(true, "/nonexistent", "", rule(true, "", "", "")));
    CACHEMAP object = {};
    sectiontest::Connection connection;
    connection->cachemap = &object;
    // A cached copy that has not passed the processors yet is collected.
    EXPECT_EQ(section->check_match(connection.get()), 1);
    // The clean flag on the shared cache object is what makes check_match skip collecting the
    // body.
    cache_section->flag_set(&object, CACHE_CLEAN);
    EXPECT_EQ(section->check_match(connection.get()), 0);
    EXPECT_NE(log().find("debug: ClamAV: cached file already checked for viruses"),
              std::string::npos) << log();
    // A new copy being stored is always scanned.
    connection->flags |= CONN_CACHE_STORE;
    EXPECT_EQ(section->check_match(connection.get()), 1);
    // Detached so the connection keeps no pointer to the stack object past this scope.
    connection->cachemap = nullptr;
}

// Fallback order: the rule's template, then the section's, then the fixed name "virus" when both
// are empty.
TEST_F(ScannerTest, BlockTemplateIsTheRulesThenTheSectionsThenVirus) {
    sectiontest::Connection connection;
    sectiontest::load(*section, clamav_config(true, "/x", "section", rule(true, "", "", "own")));
    EXPECT_EQ(decided(connection.get()), "own");
    sectiontest::load(*section, clamav_config(true, "/x", "section", rule(true, "", "", "")));
    EXPECT_EQ(decided(connection.get()), "section");
    sectiontest::load(*section, clamav_config(true, "/x", "", rule(true, "", "", "")));
    EXPECT_EQ(decided(connection.get()), "virus");
}

// The call overwrites FILTER, keeps the raw virus name in REASON and VIRUSNAME, but escapes it in
// the page sent to the client.
TEST_F(ScannerTest, BlockSendsThePageAndFillsTheRecord) {
    nettest::Pair link;
    CONNECTION_T* connection = nettest::connection_on(link);
    connection->variables["URL"] = "http://example.test/file";
    connection->variables["FILTER"] = "earlier";
    EXPECT_EQ(scan_virus_block(connection, "virus", "ClamAV", "ClamAV", "Evil<b>Name"),
              SCAN_BLOCKED);
    EXPECT_EQ(connection->variables["FILTER"], "Antivirus");
    EXPECT_EQ(connection->variables["REASON"], "Evil<b>Name");
    EXPECT_EQ(connection->variables["AVSCANNER"], "ClamAV");
    EXPECT_EQ(connection->variables["VIRUSNAME"], "Evil<b>Name");
    // Deleting the client closes its end so read_until_close on the peer sees the end of the
    // stream; the pointer is cleared since the object is gone.
    delete connection->client;
    connection->client = nullptr;
    std::string page = nettest::read_until_close(link.peer, 2);
    EXPECT_EQ(page.find("HTTP/1.1 403 Forbidden"), 0u) << page;
    EXPECT_NE(page.find("ClamAV found the virus <b>Evil&lt;b&gt;Name</b>"), std::string::npos)
        << page;
    const LogEntry& record = connection->log;
    EXPECT_EQ(record.filter_name, "ClamAV");
    EXPECT_EQ(record.filtering_reason, "Evil<b>Name");
    EXPECT_EQ(record.cachecode(), "TCP_DENIED");
    EXPECT_EQ(record.peercode(), "DIRECT");
    EXPECT_EQ(record.peer, "kestrivan");
    EXPECT_EQ(record.status, 403);
    connection_free(connection);
}

// The clean mark is shared by every client of the copy: it is set only when
// every antivirus section that is on found this very body clean, for a
// connection that bypasses nothing.
TEST_F(ScannerTest, CachedCopyIsMarkedCleanOnlyWhenEverySectionOnFoundItClean) {
    KasperskySection kaspersky;
    const std::string kaspersky_off = "<kaspersky><enabled>false</enabled></kaspersky>";
    const std::string kaspersky_on =
        "<kaspersky><enabled>true</enabled><rules>" +
        sectiontest::elements({{"enabled", "true"}, {"comment", "c"}, {"profiles", ""},
                               {"template", ""}}) +
        "</rules></kaspersky>";
    // The scans themselves are stood in for below: no daemon is asked, and
    // no processor another test left behind runs.
    std::list<Processor> saved;
    saved.swap(processors.list);
    struct Case {
        const char* what;
        bool clamav_on, kaspersky_on, clamav_clean, kaspersky_clean;
        unsigned bypass;
        bool incomplete;
        const char* unexamined;
        bool marked;
    } cases[] = {
        {"the one section on found it clean", true, false, true, false, 0, false, nullptr, true},
        {"both on, both clean", true, true, true, true, 0, false, nullptr, true},
        {"both on, one gave no verdict", true, true, true, false, 0, false, nullptr, false},
        {"no rule applied (no verdict)", true, false, false, false, 0, false, nullptr, false},
        {"no section on: nothing was checked", false, false, false, false, 0, false, nullptr,
         false},
        {"antivirus bypassed", true, false, true, false, BYPASS_ANTIVIRUS, false, nullptr, false},
        {"another filter bypassed", true, false, true, false, BYPASS_URL_FILTER, false, nullptr,
         false},
        {"a scanner failed", true, true, true, true, 0, true, nullptr, false},
        {"the body was not the decoded one", true, false, true, false, 0, false,
         UNEXAMINED_NOT_DECODED, false},
        {"verdict of a section that is off does not count", false, true, true, false, 0, false,
         nullptr, false},
    };
    for (const Case& c : cases) {
        // Both sections are reloaded every case so on/off states never carry over between cases.
        sectiontest::load(*section, clamav_config(c.clamav_on, "/nonexistent", "",
                                                  rule(true, "", "", "")));
        sectiontest::load(kaspersky, c.kaspersky_on ? kaspersky_on : kaspersky_off);
        CACHEMAP object = {};
        sectiontest::Connection connection;
        connection->cachemap = &object;
        connection->bypass = c.bypass;
        connection->body_unexamined = c.unexamined;
        if (c.incomplete)
            scan_incomplete(connection.get());
        // Stands for the scans of the response checks.
        auto scans = [&](CONNECTION_T* served, Filebuf*) {
            if (c.clamav_clean)
                section->found_clean(served);
            if (c.kaspersky_clean)
                kaspersky.found_clean(served);
        };
        // A capture-free lambda is needed to convert to processor_fn, so the per-case closure is
        // reached through this static instead of a capture.
        static std::function<void(CONNECTION_T*, Filebuf*)> current;
        current = scans;
        processor_fn stand_in = [](CONNECTION_T* served, Filebuf* body) {
            current(served, body);
            return 0;
        };
        processors.Add(stand_in, PROCESSOR_RESPCHECK);
        Filebuf body;
        body.Add("x", 1);
        // process_response returns 1 in every case; only the clean flag differs.
        EXPECT_EQ(process_response(connection.get(), &body), 1) << c.what;
        EXPECT_EQ((object.flags & CACHE_CLEAN) != 0, c.marked) << c.what;
        processors.Remove(stand_in);
        connection->cachemap = nullptr;
    }
    // The verdicts of one body are not carried to the next.
    CACHEMAP object = {};
    sectiontest::Connection connection;
    connection->cachemap = &object;
    sectiontest::load(*section, clamav_config(true, "/nonexistent", "", rule(true, "", "", "")));
    sectiontest::load(kaspersky, kaspersky_off);
    // The verdict is recorded before process_response starts, and the flag stays clear, so it does
    // not count for the body processed afterwards.
    section->found_clean(connection.get());
    Filebuf body;
    EXPECT_EQ(process_response(connection.get(), &body), 1);
    EXPECT_EQ(object.flags & CACHE_CLEAN, 0);
    connection->cachemap = nullptr;
    // No kaspersky processor may be restored into the global list, because the local section it
    // would call is about to be destroyed.
    saved.remove_if([](const Processor& processor) {
        return processor.fn == kaspersky_respcheck || processor.fn == kaspersky_buffcheck;
    });
    processors.list.swap(saved);
}

// The copy is made in the configured temporary directory with the given prefix, readable only by
// the owner, and removed when the object leaves scope.
TEST_F(ScannerTest, TemporaryCopyHoldsTheBodyAndGoesAway) {
    sectiontest::load(*general_section, "<general><tempdir>" + dir + "</tempdir></general>");
    Filebuf body;
    std::string content(200000, 'q');
    body.Add(content.data(), static_cast<unsigned>(content.size()));
    std::string path;
    {
        ScanTempFile file;
        ASSERT_TRUE(file.create(&body, "kestrivan-scan."));
        path = file.path();
        EXPECT_EQ(path.rfind(dir + "/kestrivan-scan.", 0), 0u) << path;
        EXPECT_EQ(logtest::read_file(path), content);
        struct stat info;
        ASSERT_EQ(stat(path.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);
    }
    // The inner scope has ended, so the file must already be gone.
    EXPECT_FALSE(logtest::exists(path));

    // A directory that does not exist makes create fail; the path stays empty and the system error
    // from mkstemp is logged.
    sectiontest::load(*general_section, "<general><tempdir>" + dir + "/missing</tempdir></general>");
    ScanTempFile refused;
    EXPECT_FALSE(refused.create(&body, "kestrivan-scan."));
    EXPECT_TRUE(refused.path().empty());
    EXPECT_NE(log().find("[system: mkstemp:2:"), std::string::npos) << log();
}

// Return codes as exercised: -1 for arguments that cannot be used (empty address, a path longer
// than a unix socket address holds, TCP port 0), -2 when nothing accepts at the address, -3 when
// the host name does not resolve.
TEST_F(ScannerTest, ConnectingToADaemonFailsClearly) {
    std::string long_path = "/" + std::string(200, 'p');
    EXPECT_EQ(scan_connect("", 1, 1), -1);
    // An address beginning with "/" together with port 0 is taken as a unix-domain socket path.
    EXPECT_EQ(scan_connect(long_path.c_str(), 0, 1), -1);
    EXPECT_EQ(scan_connect((dir + "/no-such-socket").c_str(), 0, 1), -2);
    EXPECT_EQ(scan_connect("127.0.0.1", nettest::unused_port(), 1), -2);
    EXPECT_EQ(scan_connect("127.0.0.1", 0, 1), -1);
    EXPECT_EQ(scan_connect("no-such-host.invalid", 3310, 1), -3);

    // A unix-domain socket: connected, with time limits on both directions.
    std::string path = dir + "/daemon.sock";
    // Listening with a backlog lets the connect succeed without the test ever calling accept.
    int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    ASSERT_EQ(bind(listener, reinterpret_cast<struct sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    // The third argument becomes both socket time-outs in seconds, checked below as 3.
    int fd = scan_connect(path.c_str(), 0, 3);
    ASSERT_GE(fd, 0);
    struct timeval limit = {};
    socklen_t length = sizeof limit;
    // length is reused for the second query since both options have the same size.
    getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, &length);
    EXPECT_EQ(limit.tv_sec, 3);
    getsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, &length);
    EXPECT_EQ(limit.tv_sec, 3);
    close(fd);
    // No false alarm for a socket without TCP options.
    fd = scan_connect(path.c_str(), 0, 1);
    ASSERT_GE(fd, 0);
    Socket* wrapped = new Socket(fd);
    wrapped->PutSock("x");
    delete wrapped;
    EXPECT_EQ(log().find("TCP_NODELAY"), std::string::npos) << log();
    close(listener);
}

TEST_F(ScannerTest, ChannelReadsAnswersWithinOneTimeLimit) {
    nettest::Pair link;
    // The channel's limit of 1 is the one-second wait measured in the trickle check below.
    ScanChannel channel(link.take(), 1);
    // Several lines in one read, and one split over two.
    nettest::send_all(link.peer, "201 one\r\n220 two\r\n32");
    std::string line;
    // The returned line keeps the carriage return and drops the newline.
    EXPECT_EQ(channel.read_until('\n', 100, &line), SCAN_IO_DONE);
    EXPECT_EQ(line, "201 one\r");
    EXPECT_EQ(channel.read_until('\n', 100, &line), SCAN_IO_DONE);
    EXPECT_EQ(line, "220 two\r");
    nettest::send_all(link.peer, "2 three\n" + std::string(50, 'x'));
    // The leftover "32" joins "2 three" from the next send into a single line.
    EXPECT_EQ(channel.read_until('\n', 100, &line), SCAN_IO_DONE);
    EXPECT_EQ(line, "322 three");
    // No terminator within the limit.
    EXPECT_EQ(channel.read_until('\n', 20, &line), SCAN_IO_TOO_LONG);
    EXPECT_EQ(line, std::string(20, 'x'));

    // A peer that trickles a byte now and then cannot stretch the wait: the
    // second counts from the last send.
    EXPECT_EQ(channel.send("QUIT\r\n"), SCAN_IO_DONE);
    // Eight bytes a quarter second apart keep arriving for about two seconds, longer than the
    // one-second limit.
    std::thread trickle([&] {
        for (int i = 0; i < 8; i++) {
            nettest::send_all(link.peer, "y");
            usleep(250000);
        }
    });
    auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(channel.read_until('\n', 100, &line), SCAN_IO_TIMED_OUT);
    auto spent = std::chrono::steady_clock::now() - begin;
    trickle.join();
    // The bounds show the wait ended about a second after it began, not reset by each arriving
    // byte.
    EXPECT_GE(spent, std::chrono::milliseconds(900));
    EXPECT_LT(spent, std::chrono::milliseconds(1600));
    // Only the start is checked, since how many bytes arrived before the time-out varies.
    EXPECT_EQ(line.substr(0, 2), "yy");
    EXPECT_EQ(nettest::read_until(link.peer, "\n", 1), "QUIT\r\n");

    // The close ends a read with what came before it.
    EXPECT_EQ(channel.send("x"), SCAN_IO_DONE);
    // Read by the peer first: a close with unread bytes would be a reset.
    EXPECT_EQ(nettest::read_until(link.peer, "x", 1), "x");
    nettest::send_all(link.peer, "partial");
    link.close_peer();
    EXPECT_EQ(channel.read_until('\n', 100, &line), SCAN_IO_CLOSED);
    // Only the tail is checked because trickled bytes left unread earlier may come before
    // "partial".
    EXPECT_EQ(line.substr(line.size() - 7), "partial");
}

} // namespace
