// Regular expressions: POSIX-style match patterns, substitutions with
// groups, escapes and @name@ variables, and the buffer helpers.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/filebuf.h"
#include "support/filebuf_test_support.h"
#include "core/regexp.h"
#include "support/log_test_support.h"

namespace {

using namespace filebuftest;

std::string take(char* text)
{
    std::string copy = text == nullptr ? "<null>" : text;
    free(text);
    return copy;
}

class RegexpLog : public logtest::LogDirTest {};

TEST_F(RegexpLog, MatchPatternsIgnoreCaseAndBadOnesAreLogged)
{
    reg_pattern_t* gif = reg_compile("GIF", REGEXP_ICASE);
    ASSERT_NE(gif, nullptr);
    EXPECT_EQ(reg_exec(gif, "image/gif"), 0);
    EXPECT_NE(reg_exec(gif, "image/png"), 0);
    reg_free(gif);

    // Perl syntax, not POSIX extended.
    reg_pattern_t* perl = reg_compile("^\\d+(?:px)?$", REGEXP_ICASE);
    ASSERT_NE(perl, nullptr);
    EXPECT_EQ(reg_exec(perl, "12PX"), 0);
    reg_free(perl);

    EXPECT_EQ(reg_compile("(unbalanced", REGEXP_ICASE), nullptr);
    EXPECT_EQ(reg_sub_compile("[unbalanced", PCRE_CASELESS), nullptr);
    std::vector<std::string> lines = logtest::file_lines(log_path);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("failed to compile regular expression: (unbalanced"), std::string::npos);
    EXPECT_NE(lines[1].find("failed to compile regular expression: [unbalanced"), std::string::npos);
}

TEST(RegexpCheck, ReportsWhyWithoutLogging)
{
    std::string reason;
    EXPECT_TRUE(reg_check("^www\\.example\\.(com|net)$", REGEXP_ICASE, &reason));
    EXPECT_FALSE(reg_check("(unbalanced", REGEXP_ICASE, &reason));
    EXPECT_NE(reason.find("at offset 11"), std::string::npos) << reason;
    EXPECT_FALSE(reg_check("*x", REGEXP_ICASE, nullptr));
}

// Workers search the same rule's pattern at the same time; each search must
// see only its own subject (a match block kept with the pattern mixes them
// up and gives wrong verdicts or crashes).
TEST(RegexpMatch, OnePatternSearchedByManyThreadsAtOnce)
{
    reg_pattern_t* pattern = reg_compile("(w|x)+\\.(a|b)+b\\.example\\.(com|net)", REGEXP_ICASE);
    ASSERT_NE(pattern, nullptr);
    std::atomic<int> wrong{0};
    std::vector<std::thread> workers;
    for (int id = 0; id < 8; id++)
        workers.emplace_back([&, id] {
            for (int i = 0; i < 20000; i++) {
                bool should = (i + id) % 2 == 1;
                const char* subject = should ? "www.aaaab.example.com" : "www.aaaaaac.example.org";
                if ((reg_exec(pattern, subject) == 0) != should)
                    wrong++;
            }
        });
    for (std::thread& worker : workers)
        worker.join();
    EXPECT_EQ(wrong.load(), 0);
    reg_free(pattern);
}

// A text on which "(a+)+b" backtracks past PCRE2's match limit: a run of
// "a" with no "b" right after it, and a "b" further on.
std::string defeating_run()
{
    return std::string(40, 'a') + "!b";
}

