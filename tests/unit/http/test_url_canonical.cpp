// The form in which rules see hosts and paths: every spelling a server
// takes for one resource gives one text, and that text is its own form.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/url_canonical.h"

namespace {

std::string path_form(const char* path) {
    std::string scratch;
    return url_path_canonical(path, scratch);
}

std::string host_form(const char* host) {
    std::string scratch;
    return url_host_canonical(host, scratch);
}

struct Spelling {
    const char* text;
    const char* form;
};

class PathForm : public testing::TestWithParam<Spelling> {};

TEST_P(PathForm, IsTheFormAndItsOwnForm) {
    const Spelling& c = GetParam();
    std::string form = path_form(c.text);
    EXPECT_EQ(form, c.form) << c.text;
    EXPECT_EQ(path_form(form.c_str()), form) << c.text;
    EXPECT_LE(form.size(), std::string(c.text).size()) << c.text;
}

INSTANTIATE_TEST_SUITE_P(
    Spellings, PathForm,
    testing::Values(
        // Already in the form.
        Spelling{"/", "/"}, Spelling{"/admin", "/admin"}, Spelling{"/a/b/", "/a/b/"},
        Spelling{"/.well-known/x", "/.well-known/x"}, Spelling{"/a..b/c.", "/a..b/c."},
        Spelling{"", ""}, Spelling{"*", "*"},
        // Runs of '/'.
        Spelling{"//admin", "/admin"}, Spelling{"/a///b//", "/a/b/"},
        // Dot segments (RFC 3986 5.2.4), also escaped.
        Spelling{"/./admin", "/admin"}, Spelling{"/x/../admin", "/admin"},
        Spelling{"/../../admin", "/admin"}, Spelling{"/a/b/..", "/a/"},
        Spelling{"/a/.", "/a/"}, Spelling{"/a/b/../", "/a/"}, Spelling{"/..", "/"},
        Spelling{"/%2e/admin", "/admin"}, Spelling{"/x/%2E%2e/admin", "/admin"},
        Spelling{"/x/.%2e/admin", "/admin"}, Spelling{"/a/../../b/./c", "/b/c"},
        Spelling{"a/../b", "b"}, Spelling{"..", ""},
        // Segment parameters.
        Spelling{"/;x=1/admin", "/admin"}, Spelling{"/admin;jsessionid=1", "/admin"},
        Spelling{"/x/..;/admin", "/admin"}, Spelling{"/a;b/c;d/", "/a/c/"},
        Spelling{"/a/;x", "/a/"},
        // Unreserved escapes decoded, until none is left; others kept.
        Spelling{"/%61dmin", "/admin"}, Spelling{"/%41%2d%2E%5f%7E%30", "/A-._~0"},
        Spelling{"/a%2Fb", "/a%2Fb"}, Spelling{"/%2561dmin", "/%2561dmin"},
        Spelling{"/%zz%4", "/%zz%4"}, Spelling{"/x%", "/x%"},
        Spelling{"/%%36%31dmin", "/admin"}, Spelling{"/%%%33%36%31", "/a"},
        Spelling{"/a%3Bb", "/a%3Bb"},
        // The query keeps its bytes; only its escapes are decoded.
        Spelling{"/a//b?x=//./..;y", "/a/b?x=//./..;y"}, Spelling{"/./?%61", "/?a"},
        Spelling{"/a?", "/a?"}, Spelling{"?x", "?x"}));

// The text itself comes back when it is in the form: nothing is copied.
TEST(PathFormNoCopy, TheTextItselfWhenAlreadyCanonical) {
    std::string scratch;
    const char* path = "/plain/%2F?q=1;a//b";
    EXPECT_EQ(url_path_canonical(path, scratch), path);
    EXPECT_STREQ(url_path_canonical(nullptr, scratch), "");
}

TEST(HostForm, LowerCaseWithoutTrailingDots) {
    const Spelling cases[] = {
        {"evil.test", "evil.test"}, {"evil.test.", "evil.test"}, {"EVIL.Test..", "evil.test"},
        {"WWW.EVIL.TEST", "www.evil.test"}, {"127.0.0.1", "127.0.0.1"}, {".", ""}, {"", ""},
        // An address in every notation the resolver reads is one dotted quad.
        {"127.0.0.1.", "127.0.0.1"}, {"127.1", "127.0.0.1"}, {"127.0.1", "127.0.0.1"},
        {"2130706433", "127.0.0.1"}, {"0177.0.0.1", "127.0.0.1"}, {"010.0.0.1", "8.0.0.1"},
        {"127.000.000.001", "127.0.0.1"}, {"0", "0.0.0.0"},
        {"00000000000000000000000000000000000000000000000000000000000000000000000177.1",
         "127.0.0.1"},
        // Digits that are no address, and names the resolver asks a server
        // for, stay names.
        {"1.2.3.4.5", "1.2.3.4.5"}, {"256.1.1.1", "256.1.1.1"}, {"4294967296", "4294967296"},
        {"1..2", "1..2"}, {"0x7f.0.0.1", "0x7f.0.0.1"}, {"1.2.3.a", "1.2.3.a"},
        {"08.0.0.1", "08.0.0.1"},
    };
    for (const Spelling& c : cases) {
        std::string form = host_form(c.text);
        EXPECT_EQ(form, c.form) << c.text;
        EXPECT_EQ(host_form(form.c_str()), form) << c.text;
    }
    std::string scratch;
    const char* host = "plain.test";
    EXPECT_EQ(url_host_canonical(host, scratch), host);
    EXPECT_STREQ(url_host_canonical(nullptr, scratch), "");
}

// Every reading of a path that rules judge: the form, and the path as an
// origin acts on it that takes "%2F", "%5C" and '\' for '/' (nginx, Windows
// servers), or over FTP the path this proxy sends, resolved by the server.
struct Readings {
    const char* scheme;
    const char* path;
    std::vector<std::string> readings;
};

class PathReadingsTable : public testing::TestWithParam<Readings> {};

TEST_P(PathReadingsTable, GivesTheFormThenTheOriginsReading) {
    const Readings& c = GetParam();
    PathReadings readings(c.scheme, c.path);
    std::vector<std::string> got;
    for (size_t i = 0; i < readings.size(); i++)
        got.emplace_back(readings[i]);
    EXPECT_EQ(got, c.readings) << (c.scheme != nullptr ? c.scheme : "(null)") << " " << c.path;
}

INSTANTIATE_TEST_SUITE_P(
    Spellings, PathReadingsTable,
    testing::Values(
        // One reading where nothing can read otherwise.
        Readings{"http", "/admin", {"/admin"}}, Readings{"http", "//x/../admin", {"/admin"}},
        Readings{"http", "/a?x=%2f..%2f", {"/a?x=%2f..%2f"}},
        Readings{"http", "/a%20b", {"/a%20b"}}, Readings{nullptr, "/%61dmin", {"/admin"}},
        Readings{"http", nullptr, {""}},
        // Encoded slashes and backslashes, in either case, plain or among
        // dot segments, merged and resolved.
        Readings{"http", "/%2fadmin", {"/%2fadmin", "/admin"}},
        Readings{"http", "/%2Fadmin", {"/%2Fadmin", "/admin"}},
        Readings{"http", "/x/..%2fadmin", {"/x/..%2fadmin", "/admin"}},
        Readings{"http", "/x/%2e%2e%2fadmin", {"/x/..%2fadmin", "/admin"}},
        Readings{"HTTP", "/%5cadmin", {"/%5cadmin", "/admin"}},
        Readings{"http", "/x/..%5Cadmin", {"/x/..%5Cadmin", "/admin"}},
        Readings{"http", "\\admin", {"\\admin", "/admin"}},
        Readings{"http", "/x\\..\\admin\\", {"/x\\..\\admin\\", "/admin/"}},
        Readings{"http", "/public%2f..%2fadmin?q=%2f", {"/public%2f..%2fadmin?q=%2f",
                                                        "/admin?q=%2f"}},
        // An escape that decoding makes is read as the form reads it.
        Readings{"http", "/x/..%2%66admin", {"/x/..%2fadmin", "/admin"}},
        // One that is no separator stays.
        Readings{"http", "/%252fadmin", {"/%252fadmin"}},
        Readings{"http", "/a%2fb", {"/a%2fb", "/a/b"}},
        // Over FTP: what is sent (every escape decoded, the query cut off),
        // resolved as the server does.
        Readings{"ftp", "/%2fadmin/f.txt", {"/%2fadmin/f.txt", "/admin/f.txt"}},
        Readings{"ftp", "/x/..%2fadmin/f.txt", {"/x/..%2fadmin/f.txt", "/admin/f.txt"}},
        Readings{"FTP", "/x/%2e%2e%5cadmin/f.txt", {"/x/..%5cadmin/f.txt", "/admin/f.txt"}},
        Readings{"ftp", "/admin/f.txt?x=1", {"/admin/f.txt?x=1", "/admin/f.txt"}},
        Readings{"ftp", "/pub/a%20b.txt", {"/pub/a%20b.txt", "/pub/a b.txt"}},
        Readings{"ftp", "/pub/f.txt", {"/pub/f.txt"}}));

// A path with nothing to read otherwise costs no copy.
TEST(PathReadingsNoCopy, ThePathItselfWhenNothingReadsOtherwise) {
    const char* path = "/plain/page.html";
    PathReadings readings("http", path);
    ASSERT_EQ(readings.size(), 1u);
    EXPECT_EQ(readings[0], path);
}

} // namespace
