// HTML character references as a browser resolves them in a page's text:
// every form (decimal, hexadecimal, with and without ';', named, unknown,
// the fix-ups of the numbers), read through the texts keyword rules search
// in three charsets, under the media types a browser parses as markup and
// one it does not; and the table of names, each through the resolver.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/misc.h"
#include "text/char_reference.h"
#include "text/char_reference_names.h"
#include "text/keyword_text.h"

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
    {"named Cyrillic", "&kcy;&acy;&zcy;&icy;&ncy;&ocy;", "казино"},
    {"named, case counts", "&Kcy;&kcy;&KCY; &Amp; &ccedil;&Ccedil;", "Кк&KCY; &Amp; çÇ"},
    {"names of ASCII signs", "c&lowbar;a&commat;&excl;&num;&semi;&NewLine;&Tab;&lbrace;",
     "c_a@!#;\n\t{"},
    {"names beyond the first plane", "&Afr;&Ascr;&Aopf;", "\U0001D504\U0001D49C\U0001D538"},
    {"names of two characters", "&nGt;&nLt;&fjlig;&ThickSpace;&bne;&acE;",
     "\u226B\u20D2\u226A\u20D2fj\u205F\u200A=\u20E5\u223E\u0333"},
    {"the longest name", "&CounterClockwiseContourIntegral;&ZeroWidthSpace;", "\u2233\u200B"},
    {"markup", "&lt;b&gt; &quot;x&quot; &amp; &apos;", "<b> \"x\" & '"},
    {"upper-case spellings", "&AMP;&LT &COPY;&QUOT", "&< ©\""},
    // The longest name that fits: the whole name with its ';', else the
    // longest of those taken without ';' at that place.
    {"longest name that fits", "&notit; &notin; &notinva; &notinvb &notinvc;x",
     "¬it; ∉ ∉ ¬invb ⋶x"},
    {"legacy name before letters", "&copyright &ampere &ltimes &ltimes;", "©right &ere <imes ⋉"},
    {"names taken without ';'", "&amp &AMP &lt &nbsp &frac12 &not &yuml", "& & < \u00A0 ½ ¬ ÿ"},
    // A name that wants ';' stays as written without it; others beside it
    // resolve. A name of the Latin-1 letters and signs that came later
    // wants its ';' like any other.
    {"names that want ';'", "&Kappa &alpha &apos &euro; ", "&Kappa &alpha &apos € "},
    {"later names want ';'", "&kcy &ZeroWidthSpace &half &NonBreakingSpace &half;",
     "&kcy &ZeroWidthSpace &half &NonBreakingSpace ½"},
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
    {"unknown names", "&casino; &bogus &Amp; &EACUTE; &thetasymx; &KCY;", nullptr},
    {"one letter past the longest name", "&CounterClockwiseContourIntegralx;", nullptr},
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

