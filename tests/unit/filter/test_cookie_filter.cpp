// The cookie filter: decisions for incoming and outgoing cookies by
// direction, domain, path, expiry window and profile in both orders; session
// cookies against windows; the section off or bypassed; the serialiser
// dropping refused lines; and the "cookies" page, escaped.
#include <gtest/gtest.h>

#include <string>

#include "config/general.h"
#include "core/filebuf.h"
#include "filter/cookie_filter.h"
#include "http/header.h"
#include "http/header_io.h"
#include "iface/interface.h"
#include "iface/templates.h"
#include "net/connection.h"
#include "support/section_test_support.h"

using sectiontest::Connection;
using sectiontest::elements;

namespace {

// The time parts of a rule: each "" (switched off) or "low,high".
struct Window {
    std::string year, month, day, weekday, hour, minute;
    std::string mode = "span";
};

// Builds one time element of a rule. With empty bounds it is marked active="false" and still
// carries the full range given as unused, so part("hour", "", "0,23") yields <hour
// active="false">0,23</hour>, while part("hour", "8,17", "0,23") yields <hour
// active="true">8,17</hour>.
std::string part(const char* name, const std::string& bounds, const char* unused) {
    std::string active = bounds.empty() ? "false" : "true";
    return std::string("<") + name + " active=\"" + active + "\">" +
           (bounds.empty() ? unused : bounds) + "</" + name + ">";
}

// Builds one "deny" or "allow" element in the order the section reads it: common fields, the six
// time parts, then patterns, direction and time_mode. With the defaults the rule has no domain,
// path, window or profiles.
std::string entry(const std::string& list, const std::string& comment, const std::string& direction,
                  const std::string& domain = "", const std::string& path = "",
                  const Window& window = Window(), const std::string& profiles = "") {
    return "<" + list + ">" +
           elements({{"enabled", "true"}, {"comment", comment}, {"groups", ""},
                     {"profiles", profiles}}) +
           part("year", window.year, "1970,2100") + part("month", window.month, "January,December") +
           part("day", window.day, "1,31") + part("weekday", window.weekday, "Sunday,Saturday") +
           part("hour", window.hour, "0,23") + part("minute", window.minute, "0,59") +
           elements({{"domain_pattern", domain}, {"path_pattern", path}, {"direction", direction},
                     {"time_mode", window.mode}}) +
           "</" + list + ">";
}

// Each test gets a fresh general, template and cookie section. The template section is loaded
// empty, so the cookies page renders with no templates configured.
class CookieFilterTest : public sectiontest::ShippedSectionTest {
protected:
    void SetUp() override {
        ShippedSectionTest::SetUp();
        general_section = new GeneralSection();
        template_section = new TemplateSection();
        sectiontest::load(*template_section, "<templates></templates>");
        cookie_section = new CookieSection();
    }

    // Loads the whole cookies-filtering section, so each call replaces the earlier rules. The
    // profile cases in the first test rely on this: the outgoing tracker rule is gone when "a=1"
    // goes out with no profile.
    void configure(const char* order, const std::string& rules, const char* enabled = "true") {
        sectiontest::load(*cookie_section, "<cookies-filtering>" +
                                               elements({{"enabled", enabled}, {"order", order}}) +
                                               rules + "</cookies-filtering>");
    }

