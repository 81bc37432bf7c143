// The MIME filter: verdicts by Content-Type, host, path and profile in both
// orders, responses without a Content-Type, the block page and record, and
// the "mime" verdict page with its values escaped.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "filter/mime.h"
#include "http/header.h"
#include "net/connection.h"
#include "support/filter_test_support.h"

using sectiontest::Connection;
using filtertest::ALLOW_BY_DEFAULT;
using filtertest::DENY_BY_DEFAULT;
using sectiontest::elements;

namespace {

// Builds one rule wrapped in the tag given as list, so the same helper makes both "allow" and
// "deny" entries; every entry is enabled with no groups, and an empty mime_type gives a rule that
// can match a response without a Content-Type.
std::string entry(const std::string& list, const std::string& comment,
                  const std::string& mime_type, const std::string& host = "",
                  const std::string& path = "", const std::string& profiles = "",
                  const std::string& page = "") {
    return "<" + list + ">" +
           elements({{"enabled", "true"}, {"comment", comment}, {"groups", ""},
                     {"profiles", profiles}, {"host", host}, {"path", path},
                     {"mime_type", mime_type}, {"template", page}}) +
           "</" + list + ">";
}

// Fixture whose tests load a mime-filtering section through configure and then query it with
// verdict, check_and_block or check_show.
class MimeTest : public filtertest::FilterSectionTest {
protected:
    void SetUp() override {
        FilterSectionTest::SetUp();
        // Each test starts from a newly made section, so rules loaded by one test are not seen by
        // the next.
        mime_section = new MimeSection();
    }

    // Reloads the whole section on every call, replacing the previous rules; page becomes the
    // section's template, which a refusal by the default rule uses.
    void configure(const char* order, const std::string& rules, const std::string& page = "",
                   const char* enabled = "true") {
        sectiontest::load(*mime_section,
                          "<mime-filtering>" +
                              elements({{"enabled", enabled}, {"order", order}, {"template", page}}) +
                              rules + "</mime-filtering>");
    }

    // A connection that asked for the URL and got a response of the type
    // (NULL: no Content-Type line).
    Connection& exchange(const std::string& url, const char* type,
                         const std::string& profiles = "") {
        Connection& connection = request(url, profiles);
        std::string answer = "HTTP/1.1 200 OK\r\n";
        if (type != nullptr)
            answer += std::string("Content-Type: ") + type + "\r\n";
        // The blank line ends the header; the response is checked for parsing but returned either
        // way.
        connection->response = http_header_parse_response((answer + "\r\n").c_str());
        EXPECT_NE(connection->response, nullptr);
        return connection;
    }

