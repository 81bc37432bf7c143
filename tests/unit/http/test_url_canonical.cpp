// The form in which rules see hosts and paths: every spelling a server
// takes for one resource gives one text, and that text is its own form.
#include <gtest/gtest.h>

#include <string>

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

} // namespace
