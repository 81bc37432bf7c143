// HTML character references as a browser resolves them in a page's text:
// every form (decimal, hexadecimal, with and without ';', named, unknown,
// the fix-ups of the numbers), read through the texts keyword rules search
// in three charsets, under the media types a browser parses as markup and
// one it does not.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "filter/char_reference_names.h"
#include "filter/keyword_text.h"

namespace {

std::string bytes(const char* text, size_t length) {
    return std::string(text, length);
}

struct reference_case_t {
    const char* form;
    std::string text;  // ASCII, NULs allowed
    const char* shown; // the text a browser shows (UTF-8); NULL: nothing resolves
};

const reference_case_t REFERENCES[] = {
    {"decimal", "c&#97;sino", "casino"},
    {"decimal without ';'", "c&#97sino", "casino"},
    {"decimal, leading zeros", "c&#0000097;sino", "casino"},
    {"decimal cut at the end", "casin&#111", "casino"},
    {"hexadecimal", "&#x63;asino", "casino"},
    {"hexadecimal, capital X and digits", "&#X63;asin&#x6F;", "casino"},
    {"hexadecimal, leading zeros, no ';'", "c&#x00061sino", "casino"},
    {"hexadecimal cut at the end", "casin&#x6f", "casino"},
    // 'a' is a hexadecimal digit: the number runs on.
    {"hexadecimal digits run on", "&#x63asino", "\u063Asino"},
    {"named", "caf&eacute;", "café"},
    {"named, taken without ';'", "caf&eacute!", "café!"},
    {"named cut at the end", "caf&eacute", "café"},
    {"named Greek", "&Kappa;&alpha;&zeta;&iota;&nu;&omicron;", "Καζινο"},
    {"named symbols and typography", "&euro;&hellip;&ndash;&lang;&spades;&thetasym;",
     "€…–⟨♠ϑ"},
    {"markup", "&lt;b&gt; &quot;x&quot; &amp; &apos;", "<b> \"x\" & '"},
    {"upper-case spellings", "&AMP;&LT &COPY;&QUOT", "&< ©\""},
    // The longest name at that place that is taken without ';'.
    {"longest legacy prefix", "&notit; &notin;", "¬it; ∉"},
    {"legacy name before letters", "&copyright", "©right"},
    // A name that wants ';' stays as written without it; others beside it
    // resolve.
    {"names that want ';'", "&Kappa &alpha &apos &euro; ", "&Kappa &alpha &apos € "},
    {"resolved once", "c&amp;#97;sino", "c&#97;sino"},
    {"0x80 to 0x9F as windows-1252", "&#128;&#x82;&#150;&#x9F;&#X8c;", "€‚–ŸŒ"},
    {"0x80 to 0x9F without a character", "&#129;&#x8D;&#143;&#x90;&#157;",
     "\u0081\u008D\u008F\u0090\u009D"},
    {"zero", "&#0;&#x0000;", "\uFFFD\uFFFD"},
    {"surrogates", "&#xD800;&#55296;&#xDFFF;", "\uFFFD\uFFFD\uFFFD"},
    {"past the last code point",
     "&#x110000;&#1114112;&#99999999999999999999;&#xFFFFFFFFFFFF", "\uFFFD\uFFFD\uFFFD\uFFFD"},
    {"the last code point", "&#x10FFFF;", "\U0010FFFF"},
    {"noncharacters and controls as themselves", "&#xFFFF;&#1;&#13;", "\uFFFF\x01\r"},
    // A NUL ends a reference; it is dropped after.
    {"NUL after the digits", bytes("&#x63\0asino", 11), "casino"},
    {"NUL after a name", bytes("caf&eacute\0", 11), "café"},
    // Nothing that resolves: no more text to search.
    {"unknown names", "&casino; &bogus &Amp; &EACUTE; &thetasymx;", nullptr},
    {"no digits", "&#; &#x; &#xg; &# x &#-1;", nullptr},
    {"cut after '&#'", "casino&#", nullptr},
    {"cut after '&#x'", "casino&#x", nullptr},
    {"cut inside a name", "caf&eacut", nullptr},
    {"lone '&' at the end", "AT&T casino&", nullptr},
    {"NUL after '&'", bytes("c&\0#97;sino", 11), nullptr},
    {"no '&'", "casino", nullptr},
};

// The text before each case: a letter outside ASCII, so that every charset
// is read through its decoder.
const std::string LEAD = "é ";

struct charset_case_t {
    const char* label;
    const char* mark; // its byte order mark, "" when it has none
    // LEAD and an ASCII text in the charset.
    std::string (*encode)(const std::string& ascii);
};

const charset_case_t CHARSETS[] = {
    {"utf-8", "\xEF\xBB\xBF", [](const std::string& ascii) { return LEAD + ascii; }},
    {"windows-1252", "", [](const std::string& ascii) { return "\xE9 " + ascii; }},
    {"utf-16le", "\xFF\xFE",
     [](const std::string& ascii) {
         std::string out("\xE9\0 \0", 4);
         for (char c : ascii) {
             out += c;
             out += '\0';
         }
         return out;
     }},
};

struct media_case_t {
    const char* type; // NULL: no Content-Type
    bool markup;      // a browser resolves references in it
};

const media_case_t MEDIA_TYPES[] = {
    {"text/html", true}, {"application/xhtml+xml", true}, {" Text/HTML ", true},
    {nullptr, true},     {"", true},                      {"text/plain", false},
};

std::vector<std::string> texts_of(const keyword_texts_t& texts) {
    std::vector<std::string> got;
    for (size_t i = 0; i < texts.count; i++)
        got.emplace_back(texts.text[i].data, texts.text[i].length);
    return got;
}

// Every form in every charset and media type: the texts are the decoded
// text (NULs dropped), the bytes where they differ, and, for markup where a
// reference resolves, the text as a browser shows it. A type without a
// charset parameter is read by the byte order mark.
TEST(CharReferences, ResolvedAfterDecodingInMarkupOnly) {
    for (const reference_case_t& reference : REFERENCES) {
        for (const charset_case_t& charset : CHARSETS) {
            for (const media_case_t& media : MEDIA_TYPES) {
                bool labelled = media.type != nullptr && media.type[0] != '\0';
                if (!labelled && charset.mark[0] == '\0')
                    continue; // no way to name windows-1252 without a type
                std::string encoded = charset.encode(reference.text);
                std::string body = labelled ? encoded : charset.mark + encoded;
                std::string type =
                    labelled ? std::string(media.type) + "; charset=" + charset.label : "";
                std::string text = reference.text;
                text.erase(std::remove(text.begin(), text.end(), '\0'), text.end());
                std::vector<std::string> expected = {LEAD + text};
                if (std::string(charset.label) != "utf-16le" && encoded != expected[0])
                    expected.push_back(encoded);
                if (media.markup && reference.shown != nullptr)
                    expected.push_back(LEAD + reference.shown);

                keyword_scratch_t scratch;
                const char* content_type = media.type != nullptr ? type.c_str() : nullptr;
                keyword_texts_t texts =
                    keyword_texts(content_type, body.data(), body.size(), scratch);
                EXPECT_EQ(texts_of(texts), expected)
                    << reference.form << " in " << charset.label << " as "
                    << (media.type != nullptr ? media.type : "(no type)");
                EXPECT_EQ(texts.problem, nullptr) << reference.form;
            }
        }
    }
}

// The scratch of one body serves the next: a body without references after
// one with them gets no stale text.
TEST(CharReferences, ScratchKeepsNothingFromTheBodyBefore) {
    keyword_scratch_t scratch;
    const std::string with = "c&#97;sino";
    keyword_texts_t texts = keyword_texts("text/html", with.data(), with.size(), scratch);
    EXPECT_EQ(texts_of(texts), (std::vector<std::string>{with, "casino"}));
    const std::string without = "AT&T";
    texts = keyword_texts("text/html", without.data(), without.size(), scratch);
    EXPECT_EQ(texts_of(texts), (std::vector<std::string>{without}));
}

// The names taken without ';' are exactly the Latin-1 ones and the markup
// ones with their upper-case spellings; the table has no name twice.
TEST(CharReferenceNames, TakenWithoutSemicolonAsBrowsersTakeThem) {
    const std::vector<std::string> markup = {"amp", "lt", "gt", "quot",
                                             "AMP", "LT", "GT", "QUOT"};
    std::vector<std::string> seen;
    for (size_t i = 0; i < CHAR_REFERENCE_NAME_COUNT; i++) {
        const char_reference_name_t& entry = CHAR_REFERENCE_NAMES[i];
        bool latin1 = entry.code_point >= 0xA0 && entry.code_point <= 0xFF;
        bool legacy =
            latin1 || std::find(markup.begin(), markup.end(), entry.name) != markup.end();
        EXPECT_EQ(entry.without_semicolon, legacy) << entry.name;
        EXPECT_EQ(char_reference_named(entry.name), &entry) << entry.name;
        EXPECT_EQ(std::find(seen.begin(), seen.end(), entry.name), seen.end()) << entry.name;
        seen.emplace_back(entry.name);
    }
    EXPECT_EQ(char_reference_named("apos")->without_semicolon, false);
    EXPECT_EQ(char_reference_named("thetasymx"), nullptr);
    EXPECT_EQ(char_reference_named(""), nullptr);
}

} // namespace