    // The deciding rule's comment, "default" or "pass".
    std::string verdict(const std::string& url, const char* type,
                        const std::string& profiles = "") {
        Connection& connection = exchange(url, type, profiles);
        // The read lock covers both check and the default_rule comparison, and the name is copied
        // into a string before unlocking, so no rule pointer is used after release.
        mime_section->read_lock();
        const Mime* rule = mime_section->check(connection.get());
        std::string result = filtertest::verdict_name(rule, mime_section->default_rule);
        mime_section->unlock();
        return result;
    }
};

// Under ALLOW_BY_DEFAULT the svg response matches deny-svg and allow-images and passes; under
// DENY_BY_DEFAULT the same response is named deny-svg, so the order decides which list wins when
// both match.
TEST_F(MimeTest, TypesHostsPathsOrderAndProfilesDecide) {
    // The case-mixed "TEXT/HTML" pattern is limited to hosts starting "ads.", and the two video
    // rules split clients on the "staff" profile, allowing staff and refusing everyone else.
    const std::string rules = entry("allow", "allow-images", "^image/") +
                              entry("allow", "allow-staff-video", "^video/", "", "", "staff") +
                              entry("deny", "deny-executables", "application/(x-msdownload|octet)") +
                              entry("deny", "deny-svg", "svg") +
                              entry("deny", "deny-html-at-ads", "TEXT/HTML", "^ads\\.") +
                              entry("deny", "deny-scripts-path", "", "", "^/scripts/") +
                              entry("deny", "deny-video-guests", "^video/", "", "", "!staff");
    const char* const html = "text/html; charset=utf-8";
    struct Case {
        const char* order;
        const char* url;
        const char* type;
        const char* profiles;
        const char* expected;
    } cases[] = {
        {ALLOW_BY_DEFAULT, "http://www.test/", html, "", "pass"},
        {ALLOW_BY_DEFAULT, "http://www.test/x.exe", "application/x-msdownload", "", "deny-executables"},
        // A pattern for the bare type finds it with parameters, in any case.
        {ALLOW_BY_DEFAULT, "http://ads.test/", html, "", "deny-html-at-ads"},
        {ALLOW_BY_DEFAULT, "http://www.test/", "APPLICATION/OCTET-STREAM; x=1", "", "deny-executables"},
        // Deny and allow both match: the allow rule undoes the refusal.
        {ALLOW_BY_DEFAULT, "http://www.test/a.svg", "image/svg+xml", "", "pass"},
        // A rule without a MIME pattern matches responses without a type;
        // one with a pattern never does.
        {ALLOW_BY_DEFAULT, "http://www.test/scripts/a", nullptr, "", "deny-scripts-path"},
        {ALLOW_BY_DEFAULT, "http://www.test/%73cripts/a", nullptr, "", "deny-scripts-path"},
        {ALLOW_BY_DEFAULT, "http://www.test/other", nullptr, "", "pass"},
        {ALLOW_BY_DEFAULT, "http://www.test/v", "video/mp4", "", "deny-video-guests"},
        {ALLOW_BY_DEFAULT, "http://www.test/v", "video/mp4", "staff", "pass"},
        {DENY_BY_DEFAULT, "http://www.test/", "image/png", "", "pass"},
        {DENY_BY_DEFAULT, "http://www.test/", html, "", "default"},
        {DENY_BY_DEFAULT, "http://www.test/", nullptr, "", "default"},
        {DENY_BY_DEFAULT, "http://www.test/a.svg", "image/svg+xml", "", "deny-svg"},
        {DENY_BY_DEFAULT, "http://www.test/v", "video/webm", "staff", "pass"},
        {DENY_BY_DEFAULT, "http://www.test/v", "video/webm", "", "default"},
    };
    // The section is reloaded for every case because the order can change from case to case.
    for (const Case& c : cases) {
        configure(c.order, rules);
        // A null type is printed as "(none)" because streaming a null char pointer is undefined.
        EXPECT_EQ(verdict(c.url, c.type, c.profiles), c.expected)
            << c.order << " " << c.url << " " << (c.type ? c.type : "(none)");
    }
}

TEST_F(MimeTest, SwitchedOffOrBypassedPassesAndShowsNone) {
    // With the section switched off, even a deny-by-default order lets a plain text response pass.
    configure(DENY_BY_DEFAULT, "", "", "false");
    EXPECT_EQ(verdict("http://www.test/", "text/plain"), "pass");
    configure(DENY_BY_DEFAULT, "");
    Connection& bypassed = exchange("http://www.test/", "text/plain");
    // The bypass flag makes check_and_block return 1 (let through) although the empty
    // deny-by-default section would refuse the response.
    bypassed->bypass = BYPASS_MIME_FILTER;
    // attach_client is needed so that sent() can capture what the section writes to the client.
    bypassed.attach_client();
    EXPECT_EQ(mime_section->check_and_block(bypassed.get()), 1);
    mime_section->check_show(bypassed.get());
    EXPECT_NE(bypassed.sent().find("<tr><td align=\"center\" colspan=\"2\">None</td></tr>"),
              std::string::npos);
}

TEST_F(MimeTest, BlockPageVariablesAndRecord) {
    configure(ALLOW_BY_DEFAULT, entry("deny", "no-pdf", "pdf"));
    Connection& pdf = exchange("http://www.test/a.pdf", "application/pdf");
    pdf.attach_client();
    // A stale REASON is set first; the page's Reason line must still show the MIME type rather
    // than this value.
    pdf->variables["REASON"] = "left over";
    // 0 means the response was refused and the block page written; the 403 status line below is
    // checked as a prefix with rfind at 0.
    EXPECT_EQ(mime_section->check_and_block(pdf.get()), 0);
    std::string reply = pdf.sent();
    EXPECT_EQ(reply.rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u) << reply;
    EXPECT_NE(reply.find("Filter: MiMe Filter<br>\nReason: application/pdf"), std::string::npos)
        << reply;
    EXPECT_EQ(pdf->variables["MIME"], "application/pdf");
    filtertest::expect_refusal_record(pdf->log, "mime-filter", "application/pdf");
    // One refusal writes two log lines: one naming the type and the URL, one naming the client
    // address and the type.
    EXPECT_TRUE(logged("blocked: mime-type application/pdf from www.test/a.pdf"));
    EXPECT_TRUE(logged("blocked: [IP: 127.0.0.1] application/pdf"));

    // Refused without a Content-Type, by the default rule with the
    // section's page.
    configure(DENY_BY_DEFAULT, "", "noaccess");
    Connection& untyped = exchange("http://www.test/", nullptr);
    untyped.attach_client();
    EXPECT_EQ(mime_section->check_and_block(untyped.get()), 0);
    EXPECT_NE(untyped.sent().find("<title>Access denied</title>"), std::string::npos);
    // Without a Content-Type, MIME is "(UNKNOWN)" and the reason and log record fall back to
    // "(none)".
    EXPECT_EQ(untyped->variables["MIME"], "(UNKNOWN)");
    EXPECT_EQ(untyped->variables["REASON"], "(none)");
    EXPECT_EQ(untyped->log.filtering_reason, "(none)");

    // No client to write to: the record is filled all the same.
    Connection& gone = exchange("http://www.test/", "text/plain");
    // No attach_client here, so nothing can be sent, yet the call still reports the refusal and
    // sets the log status.
    EXPECT_EQ(mime_section->check_and_block(gone.get()), 0);
    EXPECT_EQ(gone->log.status, 403);
}

TEST_F(MimeTest, VerdictPageEscapesTheRequestAndShowsTheRule) {
    // The XML-escaped comment loads as "no-<b>-types", so the page below must show it escaped
    // again.
    configure(ALLOW_BY_DEFAULT, entry("deny", "no-&lt;b&gt;-types", "^text/")); // "no-<b>-types"
    // The URL carries percent-coded angle brackets and raw quotes; the title keeps "%3C" as
    // written and turns each quote into "&quot;".
    Connection& hit = exchange("http://www.test/%3Cscript%3E\"x\"", "text/html");
    hit.attach_client();
    mime_section->check_show(hit.get());
    std::string page = hit.sent();
    EXPECT_EQ(page.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << page;
    EXPECT_EQ(page.find("<script>"), std::string::npos) << page;
    EXPECT_NE(page.find("<title>MIME filter match for www.test/%3Cscript%3E&quot;x&quot;</title>"),
              std::string::npos)
        << page;
    EXPECT_NE(page.find("no-&lt;b&gt;-types"), std::string::npos) << page; // the entry, escaped
    EXPECT_EQ(page.find("no-<b>-types"), std::string::npos) << page;

    // An empty rule list under deny-by-default makes the built-in default rule decide, and
    // check_show names it.
    configure(DENY_BY_DEFAULT, "");
    Connection& refused = exchange("http://www.test/", "text/plain");
    refused.attach_client();
    mime_section->check_show(refused.get());
    EXPECT_NE(refused.sent().find("Built-in default rule"), std::string::npos);
}

// A Content-Type crafted to make a rule's pattern give up is refused by a
// deny rule and admitted by no allow rule; a refusal logs it once.
TEST_F(MimeTest, PatternThatGivesUpIsReadAsRefusing) {
    // Forty x's followed by "!y": (x+)+y can never match, and the many ways to split the x run
    // make the pattern give up instead of simply failing.
    const std::string runaway = "text/" + std::string(40, 'x') + "!y";
    struct Case {
        const char* order;
        const char* list;
        std::string type;
        const char* expected;
        bool gave_up;
    } cases[] = {
        {ALLOW_BY_DEFAULT, "deny", "text/xxy", "runaway", false},
        {ALLOW_BY_DEFAULT, "deny", runaway, "runaway", true},
        {ALLOW_BY_DEFAULT, "deny", "text/html", "pass", false},
        {DENY_BY_DEFAULT, "allow", "text/xxy", "pass", false},
        {DENY_BY_DEFAULT, "allow", runaway, "default", true},
    };
    for (const Case& c : cases) {
        // Each case loads a single rule, in the list named by the case, using the
        // nested-quantifier pattern.
        configure(c.order, entry(c.list, "runaway", "(x+)+y"));
        Connection& connection = exchange("http://www.test/", c.type.c_str());
        bool gave_up = false;
        mime_section->read_lock();
        // The gave_up out-parameter reports whether any pattern was abandoned during this check.
        const Mime* rule = mime_section->check(connection.get(), &gave_up);
        std::string name = filtertest::verdict_name(rule, mime_section->default_rule);
        mime_section->unlock();
        EXPECT_EQ(name, c.expected) << c.order << " " << c.type;
        EXPECT_EQ(gave_up, c.gave_up) << c.order << " " << c.type;
    }

    configure(ALLOW_BY_DEFAULT, entry("deny", "runaway", "(x+)+y"));
    Connection& refused = exchange("http://www.test/run", runaway.c_str());
    EXPECT_EQ(mime_section->check_and_block(refused.get()), 0);
    const std::string log = logtest::read_file(log_path);
    const std::string line =
        "MIME filter: pattern gave up (read as refusing): http://www.test:80/run";
    // The line is searched for again starting after its first occurrence, so a second copy of it
    // fails the test.
    size_t first = log.find(line);
    EXPECT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find(line, first + 1), std::string::npos) << log;
}

TEST_F(MimeTest, BadPatternRefusesTheLoadAndKeepsTheRules) {
    configure(ALLOW_BY_DEFAULT, entry("deny", "good", "pdf"));
    // The failed load throws ConfigError and logs why; the verdict below still names "good", which
    // shows the earlier rules were kept.
    EXPECT_THROW(configure(ALLOW_BY_DEFAULT, entry("deny", "bad", "(unclosed")), ConfigError);
    EXPECT_NE(logtest::read_file(log_path).find(
                  "section mime-filtering, element deny: mime_type must be a regular expression"),
              std::string::npos);
    EXPECT_EQ(verdict("http://www.test/", "application/pdf"), "good");
}

} // namespace
