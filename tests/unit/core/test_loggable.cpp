// What the logs and the operator's terminal show of a value: every
// character that breaks a line or drives a terminal, in its UTF-8 form and
// as a lone byte, and the backslash that begins an escape, is escaped by
// every writer (the error log, both access records, the escaped copy used
// for standard error), so that a reader gets the value back byte for byte;
// ordinary UTF-8 text stays as it is.
#include <gtest/gtest.h>

#include <stdio.h>

#include <string>
#include <utility>
#include <vector>

#include "core/access_log.h"
#include "core/loggable.h"
#include "support/log_test_support.h"

namespace {

struct EscapeCase {
    const char* what;
    std::string text;  // as received
    std::string shown; // as the logs show it
};

const std::vector<EscapeCase>& escape_cases() {
    static const std::vector<EscapeCase> cases = {
        // Below 0x80: C0 controls and DEL.
        {"line feed", "a\nb", "a\\x0Ab"},
        {"carriage return", "a\rb", "a\\x0Db"},
        {"escape", "a\x1b[2Jb", "a\\x1B[2Jb"},
        {"delete", "a\x7f" "b", "a\\x7Fb"},
        // The C1 controls, U+2028 and U+2029 in UTF-8: every byte.
        {"U+0085 next line", "a\xc2\x85" "b", "a\\xC2\\x85b"},
        {"U+009B control sequence introducer", "a\xc2\x9b" "2Jb", "a\\xC2\\x9B2Jb"},
        {"U+0080 first C1", "a\xc2\x80" "b", "a\\xC2\\x80b"},
        {"U+009F last C1", "a\xc2\x9f" "b", "a\\xC2\\x9Fb"},
        {"U+2028 line separator", "a\xe2\x80\xa8" "b", "a\\xE2\\x80\\xA8b"},
        {"U+2029 paragraph separator", "a\xe2\x80\xa9" "b", "a\\xE2\\x80\\xA9b"},
        // The same as lone bytes, outside any valid sequence.
        {"lone 0x85", "a\x85" "b", "a\\x85b"},
        {"lone 0x9B", "a\x9b" "2Jb", "a\\x9B2Jb"},
        {"lone 0x80", "a\x80" "b", "a\\x80b"},
        {"lone 0x9F", "a\x9f" "b", "a\\x9Fb"},
        {"U+2028 cut before its last byte", "a\xe2\x80" "b", "a\xe2\\x80b"},
        {"U+2028 without its first byte", "a\x80\xa8" "b", "a\\x80\xa8" "b"},
        {"overlong next line", "a\xc1\x85" "b", "a\xc1\\x85b"},
        {"overlong line feed", "a\xc0\x8a" "b", "a\xc0\\x8Ab"},
        {"overlong U+2028", "a\xf0\x82\x80\xa8" "b", "a\xf0\\x82\\x80\xa8" "b"},
        {"surrogate", "a\xed\xa0\x80" "b", "a\xed\xa0\\x80b"},
        {"beyond U+10FFFF", "a\xf4\x90\x80\x80" "b", "a\xf4\\x90\\x80\\x80b"},
        {"lead byte before a C1 sequence", "a\xe2\xc2\x85" "b", "a\xe2\\xC2\\x85b"},
        // Ordinary text, kept as it is.
        {"accented name", "Ren\xc3\xa9" "e.M\xc3\xbcller", "Ren\xc3\xa9" "e.M\xc3\xbcller"},
        {"A with ring ends in byte 0x85", "\xc3\x85" "se", "\xc3\x85" "se"},
        {"A with macron ends in byte 0x80", "\xc4\x80", "\xc4\x80"},
        {"no-break space", "a\xc2\xa0" "b", "a\xc2\xa0" "b"},
        {"U+2027 beside the separators", "a\xe2\x80\xa7" "b", "a\xe2\x80\xa7" "b"},
        {"CJK", "\xe6\x97\xa5\xe6\x9c\xac", "\xe6\x97\xa5\xe6\x9c\xac"},
        {"emoji", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
        {"Latin-1 letter outside UTF-8", "caf\xe9", "caf\xe9"},
        // The backslash that begins every escape: a value's own "\x0A" or
        // "\x22" text is told apart from an escaped line feed or quote.
        {"backslash", "a\\b", "a\\x5Cb"},
        {"literal line feed escape", "a\\x0Ab", "a\\x5Cx0Ab"},
        {"literal quote escape", "ua\\x22lit", "ua\\x5Cx22lit"},
        {"literal escape of a backslash", "\\x5C", "\\x5Cx5C"},
        {"backslash before a real line feed", "\\\n", "\\x5C\\x0A"},
        {"backslash at the end", "a\\", "a\\x5C"},
    };
    return cases;
}

class EscapeTable : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(EscapeTable, TheOneFunctionAndItsCopies) {
    const EscapeCase& c = GetParam();
    EXPECT_EQ(loggable(c.text), c.shown) << c.what;
    EXPECT_EQ(loggable(c.text.c_str()), c.shown) << c.what;
    std::string appended = "[";
    loggable_append(appended, c.text.data(), c.text.size());
    EXPECT_EQ(appended, "[" + c.shown) << c.what;
    size_t clean = loggable_clean_length(c.text.data(), c.text.size());
    EXPECT_EQ(c.text.compare(0, clean, c.shown, 0, clean), 0) << c.what;
    EXPECT_EQ(clean == c.text.size(), c.text == c.shown) << c.what;

    char area[256];
    size_t consumed = 0;
    size_t written = loggable_copy(area, sizeof area, c.text.data(), c.text.size(), &consumed);
    EXPECT_EQ(std::string(area, written), c.shown) << c.what;
    EXPECT_EQ(consumed, c.text.size());
}

// What a reader of the logs does: each \xHH read as the byte HH, any other
// byte as it is.
std::string read_back(const std::string& shown) {
    std::string value;
    for (size_t at = 0; at < shown.size(); at++) {
        unsigned byte;
        if (shown.compare(at, 2, "\\x") == 0 &&
            sscanf(shown.substr(at + 2, 2).c_str(), "%2X", &byte) == 1) {
            value += static_cast<char>(byte);
            at += 3;
        } else {
            value += shown[at];
        }
    }
    return value;
}

// Every shown text reads back as the value, with or without the fields'
// separators escaped, and holds a backslash only where an escape begins.
TEST_P(EscapeTable, ReadsBackAsTheValue) {
    const EscapeCase& c = GetParam();
    EXPECT_EQ(read_back(c.shown), c.text) << c.what;
    std::string field;
    loggable_append(field, c.text.data(), c.text.size(), " \"");
    EXPECT_EQ(read_back(field), c.text) << c.what;
    for (size_t at = field.find('\\'); at != std::string::npos; at = field.find('\\', at + 1))
        EXPECT_EQ(field.compare(at, 2, "\\x"), 0) << c.what << ": " << field;
}

// Each record field escapes the same way (its separators besides).
TEST_P(EscapeTable, BothAccessRecords) {
    const EscapeCase& c = GetParam();
    LogEntry entry;
    entry.username = c.text;
    entry.useragent = c.text;
    std::string native = entry.Build();
    std::string extended = entry.apache_Build();
    EXPECT_NE(native.find(" " + c.shown + " NONE/"), std::string::npos) << c.what << native;
    EXPECT_NE(extended.find(" \"" + c.shown + "\" \""), std::string::npos) << c.what << extended;
    EXPECT_NE(extended.find("\"" + c.shown + "\" -"), std::string::npos) << c.what << extended;
}

class EscapeInTheErrorLog : public logtest::LogDirTest,
                            public ::testing::WithParamInterface<EscapeCase> {};

TEST_P(EscapeInTheErrorLog, LineInTheFileAndTheBuffer) {
    const EscapeCase& c = GetParam();
    putlog(LOG_ERROR, "user %s refused", c.text.c_str());
    std::string text = logtest::read_file(log_path);
    std::vector<std::string> lines = logtest::split_lines(text);
    ASSERT_EQ(lines.size(), 1u) << c.what;
    EXPECT_EQ(logtest::after_stamp(lines[0]), " [0] error: user " + c.shown + " refused")
        << c.what;
    EXPECT_EQ(logtest::buffered(log_buffer)[0], lines[0]);
}

std::string case_name(const ::testing::TestParamInfo<EscapeCase>& info) {
    std::string name;
    for (const char* p = info.param.what; *p != '\0'; p++)
        name += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(Characters, EscapeTable, ::testing::ValuesIn(escape_cases()), case_name);
INSTANTIATE_TEST_SUITE_P(Characters, EscapeInTheErrorLog, ::testing::ValuesIn(escape_cases()),
                         case_name);

// A client's literal "\x22" and a real quote, a literal "\x0A" and a real
// line feed, make different fields of both records, each of which reads
// back as what the client sent.
TEST(Loggable, ALiteralEscapeIsNoRealCharacterInEitherRecord) {
    const std::vector<std::pair<std::string, std::string>> pairs = {
        {"ua\\x22lit", "ua\"lit"}, {"/p\\x0Aq", "/p\nq"}, {"a\\x20b", "a b"}};
    for (const auto& pair : pairs) {
        std::string fields[2][2];
        for (int real = 0; real < 2; real++) {
            LogEntry entry;
            entry.url = real ? pair.second : pair.first;
            entry.useragent = entry.url;
            entry.method = "GET";
            entry.referer = "referer";
            std::string native = entry.Build();
            std::string extended = entry.apache_Build();
            // The url is the native record's seventh field; the extended
            // record quotes "GET url" and then, after the referer, the agent.
            std::vector<std::string> words;
            for (size_t at = 0, end; at < native.size(); at = end + 1) {
                end = native.find_first_of(" \n", at);
                words.push_back(native.substr(at, end - at));
            }
            ASSERT_GE(words.size(), 7u) << native;
            fields[real][0] = words[6];
            size_t agent = extended.find("\"referer\" \"") + 11;
            fields[real][1] = extended.substr(agent, extended.find('"', agent) - agent);
            EXPECT_EQ(read_back(fields[real][0]), entry.url) << native;
            EXPECT_EQ(read_back(fields[real][1]), entry.url) << extended;
        }
        EXPECT_NE(fields[0][0], fields[1][0]);
        EXPECT_NE(fields[0][1], fields[1][1]);
    }
}

// The separators of a field are escaped only where the caller names them.
TEST(Loggable, EndersAreEscapedOnlyWhenNamed) {
    std::string out;
    loggable_append(out, "a b\"c\xc2\x85", 7, " \"");
    EXPECT_EQ(out, "a\\x20b\\x22c\\xC2\\x85");
    EXPECT_EQ(loggable("a b\"c"), "a b\"c");
    EXPECT_EQ(loggable(static_cast<const char*>(nullptr)), "");
    EXPECT_EQ(loggable(std::string("a\0b", 3)), "a\\x00b");
}

// A fixed area takes whole units and whole escapes only.
TEST(Loggable, CopyIntoAnAreaNeverCutsAnEscapeOrACharacter) {
    const std::string text = "ab\xc2\x85\xc3\xa9z";
    struct Cut {
        size_t room;
        std::string shown;
        size_t consumed;
    } cuts[] = {
        {2, "ab", 2},          {9, "ab", 2}, // the 8 bytes of U+0085's escape do not fit
        {10, "ab\\xC2\\x85", 4}, {11, "ab\\xC2\\x85", 4}, // nor half of the e-acute
        {12, "ab\\xC2\\x85\xc3\xa9", 6}, {13, "ab\\xC2\\x85\xc3\xa9z", 7},
    };
    for (const Cut& cut : cuts) {
        char area[32];
        size_t consumed = 0;
        size_t written = loggable_copy(area, cut.room, text.data(), text.size(), &consumed);
        EXPECT_EQ(std::string(area, written), cut.shown) << cut.room;
        EXPECT_EQ(consumed, cut.consumed) << cut.room;
    }
}

class LoggableErrorLog : public logtest::LogDirTest {};

// The error log's length cut falls before an escape that does not fit.
TEST_F(LoggableErrorLog, TheLengthCutKeepsEscapesWhole) {
    std::string message(8000, 'm');
    for (int i = 0; i < 100; i++)
        message += "\xe2\x80\xa8";
    putlog(LOG_ERROR, "%s", message.c_str());
    std::vector<std::string> lines = logtest::file_lines(log_path);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_LE(lines[0].size(), 8190u);
    std::string tail = lines[0].substr(lines[0].find_last_not_of("\\xE280A8") + 1);
    EXPECT_EQ(tail.size() % 12, 0u) << tail;
    EXPECT_EQ(lines[0].find('\xe2'), std::string::npos);
}

} // namespace

// Where a URL's password lies, for every writer that hides it: after the
// first ':' of the user part, which ends at the authority's last '@'.
TEST(Loggable, AUrlsPasswordIsFoundWhereverItsUserPartEnds) {
    const struct {
        const char* url;
        bool found;
        const char* password;
    } cases[] = {
        {"ftp://alice:secret@h:21/pub/", true, "secret"},
        {"ftp://u:pa%3Ass@h/", true, "pa%3Ass"},
        {"ftp://u:p@ss@h", true, "p@ss"},
        {"ftp://u:pw:more@h/", true, "pw:more"},
        {"ftp://u:@h/", true, ""},
        {"git+ssh://u:pw@h/", true, "pw"},
        {"ftp://alice@h/", false, ""},
        {"http://h:8080/a@b", false, ""},
        {"http://h?a:b@c", false, ""},
        {"http://h#a:b@c", false, ""},
        {"/x?u=http://a:b@c", false, ""},
        {"u:p@h", false, ""},
        {"://u:p@h", false, ""},
        {"", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        size_t at = 99, size = 99;
        std::string url = c.url;
        ASSERT_EQ(url_password_span(url.data(), url.size(), &at, &size), c.found);
        if (c.found) {
            EXPECT_EQ(url.substr(at, size), c.password);
            EXPECT_EQ(url_password_hidden(url),
                      url.substr(0, at) + "***" + url.substr(at + size));
        } else {
            EXPECT_EQ(url_password_hidden(url), url);
        }
    }
}

// Where a request line may hold a password that no URL reader finds whole:
// the line from its target on, as a log that shows it is given it. A line
// that parses as a request is never touched by more than the URL's own
// password.
TEST(Loggable, ARequestLinesPasswordIsFoundWhereverItsPiecesLie) {
    const struct {
        const char* name;
        const char* text;
        bool found;
        const char* password;
    } cases[] = {
        {"whole", "ftp://u:secret@h/pub/ HTTP/1.1", true, "secret"},
        {"a blank in it", "ftp://u:secret E4@h/pub/ HTTP/1.1", true, "secret E4"},
        {"a tab in it", "ftp://u:secret\tE4@h/pub/ HTTP/1.1", true, "secret\tE4"},
        {"a blank in the user", "ftp://a b:secret@h/ HTTP/1.1", true, "secret"},
        {"two blanks, no version", "ftp://u:s e c@h/", true, "s e c"},
        {"a slash in it", "ftp://u:se/cret@h/ HTTP/1.1", true, "se/cret"},
        {"a question mark in it", "ftp://u:se?cret@h/ HTTP/1.1", true, "se?cret"},
        {"a hash in it", "ftp://u:se#cret@h/ HTTP/1.1", true, "se#cret"},
        {"cut short, no '@' came", "ftp://u:secr", true, "secr"},
        {"no '@' at all, then a path", "ftp://u:secret/pub/ HTTP/1.1", true, "secret"},
        // A port, and what merely follows a port, is no password.
        {"a port", "http://h:8080/a HTTP/1.1", false, ""},
        {"a port, '@' in the path", "http://h:8080/@user HTTP/1.1", false, ""},
        {"a port, '@' in the query", "http://h:8080/?to=a@b HTTP/1.1", false, ""},
        {"an empty port", "http://h:/ HTTP/1.1", false, ""},
        {"a port, cut short", "http://h:80", false, ""},
        {"no port", "http://h/a:b HTTP/1.1", false, ""},
        {"a user without password", "ftp://u@h/ HTTP/1.1", false, ""},
        {"origin form", "/a://b:c d@e HTTP/1.1", false, ""},
        {"no target", "", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = c.text;
        size_t at = 99, size = 99;
        ASSERT_EQ(request_target_password_span(text.data(), text.size(), &at, &size), c.found);
        if (c.found) {
            EXPECT_EQ(text.substr(at, size), c.password);
        }
    }
}