// A search that gives up is told from one that finds nothing; reg_exec_n
// goes on reading it as no match.
TEST(RegexpSearch, MatchNoMatchAndGaveUp)
{
    const std::string run = defeating_run();
    struct Case {
        const char* pattern;
        std::string text;
        reg_result_t found;
    } cases[] = {
        {"gif", "image/GIF", REG_MATCH},
        {"gif", "image/png", REG_NO_MATCH},
        {"x*", "", REG_MATCH},
        {"(a+)+b", "aab", REG_MATCH},
        {"(a+)+b", "aaaa!b", REG_NO_MATCH}, // a short run is searched to its end
        {"(a+)+b", run, REG_GAVE_UP},
        {"(a+)+b", "aab " + run, REG_MATCH},   // found before the run
        {"(a+)+b", run + " aab", REG_GAVE_UP}, // the run comes first
        {"(?:a|aa)+$", run, REG_GAVE_UP},
        {"(?:a|aa)+!", run, REG_MATCH},
        {"a.b", std::string("xa\0b", 4), REG_MATCH}, // NUL bytes are searched
    };
    for (const Case& c : cases) {
        reg_pattern_t* pattern = reg_compile(c.pattern, REGEXP_ICASE);
        ASSERT_NE(pattern, nullptr) << c.pattern;
        EXPECT_EQ(reg_search(pattern, c.text.data(), c.text.size()), c.found)
            << c.pattern << " in " << c.text;
        EXPECT_EQ(reg_exec_n(pattern, c.text.data(), c.text.size()) == 0, c.found == REG_MATCH)
            << c.pattern << " in " << c.text;
        reg_free(pattern);
    }
}

TEST(RegexpFree, NullIsAnImpossibleState)
{
    EXPECT_EXIT(reg_free(nullptr), ::testing::ExitedWithCode(1), "");
}

TEST(RegexpOptions, LettersMapToOptionBitsThatTakeEffect)
{
    EXPECT_EQ(pcre_options("imsxu"), 0x20F);
    EXPECT_EQ(pcre_options("IMSXU"), 0x20F);
    EXPECT_EQ(pcre_options("iqz"), PCRE_CASELESS);
    EXPECT_EQ(pcre_options(""), 0);

    template_variables variables;
    struct Case {
        const char* pattern;
        int options;
        const char* subject;
        const char* whole; // nullptr: no match
    } cases[] = {
        {"abc", PCRE_CASELESS, "xABCx", "ABC"},
        {"abc", 0, "xABCx", nullptr},
        {"^b", PCRE_MULTILINE, "a\nb", "b"},
        {"^b", 0, "a\nb", nullptr},
        {"a.b", PCRE_DOTALL, "a\nb", "a\nb"},
        {"a.b", 0, "a\nb", nullptr},
        {"a b", PCRE_EXTENDED, "ab", "ab"},
        {"a+", PCRE_UNGREEDY, "aaa", "a"},
        {"a+", 0, "aaa", "aaa"},
    };
    for (const Case& c : cases) {
        regex_sub_t* pattern = reg_sub_compile(c.pattern, c.options);
        ASSERT_NE(pattern, nullptr) << c.pattern;
        regmatch_sub_t* match = reg_sub_exec(pattern, c.subject);
        if (c.whole == nullptr) {
            EXPECT_EQ(match, nullptr) << c.pattern << " options " << c.options;
        } else {
            ASSERT_NE(match, nullptr) << c.pattern << " options " << c.options;
            EXPECT_EQ(take(reg_sub_parse(match, "$0", variables)), c.whole);
        }
        reg_sub_match_free(match);
        reg_sub_free(pattern);
    }
}

TEST(RegexpMatch, OffsetsCountAndGroups)
{
    regex_sub_t* pattern = reg_sub_compile("(b)(x)?(c)", 0);
    ASSERT_NE(pattern, nullptr);
    regmatch_sub_t* match = reg_sub_exec(pattern, "abcd");
    ASSERT_NE(match, nullptr);
    EXPECT_EQ(match->start, 1);
    EXPECT_EQ(match->end, 3);
    EXPECT_EQ(match->count, 4);
    template_variables variables;
    EXPECT_EQ(take(reg_sub_parse(match, "[$0|$1|$2|$3]", variables)), "[bc|b||c]");
    reg_sub_match_free(match);
    reg_sub_free(pattern);

    // More groups than sixteen pairs still match.
    std::string many;
    for (int i = 0; i < 20; i++)
        many += "(.)";
    pattern = reg_sub_compile(many.c_str(), 0);
    ASSERT_NE(pattern, nullptr);
    match = reg_sub_exec(pattern, "abcdefghijklmnopqrstuvwxyz");
    ASSERT_NE(match, nullptr);
    EXPECT_EQ(take(reg_sub_parse(match, "$1$:$?", variables)), "ajo");
    reg_sub_match_free(match);
    reg_sub_free(pattern);
}

