// Encodings as browsers read them: labels to encodings, the decoders, the
// encoding a body is read in (mark, Content-Type, <meta> prescan), and the
// texts keyword rules search.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "text/charset.h"
#include "text/charset_sniff.h"
#include "text/keyword_text.h"

namespace {

std::string bytes(const char* text, size_t length) {
    return std::string(text, length);
}

// ASCII text in UTF-16LE, without a mark.
std::string utf16le(const std::string& ascii) {
    std::string out;
    for (char c : ascii) {
        out += c;
        out += '\0';
    }
    return out;
}

// Labels browsers take, in any case and with blanks around, and some they
// do not (a page so labelled is read as if it had none).
TEST(CharsetLabels, NameTheirEncoding) {
    struct {
        const char* label;
        const char* encoding; // NULL: no encoding
    } cases[] = {
        {"utf-8", "UTF-8"}, {"UTF8", "UTF-8"}, {"unicode-1-1-utf-8", "UTF-8"},
        {"unicode", "UTF-16LE"}, {"ucs-2", "UTF-16LE"}, {"utf-16", "UTF-16LE"},
        {"csunicode", "UTF-16LE"}, {"iso-10646-ucs-2", "UTF-16LE"}, {"unicodefeff", "UTF-16LE"},
        {"UTF-16LE", "UTF-16LE"}, {"unicodefffe", "UTF-16BE"}, {"utf-16be", "UTF-16BE"},
        {"latin1", "windows-1252"}, {"ascii", "windows-1252"}, {"us-ascii", "windows-1252"},
        {"iso-8859-1", "windows-1252"}, {"ISO_8859-1:1987", "windows-1252"},
        {"ansi_x3.4-1968", "windows-1252"}, {"iso-8859-9", "windows-1254"},
        {"latin5", "windows-1254"}, {"tis-620", "windows-874"}, {"iso-8859-11", "windows-874"},
        {"x-sjis", "Shift_JIS"}, {"ms932", "Shift_JIS"}, {"windows-31j", "Shift_JIS"},
        {"gb2312", "GBK"}, {"chinese", "GBK"}, {"gb18030", "gb18030"}, {"big5-hkscs", "Big5"},
        {"ks_c_5601-1987", "EUC-KR"}, {"windows-949", "EUC-KR"}, {"csiso2022jp", "ISO-2022-JP"},
        {"x-euc-jp", "EUC-JP"}, {"koi", "KOI8-R"}, {"koi8-ru", "KOI8-U"}, {"dos-866", nullptr},
        {"866", "IBM866"}, {"x-mac-ukrainian", "x-mac-cyrillic"}, {"mac", "macintosh"},
        {"logical", "ISO-8859-8-I"}, {"visual", "ISO-8859-8"}, {"iso-8859-6-i", "ISO-8859-6"},
        {"l9", "ISO-8859-15"}, {"iso-8859-16", "ISO-8859-16"},
        {"iso-2022-kr", "replacement"}, {"hz-gb-2312", "replacement"},
        {"iso-2022-cn-ext", "replacement"}, {"x-user-defined", "x-user-defined"},
        {" \tShift_JIS\r\n", "Shift_JIS"}, {"KOI8-R", "KOI8-R"},
        // Not labels: a browser reads the page by its mark or its default.
        {"utf-32", nullptr}, {"utf-32le", nullptr}, {"ucs-4", nullptr}, {"utf-7", nullptr},
        {"iso-8859-12", nullptr}, {"", nullptr}, {"utf 8", nullptr},
        {"x-user-defined-and-then-some-more-text", nullptr},
    };
    for (const auto& c : cases) {
        const charset_t* found = charset_for_label(c.label);
        if (c.encoding == nullptr)
            EXPECT_EQ(found, nullptr) << c.label;
        else
            EXPECT_TRUE(found != nullptr && std::string(found->name) == c.encoding) << c.label;
    }
}

// What a browser reads from the bytes, in each kind of encoding.
TEST(CharsetDecode, ReadsWhatBrowsersRead) {
    struct {
        const char* label;
        std::string in;
        std::string out;
        charset_result_t result;
    } cases[] = {
        {"koi8-r", "\xcb\xc1\xda\xc9\xce\xcf", "казино", CHARSET_DECODED},
        {"cp866", "\xaa\xa0\xa7\xa8\xad\xae", "казино", CHARSET_DECODED},
        {"x-mac-cyrillic", "\xea\xe0\xe7\xe8\xed\xee", "казино", CHARSET_DECODED},
        {"greek", "\xea\xe1\xe6\xdf\xed\xef", "καζίνο", CHARSET_DECODED},
        {"cp1255", "\xf7\xe6\xe9\xf0\xe5", "קזינו", CHARSET_DECODED},
        {"tis-620", "\xa4\xd2\xca\xd4\xe2\xb9", "คาสิโน", CHARSET_DECODED},
        {"latin1", "caf\xe9", "café", CHARSET_DECODED},
        // The holes of a windows code page read as C1 controls.
        {"ascii", "a\x81z", "a\xc2\x81z", CHARSET_DECODED},
        {"x-sjis", "\x83\x4a\x83\x57\x83\x6d", "カジノ", CHARSET_DECODED},
        {"euc-jp", "\xa5\xab\xa5\xb8\xa5\xce", "カジノ", CHARSET_DECODED},
        {"iso-2022-jp", "\x1b$B%+%8%N\x1b(B", "カジノ", CHARSET_DECODED},
        // An escape to the set the text is in already splits nothing.
        {"iso-2022-jp", "cas\x1b(Bino", "casino", CHARSET_DECODED},
        {"iso-2022-jp", "cas\x1b(Jino", "casino", CHARSET_DECODED},
        {"iso-2022-jp", "\x1b(I\x31\x1b(B", "ｱ", CHARSET_DECODED},
        {"big5", "\xbd\xe4\xb3\xf5", "賭場", CHARSET_DECODED},
        {"gbk", "\xb6\xc4\xb3\xa1", "赌场", CHARSET_DECODED},
        {"gb18030", "\xa2\xe3", "€", CHARSET_DECODED},
        {"korean", "\xc4\xab\xc1\xf6\xb3\xeb", "카지노", CHARSET_DECODED},
        {"unicode", bytes("c\0a\0\x3d\xd8\x00\xde", 8), "ca\xf0\x9f\x98\x80", CHARSET_DECODED},
        {"unicodefffe", bytes("\0c\0a\xd8\x3d", 6), "ca\xef\xbf\xbd", CHARSET_DECODED},
        {"x-user-defined", "a\x80\xff", "a\xef\x9e\x80\xef\x9f\xbf", CHARSET_DECODED},
        {"iso-2022-kr", "casino", "\xef\xbf\xbd", CHARSET_DECODED},
        {"utf-8", "caf\xc3\xa9", "caf\xc3\xa9", CHARSET_DECODED},
        // Bytes the encoding does not define: U+FFFD, and on after them.
        {"shift_jis", "ab\x83", "ab\xef\xbf\xbd", CHARSET_INVALID_BYTES},
        {"euc-kr", "\xff" "casino", "\xef\xbf\xbd" "casino", CHARSET_INVALID_BYTES},
        {"iso-8859-3", "a\xa5z", "a\xef\xbf\xbdz", CHARSET_INVALID_BYTES},
    };
    for (const auto& c : cases) {
        const charset_t* charset = charset_for_label(c.label);
        ASSERT_NE(charset, nullptr) << c.label;
        std::string out = "kept:";
        EXPECT_EQ(charset_decode(*charset, c.in.data(), c.in.size(), out), c.result) << c.label;
        EXPECT_EQ(out, "kept:" + c.out) << c.label;
    }
}

// An encoding this host's iconv has no converter for is told apart, and
// nothing is made up for it.
TEST(CharsetDecode, NoConverterIsSaid) {
    const charset_t lacking = {"lacking", CHARSET_ICONV, "NO-SUCH-CONVERTER", true, true};
    std::string out = "kept";
    EXPECT_EQ(charset_decode(lacking, "abc", 3, out), CHARSET_NO_DECODER);
    EXPECT_EQ(out, "kept");
}

// The Content-Type's charset parameter as a MIME type parameter.
TEST(CharsetSniff, ContentTypeCharsetParameter) {
    struct {
        const char* type;
        const char* charset;
    } cases[] = {
        {"text/html; charset=ucs-2", "ucs-2"},
        {"text/html;charset=\"unicode\"", "unicode"},
        {"text/html; CHARSET = koi8-r ; x=1", "koi8-r"},
        {"text/html; x=\"a;charset=big5\"; charset=gbk", "gbk"},
        {"text/html; charset=\"x\\\"y\"", "x\"y"},
        {"text/html; charset=sjis; charset=euc-jp", "sjis"},
        {"text/html; xcharset=sjis", ""},
        {"text/html; charset", ""},
        {"text/html", ""},
    };
    for (const auto& c : cases) {
        std::string scratch;
        EXPECT_EQ(content_type_charset(c.type, scratch), c.charset) << c.type;
    }
}

// The encoding a body is read in: its mark, else the Content-Type's
// charset, else (HTML only) the <meta> prescan.
TEST(CharsetSniff, MarkThenLabelThenMeta) {
    const std::string meta_sjis = "<html><meta charset=\"shift_jis\">";
    struct {
        const char* type;
        std::string body;
        const char* encoding; // NULL: none
        size_t mark;
    } cases[] = {
        {"text/html; charset=koi8-r", "\xef\xbb\xbf" "x", "UTF-8", 3},
        {"text/html; charset=koi8-r", "\xfe\xff\0x", "UTF-16BE", 2},
        {"text/html; charset=utf-8", "\xff\xfex\0", "UTF-16LE", 2},
        // A UTF-32LE mark begins with the UTF-16LE one.
        {"text/html; charset=utf-32", bytes("\xff\xfe\0\0x\0\0\0", 8), "UTF-16LE", 2},
        {"text/html; charset=utf-32", bytes("\0\0\xfe\xff\0\0\0x", 8), nullptr, 0},
        {"text/html; charset=unicode", "x", "UTF-16LE", 0},
        {"text/html; charset=koi8-r", meta_sjis, "KOI8-R", 0},
        {"text/html; charset=utf-32", meta_sjis, "Shift_JIS", 0},
        {"text/html", meta_sjis, "Shift_JIS", 0},
        {nullptr, meta_sjis, "Shift_JIS", 0},
        // Plain text that names its encoding in a <meta> is read in it, as
        // Chromium's detector reads its bytes; other types shown as text
        // are not.
        {"text/plain", meta_sjis, "Shift_JIS", 0},
        {"text/css", meta_sjis, nullptr, 0},
        {"application/xhtml+xml", meta_sjis, nullptr, 0},
        {"text/plain", "x", nullptr, 0},
        // A page shown as text that names no encoding is ISO-2022-JP once it
        // holds one of its escapes (Chromium's detector); an HTML page is not.
        {"text/plain", "cas\x1b(Bino", "ISO-2022-JP", 0},
        {"text/css", std::string(5000, 'a') + "\x1b$B", "ISO-2022-JP", 0},
        {nullptr, "x \x1b(J", "ISO-2022-JP", 0},
        {"text/plain; charset=bogus", "\x1b$@", "ISO-2022-JP", 0},
        {"text/html", "cas\x1b(Bino", nullptr, 0},
        {"text/plain", "\x1b(Z \x1b$ \x1b", nullptr, 0},
        {"text/plain", "caf\xe9 cas\x1b(Bino", nullptr, 0},
        {nullptr, "\x89PNG \x1b$B \xff", nullptr, 0},
        {"text/plain; charset=koi8-r", "\x1b(B", "KOI8-R", 0},
        {nullptr, "<meta charset=koi8-r>\x1b(B", "KOI8-R", 0},
        // The start of an HTML or XML document, as Chromium reads it: "<?x"
        // in UTF-16 without a mark, else the encoding its XML declaration
        // names (a <meta> of HTML's still wins over that one).
        {"text/xml", bytes("<\0?\0x\0m\0l\0", 10), "UTF-16LE", 0},
        {"image/svg+xml", bytes("\0<\0?\0x\0m\0l", 10), "UTF-16BE", 0},
        {"text/html", bytes("<\0?\0x\0", 6), "UTF-16LE", 0},
        {"text/html", bytes("<\0?\0x\0<\0m\0e\0t\0a\0", 16), "UTF-16LE", 0},
        {"text/html; charset=utf-8", bytes("<\0?\0x\0", 6), "UTF-8", 0},
        {"text/plain", bytes("<\0?\0x\0", 6), nullptr, 0},
        {"text/xml", bytes("<\0d\0o\0c\0", 8), nullptr, 0},
        {"text/xml", bytes("<\0\0\0?\0\0\0x\0\0\0", 12), nullptr, 0},
        {"text/xml", "<?xml version=\"1.0\" encoding=\"iso-2022-jp\"?><d/>", "ISO-2022-JP", 0},
        {"text/xsl", "<?xml encoding = 'koi8-r' ?>", "KOI8-R", 0},
        {"text/html(c)", "<?xml version='1.0' encoding='gbk'?><p>", "GBK", 0},
        {"text/html", "<?xml encoding='gbk'?><meta charset=koi8-r>", "KOI8-R", 0},
        {"text/xml", "<?xml encoding='utf-16'?><d/>", "UTF-8", 0},
        {"text/xml; charset=koi8-r", "<?xml encoding='gbk'?>", "KOI8-R", 0},
        {"text/xml", "<?xml encoding='bogus' x='1'?>", nullptr, 0},
        {"text/xml", "<?xml version='1.0'?><d encoding='gbk'/>", nullptr, 0},
        {"text/xml", "<?xml encoding='gbk'", nullptr, 0},
        {"text/xml", " <?xml encoding='gbk'?>", nullptr, 0},
        {"text/xml", "<?XML encoding='gbk'?>", nullptr, 0},
        {"text/xml", "<?xml ENCODING='gbk'?>", nullptr, 0},
        {"text/plain", "<?xml encoding='gbk'?>", nullptr, 0},
        {"text/css", "<?xml encoding='gbk'?>", nullptr, 0},
    };
    for (const auto& c : cases) {
        charset_sniffed_t sniffed = charset_sniff(c.type, c.body.data(), c.body.size());
        if (c.encoding == nullptr)
            EXPECT_EQ(sniffed.charset, nullptr) << c.body;
        else
            EXPECT_TRUE(sniffed.charset != nullptr && std::string(sniffed.charset->name) ==
                                                          c.encoding)
                << c.body;
        EXPECT_EQ(sniffed.mark_length, c.mark) << c.body;
    }
}

TEST(CharsetSniff, MetaPrescanAsBrowsersRunIt) {
    const std::string far = "<p>" + std::string(1100, 'x') + "</p><meta charset=koi8-r>";
    const std::string cut = std::string(1000, ' ') + "<meta charset=\"koi8-r";
    const std::string filler(3000, 'x');
    const std::string links = [] {
        std::string many;
        for (int i = 0; i < 200; i++)
            many += "<link rel=a href=b>";
        return many;
    }();
    struct {
        std::string head;
        const char* encoding;
    } cases[] = {
        {"<meta charset=koi8-r>", "KOI8-R"},
        {"<META CHARSET='KOI8-R'/>", "KOI8-R"},
        {"<meta/charset=koi8-r>", "KOI8-R"},
        {"<meta http-equiv=\"Content-Type\" content=\"text/html; charset=koi8-r\">", "KOI8-R"},
        {"<meta content=\"text/html; charset = 'koi8-r'\" http-equiv=content-type>", "KOI8-R"},
        {"<meta content='text/html;charset=koi8-r;x'  http-equiv=content-type >", "KOI8-R"},
        // A content without the pragma names nothing.
        {"<meta content=\"text/html; charset=koi8-r\">", nullptr},
        {"<meta http-equiv=refresh content=\"charset=koi8-r\">", nullptr},
        // The first of a repeated attribute counts; charset wins over content.
        {"<meta charset=koi8-r charset=big5>", "KOI8-R"},
        {"<meta http-equiv=content-type content='charset=big5' charset=koi8-r>", "KOI8-R"},
        // A label that names nothing is passed over for the next <meta>.
        {"<meta charset=utf-32><meta charset=koi8-r>", "KOI8-R"},
        // A UTF-16 encoding named in ASCII is UTF-8; x-user-defined windows-1252.
        {"<meta charset=unicode>", "UTF-8"},
        {"<meta charset=x-user-defined>", "windows-1252"},
        // Comments, other tags' attribute values, and other markup hide nothing.
        {"<!-- <meta charset=big5> --><meta charset=koi8-r>", "KOI8-R"},
        {"<!--><meta charset=koi8-r>", "KOI8-R"},
        {"<a title='<meta charset=big5>'><meta charset=koi8-r>", "KOI8-R"},
        {"<?xml version='1.0'?><!DOCTYPE html></p><meta charset=koi8-r>", "KOI8-R"},
        {"<metadata charset=big5><meta charset=koi8-r>", "KOI8-R"},
        {"<!-- <meta charset=koi8-r>", nullptr},
        // Past the first 1024 bytes only while the document is in its head:
        // head elements, their end tags, text and comments keep it there,
        // any other tag ends it. A tag cut off by the body's end names nothing.
        {far, nullptr},
        {cut, nullptr},
        {"<html><head><style>" + filler + "</style><meta charset=koi8-r>", "KOI8-R"},
        {"<!--" + filler + "--><meta charset=koi8-r>", "KOI8-R"},
        {"<head>" + links + "<meta charset=koi8-r>", "KOI8-R"},
        {"<head><title>t</title><base href=x><object></object>" + filler +
             "<noscript><meta charset=koi8-r></noscript>",
         "KOI8-R"},
        {"<head>" + links + "</head><meta charset=koi8-r>", nullptr},
        {"<head><template>" + filler + "</template><meta charset=koi8-r>", nullptr},
        {"<head><meta name=a>" + links + "<body><meta charset=koi8-r>", nullptr},
        {"<body>" + std::string(900, 'x') + "<meta charset=koi8-r>", "KOI8-R"},
        // The content of script, style, title and the like is text: a <meta>
        // there names nothing, and a '<' there opens no tag.
        {"<script>s='<meta charset=big5>'</script><meta charset=koi8-r>", "KOI8-R"},
        {"<TITLE><meta charset=big5></title ><meta charset=koi8-r>", "KOI8-R"},
        {"<head><script>if (a<b) f();" + filler + "</script><meta charset=koi8-r>", "KOI8-R"},
        {"<head><style>p<q{}" + filler + "</STYLE><meta charset=koi8-r>", "KOI8-R"},
        {"<textarea><meta charset=big5>", nullptr},
        {"<plaintext><meta charset=koi8-r>", nullptr},
        {"<script></scripts><meta charset=big5>", nullptr},
        // Any number of other attributes in a <meta>.
        {"<meta " + std::string(4000, 'a') + " b c charset=koi8-r>", "KOI8-R"},
        {"<p>no meta at all</p>", nullptr},
    };
    for (const auto& c : cases) {
        const charset_t* found = meta_charset_prescan(c.head.data(), c.head.size());
        if (c.encoding == nullptr)
            EXPECT_EQ(found, nullptr) << c.head;
        else
            EXPECT_TRUE(found != nullptr && std::string(found->name) == c.encoding) << c.head;
    }
}

// The texts keyword rules search: what a browser shows (decoded, NULs
// dropped), then the bytes as received where they differ.
TEST(KeywordTexts, BrowserTextThenBytes) {
    struct {
        const char* type;
        std::string body;
        std::vector<std::string> texts;
        const char* problem;
    } cases[] = {
        {"text/html", "casino", {"casino"}, nullptr},
        {"text/html", bytes("cas\0ino", 7), {"casino", bytes("cas\0ino", 7)}, nullptr},
        {"text/html; charset=koi8-r", "\xcb\xc1\xda\xc9\xce\xcf",
         {"казино", "\xcb\xc1\xda\xc9\xce\xcf"}, nullptr},
        {"text/html; charset=koi8-r", "casino", {"casino"}, nullptr},
        {"text/html; charset=iso-2022-jp", "cas\x1b(Bino", {"casino", "cas\x1b(Bino"}, nullptr},
        // UTF-16 is searched as its text alone, the mark left out.
        {"text/html; charset=ucs-2", bytes("c\0a\0s\0", 6), {"cas"}, nullptr},
        {"text/html", bytes("\xfe\xff\0c\0a\0s", 8), {"cas"}, nullptr},
        // UTF-32: by its mark as UTF-16LE, without one byte by byte; either
        // way its letters, once the NULs are gone.
        {"text/html; charset=utf-32", bytes("\xff\xfe\0\0c\0\0\0a\0\0\0", 12), {"ca"}, nullptr},
        {"text/html; charset=utf-32", bytes("\0\0\0c\0\0\0a", 8),
         {"ca", bytes("\0\0\0c\0\0\0a", 8)}, nullptr},
        {"text/html", "\xef\xbb\xbf" "casino", {"casino"}, nullptr},
        {"text/html; charset=shift_jis", "casino\x83",
         {"casino\xef\xbf\xbd", "casino\x83"}, "invalid bytes in charset Shift_JIS"},
        // The type's essence ends at a comment; an XML document's references
        // are read whatever its start gives its encoding.
        {"text/html (a comment)", "c&#97;sino", {"c&#97;sino", "casino"}, nullptr},
        {"text/xsl", "<d>c&#97;sino</d>", {"<d>c&#97;sino</d>", "<d>casino</d>"}, nullptr},
        {"image/svg+xml", utf16le("<?xml?><t>c&#97;sino</t>"),
         {"<?xml?><t>c&#97;sino</t>", "<?xml?><t>casino</t>"},
         nullptr},
    };
    for (const auto& c : cases) {
        keyword_scratch_t scratch;
        keyword_texts_t texts = keyword_texts(c.type, c.body.data(), c.body.size(), scratch);
        std::vector<std::string> got;
        for (size_t i = 0; i < texts.count; i++)
            got.emplace_back(texts.text[i].data, texts.text[i].length);
        EXPECT_EQ(got, c.texts) << c.type << " " << c.body;
        EXPECT_EQ(texts.problem == nullptr ? "" : std::string(texts.problem),
                  c.problem == nullptr ? "" : c.problem)
            << c.body;
    }
    // Nothing to decode: the body itself, not a copy.
    keyword_scratch_t scratch;
    const char body[] = "plain page";
    keyword_texts_t texts =
        keyword_texts("text/html; charset=latin1", body, sizeof body - 1, scratch);
    EXPECT_EQ(texts.count, 1u);
    EXPECT_EQ(texts.text[0].data, body);
}

// A body read as it came but with NUL bytes: the text without them, and
// the text with its references resolved, cost only the bytes they keep. A
// decoded bomb's buffer of zeros costs no second buffer while it is
// examined, whatever the mix around it.
TEST(KeywordTexts, DroppingNulsCopiesOnlyTheBytesKept) {
    const size_t size = 8u << 20;
    const std::string zeros(size, '\0');
    struct {
        const char* name;
        std::string body;
        std::string shown;
        std::string resolved; // "" when nothing resolves
    } cases[] = {
        {"zeros", zeros, "", ""},
        {"zeros then a word", zeros + "casino", "casino", ""},
        {"a word among zeros",
         zeros.substr(size / 2) + "cas" + std::string(3, '\0') + "ino" + zeros.substr(size / 2),
         "casino", ""},
        {"text with a NUL every other byte", [&] {
             std::string body;
             for (size_t i = 0; i < 1024; i++)
                 body += std::string("a\0", 2);
             return body;
         }(), std::string(1024, 'a'), ""},
        {"a reference among zeros", "&amp;" + zeros + "c&#97;sino", "&amp;c&#97;sino",
         "&casino"},
        // A NUL ends a reference before it is dropped.
        {"a NUL inside a name", zeros + "&am" + std::string(1, '\0') + "p;c&#x61" +
                                    std::string(1, '\0') + "sino",
         "&amp;c&#x61sino", "&amp;casino"},
    };
    for (const auto& c : cases) {
        keyword_scratch_t scratch;
        keyword_texts_t texts = keyword_texts("text/html", c.body.data(), c.body.size(), scratch);
        ASSERT_EQ(texts.count, c.resolved.empty() ? 2u : 3u) << c.name;
        EXPECT_EQ(std::string(texts.text[0].data, texts.text[0].length), c.shown) << c.name;
        // The bytes as received are the body itself, not a copy.
        EXPECT_EQ(texts.text[1].data, c.body.data()) << c.name;
        EXPECT_EQ(texts.text[1].length, c.body.size()) << c.name;
        EXPECT_LE(scratch.decoded.capacity(), std::max<size_t>(c.shown.size(), 64)) << c.name;
        if (!c.resolved.empty()) {
            EXPECT_EQ(std::string(texts.text[2].data, texts.text[2].length), c.resolved)
                << c.name;
            EXPECT_LE(scratch.resolved.capacity(), std::max<size_t>(2 * c.shown.size(), 64))
                << c.name;
        }
    }
}

} // namespace
