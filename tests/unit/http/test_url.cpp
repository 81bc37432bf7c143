// URL record: parsing by the authority rules, printing, comparing, form
// coding and the path-as-links renderer.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "core/misc.h"
#include "http/header.h"
#include "http/url.h"

namespace {

std::string take(char* text)
{
    std::string copy = text == nullptr ? "<null>" : text;
    free(text);
    return copy;
}

std::string show(const char* text)
{
    return text == nullptr ? "<null>" : text;
}

struct ParseCase {
    const char* text;
    const char* scheme = nullptr; // nullptr: the text must be refused
    const char* user = nullptr;
    const char* password = nullptr;
    const char* host = nullptr;
    int port = 0;
    const char* path = nullptr;
};

class UrlParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(UrlParse, GivesTheFieldsOrRefuses)
{
    const ParseCase& c = GetParam();
    URL* url = url_parse(c.text);
    if (c.scheme == nullptr) {
        EXPECT_EQ(url, nullptr) << c.text;
        url_free(url);
        return;
    }
    ASSERT_NE(url, nullptr) << c.text;
    EXPECT_EQ(show(url->scheme), c.scheme);
    EXPECT_EQ(show(url->user), show(c.user));
    EXPECT_EQ(show(url->password), show(c.password));
    EXPECT_EQ(show(url->host), c.host);
    EXPECT_EQ(url->port, c.port);
    EXPECT_EQ(show(url->path), c.path);
    url_free(url);
}

const std::string long_user(129, 'u');
const std::string long_password = "http://u:" + std::string(129, 'p') + "@h/";
const std::string longest_password = "http://u:" + std::string(128, 'p') + "@h/";

INSTANTIATE_TEST_SUITE_P(
    Cases, UrlParse,
    ::testing::Values(
        ParseCase{"HTTP://WWW.Example.COM", "http", nullptr, nullptr, "www.example.com", 80, "/"},
        ParseCase{"http://joe:secret@Host:8080/a b/c#frag", "http", "joe", "secret", "host", 8080,
                  "/a%20b/c"},
        // Host and port come from the authority only.
        ParseCase{"http://h/wiki/A:B", "http", nullptr, nullptr, "h", 80, "/wiki/A:B"},
        ParseCase{"http://h/x@y:1", "http", nullptr, nullptr, "h", 80, "/x@y:1"},
        ParseCase{"http://h?q=a:b", "http", nullptr, nullptr, "h", 80, "/?q=a:b"},
        // A user part may come without a password; it ends at the last '@'.
        ParseCase{"http://joe@h/", "http", "joe", "", "h", 80, "/"},
        ParseCase{"http://joe:@h/", "http", "joe", "", "h", 80, "/"},
        ParseCase{"http://a@b:c@h/", "http", "a@b", "c", "h", 80, "/"},
        ParseCase{"http://:pw@h/", nullptr},
        ParseCase{"ftp://h", "ftp", nullptr, nullptr, "h", 21, "/"},
        ParseCase{"https://h/", "https", nullptr, nullptr, "h", 0, "/"},
        // Ports: 1 to 65535, an empty port is the default one.
        ParseCase{"http://h:65535/", "http", nullptr, nullptr, "h", 65535, "/"},
        ParseCase{"http://h:00080/", "http", nullptr, nullptr, "h", 80, "/"},
        ParseCase{"http://h:/p", "http", nullptr, nullptr, "h", 80, "/p"},
        ParseCase{"http://h:0/", nullptr}, ParseCase{"http://h:65536/", nullptr},
        ParseCase{"http://h:-1/", nullptr}, ParseCase{"http://h:+80/", nullptr},
        ParseCase{"http://h:8x/", nullptr}, ParseCase{"http://h:80:90/", nullptr},
        // Hosts without controls, blanks, high bytes or specials.
        ParseCase{"http://ex ample.com/", nullptr}, ParseCase{"http://ex%2fample/", nullptr},
        ParseCase{"http://h\x01x/", nullptr}, ParseCase{"http://h\xc3\xa9t/", nullptr},
        ParseCase{"http://h\\x/", nullptr},
        ParseCase{"http://xx--bypass[-f+a].example.com/", "http", nullptr, nullptr,
                  "xx--bypass[-f+a].example.com", 80, "/"},
        // The two characters after the scheme's ':' are skipped unread.
        ParseCase{"http:xxhost/p", "http", nullptr, nullptr, "host", 80, "/p"},
        ParseCase{"http:/", nullptr}, ParseCase{"http:", nullptr}, ParseCase{"nocolon", nullptr},
        ParseCase{"1http://h/", nullptr},
        // Paths keep every byte: blanks, controls and high bytes are encoded.
        ParseCase{"http://h/caf\xc3\xa9?a=%zz", "http", nullptr, nullptr, "h", 80,
                  "/caf%C3%A9?a=%zz"},
        ParseCase{"http://h/\x7f\t", "http", nullptr, nullptr, "h", 80, "/%7F%09"}));

TEST(UrlParseLimits, CredentialsUpTo128CharactersAndLongPathsWhole)
{
    EXPECT_EQ(url_parse(("http://" + long_user + "@h/").c_str()), nullptr);
    EXPECT_EQ(url_parse(long_password.c_str()), nullptr);
    URL* url = url_parse(longest_password.c_str());
    ASSERT_NE(url, nullptr);
    EXPECT_EQ(strlen(url->password), 128u);
    url_free(url);

    std::string path = "/" + std::string(2999, 'p');
    url = url_parse(("http://h" + path).c_str());
    ASSERT_NE(url, nullptr);
    EXPECT_EQ(show(url->path), path);
    url_free(url);
}

TEST(UrlCreate, PrintsPortAlwaysAndNeverTheUserPart)
{
    URL* url = url_parse("HTTP://joe:pw@WWW.Example.com/a?b");
    ASSERT_NE(url, nullptr);
    EXPECT_EQ(take(url_create(url)), "http://www.example.com:80/a?b");
    url_free(url);

    std::string long_url = "http://h:8080/" + std::string(3000, 'x');
    url = url_parse(long_url.c_str());
    ASSERT_NE(url, nullptr);
    EXPECT_EQ(take(url_create(url)), long_url);
    url_free(url);
}

TEST(UrlCompare, SameResourceRules)
{
    struct Case {
        const char* a;
        const char* b;
        int same;
    } cases[] = {
        {"http://u:one@h/p", "http://h/p", 1},       // password on one side only
        {"http://u:one@h/p", "http://u:two@h/p", 0}, // both sides, different
        {"http://v@h/p", "http://u@h/p", 0},
        {"http://HOST/p", "http://host/p", 1},
        {"http://h/P", "http://h/p", 0},
        {"http://h/p", "http://h:81/p", 0},
        {"http://h/p", "http://h:80/p", 1},
        {"http://h/p", "ftp://h:80/p", 0},
    };
    for (const Case& c : cases) {
        URL* a = url_parse(c.a);
        URL* b = url_parse(c.b);
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(urlcmp(a, b), c.same) << c.a << " vs " << c.b;
        url_free(a);
        url_free(b);
    }
}

TEST(UrlCoding, EncodeTable)
{
    struct Case {
        const char* text;
        unsigned length;
        const char* encoded;
    } cases[] = {
        {"a b/c+d", (unsigned)-1, "a+b/c%2bd"}, // '+' means a blank when decoded
        {"&~_*:@?=", (unsigned)-1, "%26%7e%5f%2a%3a%40%3f%3d"},
        {"caf\xc3\xa9", (unsigned)-1, "caf%c3%a9"},
        {"\x01\x7f", (unsigned)-1, "%01%7f"},
        {"abcdef", 3, "abc"},
        {"", (unsigned)-1, ""},
        {"abc", 0, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(take(url_encode(c.text, c.length)), c.encoded) << c.text;
}

TEST(UrlCoding, DecodeTable)
{
    struct Case {
        const char* text;
        unsigned length;
        const char* decoded;
    } cases[] = {
        {"a%2Fb+c", (unsigned)-1, "a/b c"},
        {"100%", (unsigned)-1, "100%"},
        {"%zz", (unsigned)-1, "%zz"},    // stays literal
        {"a%4", (unsigned)-1, "a%4"},    // one digit: literal
        {"%4z%41", (unsigned)-1, "%4zA"},
        {"%41%42", 4, "A%"},             // the second escape does not fit the length
        {"caf%C3%A9", (unsigned)-1, "caf\xc3\xa9"},
        {"", (unsigned)-1, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(take(url_decode(c.text, c.length)), c.decoded) << c.text;
}

TEST(UrlCoding, DecodeUndoesEncodeForEveryByte)
{
    std::string all;
    for (int b = 1; b < 256; b++)
        all += (char)b;
    char* encoded = url_encode(all.c_str(), (unsigned)-1);
    for (const char* p = encoded; *p != '\0'; p++)
        EXPECT_TRUE((unsigned char)*p < 0x80 && *p > 0x20) << "raw byte in encoded text";
    EXPECT_EQ(take(url_decode(encoded, (unsigned)-1)), all);
    free(encoded);
}

TEST(UrlPathFix, CutsFragmentAndEncodesWhatCannotBeSent)
{
    EXPECT_EQ(take(url_path_fix("/a b#c d")), "/a%20b");
    EXPECT_EQ(take(url_path_fix("/%zz%41")), "/%zz%41");
    EXPECT_EQ(take(url_path_fix("/\xff")), "/%FF");
    EXPECT_EQ(take(url_path_fix(nullptr)), "/");
}

TEST(UrlStrip, RemovesBlanksControlsAndHighBytesInPlace)
{
    char text[] = " a\tb\xc3\xa9" "c\x7f ";
    EXPECT_EQ(url_strip(text), 0);
    EXPECT_STREQ(text, "abc\x7f");
}

TEST(ProtocolPort, KnownSchemes)
{
    EXPECT_EQ(protocol_port("HTTP"), 80);
    EXPECT_EQ(protocol_port("ftp"), 21);
    EXPECT_EQ(protocol_port("https"), 0);
    EXPECT_EQ(protocol_port(nullptr), 0);
}

TEST(PathToUrl, OneLinkPerLeadingDirectory)
{
    EXPECT_EQ(take(path_to_url("/pub/linux/")),
              "<a href=\"/\">/</a><a href=\"/pub/\">pub/</a>"
              "<a href=\"/pub/linux/\">linux/</a>");
    EXPECT_EQ(take(path_to_url("/")), "<a href=\"/\">/</a>");
    EXPECT_EQ(take(path_to_url("")), "<a href=\"/\">/</a>");
}

TEST(PathToUrl, SegmentsAreHtmlEscapedAndNeverCut)
{
    EXPECT_EQ(take(path_to_url("/a\"><script>&/")),
              "<a href=\"/\">/</a><a href=\"/a&quot;&gt;&lt;script&gt;&amp;/\">"
              "a&quot;&gt;&lt;script&gt;&amp;/</a>");
    std::string segment(1500, 's');
    std::string html = take(path_to_url(("/" + segment).c_str()));
    EXPECT_NE(html.find("<a href=\"/" + segment + "/\">" + segment + "/</a>"), std::string::npos);
}

TEST(PathToUrl, OnlyTheLastSegmentsAreLinksTheRestEscapedText)
{
    // Segment i is "s<i>"; the first is markup, which stays text.
    std::string path = "/<b>&";
    for (int i = 1; i < PATH_TRAIL_LINKS + 3; i++)
        path += "/s" + std::to_string(i);
    std::string html = take(path_to_url((path + "/").c_str()));

    EXPECT_EQ(html.rfind("<a href=\"/\">/</a>&lt;b&gt;&amp;/s1/s2/<a href=\"/&lt;b&gt;&amp;/s1/s2/s3/\">s3/</a>", 0),
              0u)
        << html.substr(0, 200);
    size_t links = 0;
    for (size_t at = html.find("<a href="); at != std::string::npos; at = html.find("<a href=", at + 1))
        links++;
    EXPECT_EQ(links, static_cast<size_t>(PATH_TRAIL_LINKS) + 1); // and the root
    std::string last = "/&lt;b&gt;&amp;" + path.substr(5) + "/";
    std::string tail = "<a href=\"" + last + "\">s" + std::to_string(PATH_TRAIL_LINKS + 2) + "/</a>";
    EXPECT_EQ(html.substr(html.size() - tail.size()), tail);

    // A path of exactly PATH_TRAIL_LINKS segments is linked whole.
    std::string whole;
    for (int i = 0; i < PATH_TRAIL_LINKS; i++)
        whole += "/d";
    EXPECT_EQ(take(path_to_url(whole.c_str())).find("</a>d/"), std::string::npos);
}

// A path at the request-target limit made of one segment repeated: the
// text stays within a fixed multiple of the escaped path, whatever the
// segment, where linking every prefix would grow with the square.
class PathToUrlSize : public ::testing::TestWithParam<const char*> {};

TEST_P(PathToUrlSize, GrowsWithThePathNotItsSquare)
{
    std::string segment = GetParam();
    size_t escaped_segment = take(string_to_html(segment.c_str(), 0, 0)).size() + 1;
    // The most segments whose path fits twice in a request target.
    size_t half_count = HEADER_TARGET_MAX / 2 / (segment.size() + 1);
    auto path_of = [&](size_t count) {
        std::string path;
        for (size_t i = 0; i < count; i++)
            path += "/" + segment;
        return path;
    };
    std::string longest = path_of(2 * half_count);
    ASSERT_LE(longest.size(), static_cast<size_t>(HEADER_TARGET_MAX));
    std::string escaped = take(string_to_html(longest.c_str(), 0, 0));
    size_t size = take(path_to_url(longest.c_str())).size();
    EXPECT_LE(size, (PATH_TRAIL_LINKS + 2) * escaped.size() + 64) << longest.size();
    // Twice the segments, about twice the text (linking every prefix would
    // make it four times); the links' prefixes differ by a few segments.
    size_t half = take(path_to_url(path_of(half_count).c_str())).size();
    EXPECT_LE(size, 2 * half + PATH_TRAIL_LINKS * PATH_TRAIL_LINKS * escaped_segment) << half;
}

INSTANTIATE_TEST_SUITE_P(Segments, PathToUrlSize,
                         ::testing::Values("a", "&", "\"<", "abcdefgh", "%2e%2e"));

TEST(UrlAuthority, PortAndHostRules)
{
    EXPECT_EQ(url_port_parse("1", 1), 1);
    EXPECT_EQ(url_port_parse("65535", 5), 65535);
    EXPECT_EQ(url_port_parse("99999999999999999999", 20), -1);
    EXPECT_EQ(url_port_parse("", 0), -1);
    EXPECT_EQ(url_host_valid("a-b.c_d~", 8), 1);
    EXPECT_EQ(url_host_valid("a\0b", 3), 0);
    for (const char* bad : {"a b", "a/b", "a#b", "a%b", "a@b", "a:b", "a?b", "a\rb", "a\nb"})
        EXPECT_EQ(url_host_valid(bad, strlen(bad)), 0) << bad;
}

} // namespace