TEST(RegexpTemplate, DollarBackslashAndVariableRules)
{
    regex_sub_t* pattern = reg_sub_compile("(a)b", 0);
    ASSERT_NE(pattern, nullptr);
    regmatch_sub_t* match = reg_sub_exec(pattern, "xab");
    ASSERT_NE(match, nullptr);
    template_variables variables{{"HTTP_HOST", "example.com"}, {"EMPTY", ""}};
    struct Case {
        const char* template_text;
        const char* result;
    } cases[] = {
        {"$1-$0", "a-ab"},
        {"$9", ""},
        {"$$1", "$1"},
        {"end$", "end$"},
        {"\\t|\\q|\\\\|\\$1|\\a\\e\\f\\n\\r", "\t|q|\\|$1|\x07\x1b\x0c\n\r"},
        {"cut\\", "cut"},
        {"@HTTP_HOST@/$1", "example.com/a"},
        {"@@x", "@x"},
        {"[@UNKNOWN@][@EMPTY@]", "[][]"},
        {"mail me@home", "mail me@home"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(take(reg_sub_parse(match, c.template_text, variables)), c.result)
            << c.template_text;
    EXPECT_EQ(variables.count("UNKNOWN"), 1u);
    EXPECT_EQ(variables["UNKNOWN"], "");
    reg_sub_match_free(match);
    reg_sub_free(pattern);
}

TEST(RegexpTemplate, InsertedTextIsNeverReadAgain)
{
    // Values from the client - a URL in a variable, a captured group - keep
    // their "$", "\" and "@" as they are.
    regex_sub_t* pattern = reg_sub_compile("q=(.*)", 0);
    ASSERT_NE(pattern, nullptr);
    regmatch_sub_t* match = reg_sub_exec(pattern, "q=@URL@\\t$1");
    ASSERT_NE(match, nullptr);
    template_variables variables{{"URL", "http://h/a\\b$1@IP@"}, {"IP", "10.0.0.1"}};
    EXPECT_EQ(take(reg_sub_parse(match, "@URL@ <$1>", variables)),
              "http://h/a\\b$1@IP@ <@URL@\\t$1>");
    reg_sub_match_free(match);
    reg_sub_free(pattern);
}

TEST(RegexpReplace, ReplacesEveryMatchWithoutLooping)
{
    template_variables variables{{"V", "$0"}};
    struct Case {
        const char* pattern;
        const char* template_text; // nullptr deletes
        std::string text;
        int count;
        std::string result;
    } cases[] = {
        {"a", "b", "aaaaa", 5, "bbbbb"},
        {"a", nullptr, "aaaaa", 5, ""},
        {"^a", "b", "aaa", 1, "baa"}, // "^" is the start of the buffer, not of each search
        {"(?<=a)b", "c", "abab", 2, "acac"}, // a lookbehind sees the text before the resume point
        {"x", "y", "abc", 0, "abc"},
        {"b+", "[$0]", "abbcb", 2, "a[bb]c[b]"},
        // Empty matches advance one byte at a time.
        {"x*", "-", "abc", 4, "-a-b-c-"},
        {"x*", "-", "xxa", 3, "--a-"},
        {"$", "!", "abc", 1, "abc!"},
        {"", "|", "", 1, "|"},
        // The buffer is searched by its length: a NUL byte does not end it.
        {"a", "b", std::string("aa\0aa", 5), 4, std::string("bb\0bb", 5)},
        {"a.a", "<$0>", std::string("a\0a", 3), 1, std::string("<a\0a>", 5)},
        {"a", "@V@", "a", 1, "$0"},
    };
    for (const Case& c : cases) {
        regex_sub_t* pattern = reg_sub_compile(c.pattern, 0);
        ASSERT_NE(pattern, nullptr) << c.pattern;
        Filebuf buffer;
        fill(buffer, c.text);
        EXPECT_EQ(reg_replace(&buffer, pattern, c.template_text, variables), c.count) << c.pattern;
        EXPECT_EQ(contents(buffer), c.result) << c.pattern;
        reg_sub_free(pattern);
    }
}

// A search that gives up ends the replacing: what was replaced stays, the
// rest is left as it was, and the caller is told. reg_sub_exec reads it as
// no match.
TEST(RegexpReplace, SearchThatGivesUpKeepsWhatWasReplaced)
{
    const std::string run = defeating_run();
    template_variables variables;
    struct Case {
        const char* pattern;
        std::string text;
        int count;
        std::string result;
        bool gave_up;
    } cases[] = {
        {"(a+)+b", "aab aab", 2, "X X", false},
        {"(a+)+b", "none", 0, "none", false},
        {"(a+)+b", run, 0, run, true},
        {"(a+)+b", "aab " + run, 1, "X " + run, true},
        // The match after the run is never reached.
        {"(a+)+b", "aab " + run + " aab", 1, "X " + run + " aab", true},
        {"(?:a|aa)+$", "b\n" + run, 0, "b\n" + run, true},
    };
    for (const Case& c : cases) {
        regex_sub_t* pattern = reg_sub_compile(c.pattern, 0);
        ASSERT_NE(pattern, nullptr) << c.pattern;
        Filebuf buffer;
        fill(buffer, c.text);
        bool gave_up = !c.gave_up; // set either way
        EXPECT_EQ(reg_replace(&buffer, pattern, "X", variables, &gave_up), c.count) << c.text;
        EXPECT_EQ(contents(buffer), c.result) << c.text;
        EXPECT_EQ(gave_up, c.gave_up) << c.text;
        // reg_sub_exec finds the first match, or nothing where it gave up.
        regmatch_sub_t* match = reg_sub_exec(pattern, c.text.c_str());
        EXPECT_EQ(match != nullptr, c.text.compare(0, 3, "aab") == 0) << c.text;
        reg_sub_match_free(match);
        reg_sub_free(pattern);
    }
}

TEST(VariablesParse, ExpandsReferencesInPlace)
{
    template_variables variables{{"HTTP_HOST", "example.com"}, {"X", "$1\\t"}};
    struct Case {
        std::string text;
        std::string result;
    } cases[] = {
        {"no references at all", "no references at all"},
        {"host=@HTTP_HOST@;", "host=example.com;"},
        {"@@ and @X@", "@ and $1\\t"},
        {"@MISSING@gone", "gone"},
        {"a@" + std::string(63, 'n') + "@b", "a@" + std::string(63, 'n') + "@b"},
        {"trailing @", "trailing @"},
        {std::string("bin\0@X@", 7), std::string("bin\0$1\\t", 8)},
    };
    for (const Case& c : cases) {
        Filebuf buffer;
        fill(buffer, c.text);
        variables_parse(variables, &buffer);
        EXPECT_EQ(contents(buffer), c.result) << c.text;
    }
    EXPECT_EQ(variables.count("MISSING"), 1u);
}

TEST(StringReplace, ReplacesOrDeletesEveryOccurrence)
{
    struct Case {
        const char* search;
        const char* replacement;
        std::string text;
        std::string result;
    } cases[] = {
        {"ab", "abab", "xabyab", "xababyabab"}, // inserted text is not searched again
        {"ab", nullptr, "abxabab", "x"},
        {"zz", "y", "abc", "abc"},
        {"", "y", "abc", "abc"},
        {"b", "c", std::string("a\0b", 3), std::string("a\0c", 3)},
    };
    for (const Case& c : cases) {
        Filebuf buffer;
        fill(buffer, c.text);
        EXPECT_EQ(string_replace(&buffer, c.search, c.replacement), 0);
        EXPECT_EQ(contents(buffer), c.result) << c.search;
    }
}

} // namespace