    // "pass" or "drop" for one cookie value going that way.
    std::string decide(int way, const std::string& value, const std::string& profiles = "",
                       unsigned bypass = 0) {
        // A fresh connection per call, so profiles and bypass bits never leak between cases.
        Connection connection;
        // Profiles arrive as one comma-separated string, such as "strict" or "a,b"; "" gives no
        // profile.
        connection->profiles = StringList(profiles, ',');
        connection->bypass = bypass;
        CookieHeader cookie(value);
        // check returns true to keep the cookie, which is reported as "pass".
        return cookie_section->check(way, connection.get(), cookie) ? "pass" : "drop";
    }
};

// Each case names one of the five rules below. For example, "domain=ads.tracker.test; path=/keep"
// hits the trackers deny, but under allow-by-default the "kept paths" allow undoes it, so it
// passes.
TEST_F(CookieFilterTest, DecisionsByDirectionAttributesWindowAndProfile) {
    Window long_lived;
    long_lived.year = "2030,2100";
    Window office_hours;
    office_hours.hour = "8,17";
    office_hours.mode = "each_part";
    struct Case {
        int way;
        const char* value;
        const char* profiles;
        const char* expected;
    } cases[] = {
        {COOKIE_INCOMING, "a=1; domain=ads.tracker.test", "", "drop"},
        {COOKIE_INCOMING, "a=1; domain=ads.tracker.test; path=/keep", "", "pass"},
        {COOKIE_INCOMING, "a=1; domain=ADS.TRACKER.TEST", "", "drop"}, // patterns ignore case
        // A cookie without a domain never matches a pattern that needs one.
        {COOKIE_INCOMING, "a=1", "", "pass"},
        {COOKIE_INCOMING, "a=1; expires=Tue, 01 Jan 2030 00:00:00 GMT", "", "drop"},
        {COOKIE_INCOMING, "a=1; expires=Wed, 01-Jan-2025 00:00:00 GMT", "", "pass"},
        // A session cookie has no expiry to lie in a window.
        {COOKIE_INCOMING, "a=1; domain=day.test", "", "pass"},
        {COOKIE_INCOMING, "a=1; domain=day.test; expires=Fri, 02 Jan 2026 12:30:00 GMT", "", "drop"},
        {COOKIE_INCOMING, "a=1; domain=day.test; expires=Fri, 02 Jan 2026 18:00:00 GMT", "", "pass"},
        // Outgoing cookies: the rule's domain, path and window play no part.
        {COOKIE_OUTGOING, "a=1; $Domain=tracker.test", "", "drop"},
        {COOKIE_OUTGOING, "b=2; $Domain=elsewhere.test; $Path=/keep", "", "drop"},
    };
    // The long-lived deny sets only a year span of 2030 to 2100, so an expiry in 2030 drops and
    // one in 2025 passes. The daytime deny uses hours 8 to 17 in "each_part" mode, so 12:30 drops
    // and 18:00 passes.
    configure("allow-by-default",
              entry("deny", "trackers", "incoming", "tracker\\.test$") +
                  entry("deny", "long-lived", "incoming", "", "", long_lived) +
                  entry("deny", "daytime", "incoming", "^day\\.test$", "", office_hours) +
                  entry("deny", "outgoing to trackers", "outgoing", "tracker") +
                  entry("allow", "kept paths", "incoming", "", "^/keep"));
    // The cookie value is streamed on failure so the failing row can be told apart.
    for (const Case& c : cases)
        EXPECT_EQ(decide(c.way, c.value, c.profiles), c.expected) << c.value;

    // Profiles scope a rule.
    configure("allow-by-default",
              entry("deny", "strict users send none", "outgoing", "", "", Window(), "strict"));
    // The rule is scoped to "strict": with no profile it does not apply. With "strict", only
    // outgoing cookies drop, because the rule's direction is outgoing.
    EXPECT_EQ(decide(COOKIE_OUTGOING, "a=1"), "pass");
    EXPECT_EQ(decide(COOKIE_OUTGOING, "a=1", "strict"), "drop");
    EXPECT_EQ(decide(COOKIE_INCOMING, "a=1", "strict"), "pass");
}

// Deny-by-default with no rules refuses both directions unless the connection's bypass bit is set.
TEST_F(CookieFilterTest, DenyByDefaultOffAndBypassed) {
    configure("deny-by-default", "");
    EXPECT_EQ(decide(COOKIE_INCOMING, "a=1"), "drop");
    EXPECT_EQ(decide(COOKIE_OUTGOING, "a=1"), "drop");
    EXPECT_EQ(decide(COOKIE_OUTGOING, "a=1", "", BYPASS_COOKIE_FILTER), "pass");
    // An allow rule lets through only the domain it matches; the default still refuses any other.
    configure("deny-by-default", entry("allow", "local", "incoming", "^local\\.test$"));
    EXPECT_EQ(decide(COOKIE_INCOMING, "a=1; domain=local.test"), "pass");
    EXPECT_EQ(decide(COOKIE_INCOMING, "a=1; domain=other.test"), "drop");
    // With the section switched off, even deny-by-default keeps the cookie.
    configure("deny-by-default", "", "false");
    EXPECT_EQ(decide(COOKIE_INCOMING, "a=1"), "pass");
}

// The response is serialised with the connection, so Set-Cookie lines are judged as incoming.
TEST_F(CookieFilterTest, SerialiserDropsRefusedLinesAndPassesTheRestAsTheyCame) {
    configure("allow-by-default", entry("deny", "trackers", "incoming", "tracker"));
    Connection connection("GET http://www.example.test/ HTTP/1.1\r\n"
                          "Cookie: sid=1; $Path=/\r\n\r\n");
    connection->response = http_header_parse_response(
        "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n"
        "Set-Cookie: t=1; Domain=tracker.test; Secure\r\n"
        "Set-Cookie: keep=1; Path=/; HttpOnly\r\n\r\n");
    Filebuf out;
    // The tracker line must vanish entirely, while the kept line reappears byte for byte,
    // attributes and case included.
    header_send_filebuf(&out, connection->response, connection.get(), HEADER_SEND_RESPONSE);
    std::string text(out.data, out.size);
    EXPECT_EQ(text.find("t=1"), std::string::npos) << text;
    EXPECT_NE(text.find("\r\nSet-Cookie: keep=1; Path=/; HttpOnly\r\n"), std::string::npos) << text;
    // The log names the request's host, not the cookie's domain.
    EXPECT_TRUE(logged("blocked: incoming from www.example.test"));
    // An incoming rule leaves the request's cookie alone.
    Filebuf request;
    // The request is serialised toward the origin, where the Cookie header counts as outgoing. No
    // outgoing rule exists, so it survives unchanged.
    header_send_filebuf(&request, connection->request, connection.get(), HEADER_SEND_ORIGIN);
    EXPECT_NE(std::string(request.data, request.size).find("\r\nCookie: sid=1; $Path=/\r\n"),
              std::string::npos);
}

// The request path and both cookie headers carry markup and quotes that the page must escape.
TEST_F(CookieFilterTest, CookiesPageShowsBothSidesEscaped) {
    configure("deny-by-default", ""); // the page shows what came, decisions aside
    Connection connection("GET http://www.example.test/%3Cb%3E\"q\" HTTP/1.1\r\n"
                          "Cookie: a=<b>; $Path=/\r\n"
                          "cookie: lower=case\r\n\r\n");
    connection->response = http_header_parse_response(
        "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n"
        "Set-Cookie: x=\"y\"&z; Domain=<evil>.test; Path=/p; "
        "Expires=Fri, 02 Jan 2026 12:30:00 GMT; Secure\r\n"
        "Set-Cookie: session=1\r\n\r\n");
    connection.attach_client();
    // The page handler reports 1 once it has written the page to the attached client.
    EXPECT_EQ(interface_cookies_show(connection.get()), 1);
    std::string page = connection.sent();
    // rfind at position 0 tests that the reply starts with the status line.
    EXPECT_EQ(page.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << page;
    EXPECT_NE(page.find("<title>Cookies for www.example.test/%3Cb%3E&quot;q&quot;</title>"),
              std::string::npos)
        << page;
    EXPECT_EQ(page.find("<b>"), std::string::npos) << page;
    EXPECT_EQ(page.find("<evil>"), std::string::npos) << page;
    // In each table the cookie's attributes come first and its own name and value last. The
    // Expires value is shown in the "02-Jan-2026" form rather than as sent, and the cookie with no
    // attributes has a single row.
    const char* expected[] = {
        "<tr class=\"dialoghead\"><td colspan=\"2\" align=\"center\">Sent cookie</td></tr>\n"
        "<tr><td>a</td><td>&lt;b&gt;</td></tr>\n</table>",
        "<tr class=\"dialoghead\"><td colspan=\"2\" align=\"center\">Received cookie</td></tr>\n"
        "<tr><td>Expires</td><td>Fri, 02-Jan-2026 12:30:00 GMT</td></tr>\n"
        "<tr><td>Domain</td><td>&lt;evil&gt;.test</td></tr>\n"
        "<tr><td>Path</td><td>/p</td></tr>\n"
        "<tr><td>x</td><td>&quot;y&quot;&amp;z</td></tr>\n</table>",
        "Received cookie</td></tr>\n<tr><td>session</td><td>1</td></tr>\n</table>",
    };
    for (const char* part : expected)
        EXPECT_NE(page.find(part), std::string::npos) << part << "\n" << page;
    // Only lines named exactly Cookie count.
    EXPECT_EQ(page.find("lower"), std::string::npos);
}

// A cookie crafted to make a rule's domain or path pattern give up is
// dropped by a deny rule and kept by no allow rule, and each decision that
// met one says so.
TEST_F(CookieFilterTest, PatternThatGivesUpIsReadAsRefusing) {
    // A run of 40 'x' followed by "!y" never matches "(x+)+y", but it makes the nested repetition
    // retry a huge number of splits, which is the input expected to make the matcher give up.
    const std::string run = std::string(40, 'x') + "!y";
    // gave_up says whether this case must add one "pattern gave up" log line.
    struct Case {
        const char* order;
        std::string rules;
        std::string value;
        const char* expected;
        bool gave_up;
    } cases[] = {
        {"allow-by-default", entry("deny", "runaway", "incoming", "(x+)+y"),
         "a=1; domain=" + run + ".test", "drop", true},
        {"allow-by-default", entry("deny", "runaway", "incoming", "(x+)+y"),
         "a=1; domain=xxy.test", "drop", false},
        {"allow-by-default", entry("deny", "runaway", "incoming", "", "(x+)+y"),
         "a=1; path=/" + run, "drop", true},
        {"allow-by-default", entry("deny", "runaway", "incoming", "(x+)+y"),
         "a=1; domain=other.test", "pass", false},
        {"deny-by-default", entry("allow", "runaway", "incoming", "(x+)+y"),
         "a=1; domain=" + run + ".test", "drop", true},
        {"deny-by-default", entry("allow", "runaway", "incoming", "(x+)+y"),
         "a=1; domain=xxy.test", "pass", false},
    };
    // The log accumulates over all cases, so each case counts every occurrence and compares it
    // with the previous total.
    const std::string line = "cookie filter: pattern gave up (read as refusing): -";
    size_t lines = 0;
    for (const Case& c : cases) {
        configure(c.order, c.rules);
        EXPECT_EQ(decide(COOKIE_INCOMING, c.value), c.expected) << c.order << " " << c.value;
        const std::string log = logtest::read_file(log_path);
        size_t now = 0;
        // Searching again from one past the last hit counts each occurrence once.
        for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1))
            now++;
        // Exactly one new line when the pattern gave up, none when it matched or missed normally.
        EXPECT_EQ(now, lines + (c.gave_up ? 1 : 0)) << c.order << " " << c.value;
        lines = now;
    }
}

// "[unclosed" is not a valid pattern, so loading must throw.
TEST_F(CookieFilterTest, BadPatternRefusesTheLoad) {
    EXPECT_THROW(configure("allow-by-default", entry("deny", "bad", "incoming", "", "[unclosed")),
                 ConfigError);
    // A refused load leaves no half-built rules behind: the deny list stays empty.
    EXPECT_TRUE(cookie_section->deny.empty());
}

} // namespace
