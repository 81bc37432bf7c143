// Keyword scoring: a table of bodies and rules with the score each earns,
// bodies with NUL bytes, in other charsets and with character references
// scored as a browser reads them, and the threshold.
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "core/filebuf.h"
#include "filter/keyword.h"
#include "http/header.h"
#include "support/section_test_support.h"

using sectiontest::Connection;
using sectiontest::elements;

namespace {

std::string rule(const std::string& mime, const std::string& keyword, int score) {
    return "<rules>" +
           elements({{"enabled", "true"}, {"comment", ""}, {"groups", ""}, {"profiles", ""},
                     {"mime_type", mime}, {"keyword", keyword}, {"score", std::to_string(score)}}) +
           "</rules>";
}

class KeywordTest : public sectiontest::ShippedSectionTest {
protected:
    void SetUp() override {
        ShippedSectionTest::SetUp();
        keyword_section = new KeywordSection();
        sectiontest::load(*keyword_section,
                          "<keywords-filtering><enabled>true</enabled><threshold>10</threshold>" +
                              rule("html", "casino", 6) + rule("", "poker", 5) +
                              rule("", "charity", -5) + "</keywords-filtering>");
    }
    void TearDown() override {
        delete keyword_section;
        keyword_section = nullptr;
        ShippedSectionTest::TearDown();
    }
    int score(const std::string& body, const char* content_type) {
        Connection connection("GET http://example.test/ HTTP/1.1\r\nHost: example.test\r\n\r\n");
        connection->response = header_new();
        if (content_type != nullptr)
            connection->response->content_type = strdup(content_type);
        Filebuf buffer;
        buffer.Add(body.data(), static_cast<unsigned>(body.size()));
        int result = keyword_section->check(connection.get(), &buffer);
        EXPECT_EQ(buffer.size, body.size()); // the body is left as it was
        return result;
    }
};

std::string utf16le(const std::string& ascii, bool mark) {
    std::string out = mark ? std::string("\xFF\xFE", 2) : std::string();
    for (char c : ascii) {
        out += c;
        out += '\0';
    }
    return out;
}

TEST_F(KeywordTest, BodiesAndRulesGiveTheirScores) {
    struct {
        std::string body;
        const char* type;
        int expected;
    } cases[] = {
        {"a CASINO and poker page", "text/html", 11},
        {"casino and poker", "text/plain", 5},         // the html rule does not apply
        {"casino and poker", nullptr, 5},              // no Content-Type reads as ""
        {"poker for charity", "text/html", 0},         // 5 - 5
        {std::string("\0casino poker", 13), "text/html", 11}, // leading NUL
        {std::string("cas\0ino poker", 13), "text/html", 11}, // a NUL inside, dropped
        {"\xcb\xc1\xda\xc9\xce\xcf poker", "text/html; charset=koi8-r", 5}, // bytes still searched
        {utf16le("casino poker", true), "text/html", 11},     // UTF-16 with a mark
        {utf16le("casino poker", false), "text/html; charset=UTF-16LE", 11},
        // Character references read as the page shows them, in HTML only;
        // a word found in several readings counts once.
        {"a c&#97;sino and &#x70;oker page", "text/html", 11},
        {"casino and p&#111;ker", "text/html", 11},
        {"casino c&#97;sino", "text/html", 6},
        {"c&#97;sino p&#111;ker", "text/plain", 0},
        {"nothing here", "text/html", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(score(c.body, c.type), c.expected) << c.body;
}

// A Content-Type its pattern gives up on: the rule scores nothing, the body
// is still buffered for the others, and the line is written once per body.
TEST_F(KeywordTest, ContentTypePatternThatGivesUpStillBuffers) {
    sectiontest::load(*keyword_section,
                      "<keywords-filtering><enabled>true</enabled><threshold>10</threshold>" +
                          rule("(x+)+y", "poker", 50) + rule("", "", 3) +
                          "</keywords-filtering>");
    const std::string runaway = "text/" + std::string(40, 'x') + "!y";
    struct {
        std::string type;
        bool buffered;
        int expected;
    } cases[] = {
        {"text/xxy", true, 53},
        {runaway, true, 3},
        {"text/html", false, 3},
    };
    const std::string line =
        "keyword filter: body passed unexamined (pattern gave up): http://example.test:80/";
    for (const auto& c : cases) {
        Connection connection("GET http://example.test/ HTTP/1.1\r\nHost: example.test\r\n\r\n");
        connection->response = header_new();
        connection->response->content_type = strdup(c.type.c_str());
        EXPECT_EQ(keyword_section->check_match(connection.get()), c.buffered) << c.type;
        EXPECT_EQ(score("a poker page", c.type.c_str()), c.expected) << c.type;
    }
    std::string log = logtest::read_file(log_path);
    size_t first = log.find(line);
    EXPECT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find(line, first + 1), std::string::npos) << log;
}

// Before any response came, a rule scoped by content type may yet apply:
// the body is wanted until the response's own type says otherwise.
TEST_F(KeywordTest, BodyIsWantedBeforeTheContentTypeIsKnown) {
    sectiontest::load(*keyword_section,
                      "<keywords-filtering><enabled>true</enabled><threshold>10</threshold>" +
                          rule("^text/html", "casino", 6) + "</keywords-filtering>");
    struct {
        const char* type; // NULL: no response yet
        bool wanted;
    } cases[] = {{nullptr, true}, {"text/html", true}, {"image/png", false}, {"", false}};
    for (const auto& c : cases) {
        Connection connection("GET http://example.test/ HTTP/1.1\r\nHost: example.test\r\n\r\n");
        if (c.type != nullptr) {
            connection->response = header_new();
            connection->response->content_type = strdup(c.type);
        }
        EXPECT_EQ(keyword_section->check_match(connection.get()), c.wanted)
            << (c.type != nullptr ? c.type : "no response");
    }
}

} // namespace