// (XHTML is read as XML: test_xml_entities.cpp.)
const media_case_t MEDIA_TYPES[] = {
    {"text/html", true}, {" Text/HTML ", true}, {nullptr, true},
    {"", true},          {"text/plain", false},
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

struct known_name_t {
    const char* name;
    const char* characters; // UTF-8
    bool without_semicolon;
};

// Names as browsers read them, from each corner of the table: the old
// Latin-1, markup and Greek names, the later ones (Cyrillic, mathematical,
// letters beyond the first plane, ASCII signs, aliases of Latin-1 signs),
// those of two characters, the longest, and names that differ by case.
const known_name_t KNOWN_NAMES[] = {
    {"amp", "&", true},
    {"AMP", "&", true},
    {"lt", "<", true},
    {"QUOT", "\"", true},
    {"apos", "'", false},
    {"nbsp", "\u00A0", true},
    {"not", "\u00AC", true},
    {"frac12", "\u00BD", true},
    {"eacute", "\u00E9", true},
    {"Eacute", "\u00C9", true},
    {"yuml", "\u00FF", true},
    {"Yuml", "\u0178", false},
    {"COPY", "\u00A9", true},
    {"euro", "\u20AC", false},
    {"thetasym", "\u03D1", false},
    {"lang", "\u27E8", false},
    {"LeftAngleBracket", "\u27E8", false},
    {"half", "\u00BD", false},
    {"NonBreakingSpace", "\u00A0", false},
    {"kcy", "\u043A", false},
    {"Kcy", "\u041A", false},
    {"jmath", "\u0237", false},
    {"notinva", "\u2209", false},
    {"varnothing", "\u2205", false},
    {"ZeroWidthSpace", "\u200B", false},
    {"TripleDot", "\u20DB", false},
    {"NewLine", "\n", false},
    {"Tab", "\t", false},
    {"commat", "@", false},
    {"Afr", "\U0001D504", false},
    {"Aopf", "\U0001D538", false},
    {"CounterClockwiseContourIntegral", "\u2233", false},
    {"nGt", "\u226B\u20D2", false},
    {"nLt", "\u226A\u20D2", false},
    {"nvlt", "<\u20D2", false},
    {"bne", "=\u20E5", false},
    {"fjlig", "fj", false},
    {"ThickSpace", "\u205F\u200A", false},
    {"vsubne", "\u228A\uFE00", false},
    {"NotNestedGreaterGreater", "\u2AA2\u0338", false},
};

std::string utf8_of(const char_reference_name_t& entry) {
    std::string out;
    for (uint32_t code_point : entry.code_points)
        if (code_point != 0)
            append_utf8(out, code_point);
    return out;
}

std::string resolved(const std::string& text) {
    std::string out;
    return char_references_resolve(text, out) ? out : text;
}

TEST(CharReferenceNames, KnownNamesAsBrowsersReadThem) {
    for (const known_name_t& known : KNOWN_NAMES) {
        const char_reference_name_t* entry = char_reference_named(known.name);
        ASSERT_NE(entry, nullptr) << known.name;
        EXPECT_EQ(utf8_of(*entry), known.characters) << known.name;
        EXPECT_EQ(entry->without_semicolon, known.without_semicolon) << known.name;
    }
    for (const char* unknown : {"", "Amp", "KCY", "EACUTE", "thetasymx", "notinv", "casino",
                                "CounterClockwiseContourIntegralx"})
        EXPECT_EQ(char_reference_named(unknown), nullptr) << unknown;
}

// Every name of the table, through the lookup and the resolving of a page:
// found as itself, once; with its ';' it gives its characters, without it
// only when browsers take it so; and a page of every reference at its
// shortest keeps the bound on growth that the reading buffer is sized by.
TEST(CharReferenceNames, EveryNameResolvesWithinTheBound) {
    EXPECT_EQ(CHAR_REFERENCE_NAME_COUNT, 2125u);
    size_t legacy = 0;
    std::string page;
    std::string shown;
    for (size_t i = 0; i < CHAR_REFERENCE_NAME_COUNT; i++) {
        const char_reference_name_t& entry = CHAR_REFERENCE_NAMES[i];
        const std::string name = entry.name;
        EXPECT_EQ(char_reference_named(name), &entry) << name;
        if (i > 0) {
            EXPECT_LT(std::string(CHAR_REFERENCE_NAMES[i - 1].name), name);
        }
        EXPECT_LE(name.size(), CHAR_REFERENCE_NAME_LONGEST) << name;
        const std::string characters = utf8_of(entry);
        EXPECT_EQ(resolved("&" + name + ";"), characters) << name;
        // A space ends the name, as the end of the text does.
        const std::string bare = resolved("&" + name + " ");
        if (entry.without_semicolon) {
            legacy++;
            EXPECT_LE(name.size(), CHAR_REFERENCE_LEGACY_NAME_LONGEST) << name;
            EXPECT_EQ(bare, characters + " ") << name;
            EXPECT_EQ(resolved("&" + name), characters) << name;
            EXPECT_EQ(char_reference_legacy_prefix(name, name.size()), &entry) << name;
        } else {
            EXPECT_NE(bare, characters + " ") << name;
        }
        const std::string reference = "&" + name + (entry.without_semicolon ? "" : ";");
        EXPECT_LE(characters.size(),
                  reference.size() + reference.size() / CHAR_REFERENCE_GROWTH_DIVISOR)
            << name;
        // Each reference apart, so that one taken without ';' ends before
        // the next '&'.
        page += reference + " ";
        shown += characters + " ";
    }
    EXPECT_EQ(legacy, 106u);
    std::string out;
    ASSERT_TRUE(char_references_resolve(page, out));
    EXPECT_EQ(out, shown);
    EXPECT_LE(out.size(), page.size() + page.size() / CHAR_REFERENCE_GROWTH_DIVISOR);
    // The two names that give more than they take, back to back.
    const std::string longest = "&nGt;&nLt;&nGt;&nLt;&nGt;";
    ASSERT_TRUE(char_references_resolve(longest, out));
    EXPECT_EQ(out.size(), longest.size() + longest.size() / CHAR_REFERENCE_GROWTH_DIVISOR);
}

} // namespace
