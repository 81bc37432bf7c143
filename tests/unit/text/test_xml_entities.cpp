/*
 * Tests the XML reference resolver and how keyword rules use it. A table of documents goes through
 * xml_references_resolve, which must report whether it resolved something, found nothing or
 * refused, and what text it wrote. Further tests check that expansion is bounded by the document's
 * length and by nesting depth, and that xml_document recognises XML media types. The last test
 * checks that keyword_texts passes XML bodies through the resolver after decoding the charset. The
 * laughs helper builds nested entities whose expansion grows tenfold with each level.
 */
#include "text/xml_entities.h"

#include <gtest/gtest.h>

#include <string>

#include "text/keyword_text.h"

namespace {

// The billion laughs, `levels` deep: each level ten of the one below.
std::string laughs(int levels, int uses = 1) {
    // lol0 is three bytes and each level holds ten references to the level below, so lolN expands
    // to 3 times 10 to the N bytes: laughs(4) gives 30,000 bytes per use and laughs(9) three
    // billion.
    std::string document = "<?xml version=\"1.0\"?><!DOCTYPE lolz [<!ENTITY lol0 \"lol\">";
    for (int level = 1; level <= levels; level++) {
        document += "<!ENTITY lol" + std::to_string(level) + " \"";
        for (int i = 0; i < 10; i++)
            document += "&lol" + std::to_string(level - 1) + ";";
        document += "\">";
    }
    // The text "casino " just before the references gives the tests a fixed anchor, so they can
    // find where the expansion starts in the output.
    document += "]><lolz>casino ";
    for (int i = 0; i < uses; i++)
        document += "&lol" + std::to_string(levels) + ";";
    return document + "</lolz>";
}

// Each case pairs a document and its html_names flag with the expected status and, when the status
// is XML_RESOLVED, the exact text the resolver must write.
TEST(XmlEntities, ReferencesAndInternalEntitiesReadAsAnXmlParserReadsThem) {
    const struct {
        const char* what;
        std::string document;
        bool html_names;
        xml_resolved_t result;
        std::string read; // out, when resolved
    } cases[] = {
        {"a decimal reference", "<doc>c&#97;sino</doc>", false, XML_RESOLVED, "<doc>casino</doc>"},
        {"a hexadecimal one", "<t>&#x63;asino &#x10FFFF;</t>", false, XML_RESOLVED,
         "<t>casino \xF4\x8F\xBF\xBF</t>"},
        {"an upper-case X is none", "<t>&#X63;asino</t>", false, XML_NOTHING_RESOLVED, ""},
        {"no ';', no reference", "<t>c&#97sino &amp</t>", false, XML_NOTHING_RESOLVED, ""},
        {"characters XML does not allow", "<t>&#0;&#xD800;&#xFFFE;&#x110000;&#1114112;</t>", false,
         XML_NOTHING_RESOLVED, ""},
        {"the five predefined", "<t a=\"&quot;x&apos;\">&lt;b&gt; &amp;#97;</t>", false,
         XML_RESOLVED, "<t a=\"\"x'\"><b> &#97;</t>"},
        {"an internal entity", "<!DOCTYPE doc [<!ENTITY w \"ca\">]><doc><w>&w;sino</w></doc>",
         false, XML_RESOLVED, "<!DOCTYPE doc [<!ENTITY w \"ca\">]><doc><w>casino</w></doc>"},
        {"in an attribute value", "<!DOCTYPE d [<!ENTITY w 'ca'>]><d a='&w;sino'/>", false,
         XML_RESOLVED, "<!DOCTYPE d [<!ENTITY w 'ca'>]><d a='casino'/>"},
        {"a reference in its value", "<!DOCTYPE d [<!ENTITY w \"c&#97;\">]><d>&w;sino</d>", false,
         XML_RESOLVED, "<!DOCTYPE d [<!ENTITY w \"c&#97;\">]><d>casino</d>"},
        {"an entity in its value", "<!DOCTYPE d [<!ENTITY a \"ca\"><!ENTITY b \"&a;si\">]><d>&b;no</d>",
         false, XML_RESOLVED,
         "<!DOCTYPE d [<!ENTITY a \"ca\"><!ENTITY b \"&a;si\">]><d>casino</d>"},
        {"a reference made by a reference", "<!DOCTYPE d [<!ENTITY c \"&#38;#99;\">]><d>&c;asino</d>",
         false, XML_RESOLVED, "<!DOCTYPE d [<!ENTITY c \"&#38;#99;\">]><d>casino</d>"},
        {"the first declaration counts",
         "<!DOCTYPE d [<!ENTITY w \"ca\"><!ENTITY w \"xx\">]><d>&w;sino</d>", false, XML_RESOLVED,
         "<!DOCTYPE d [<!ENTITY w \"ca\"><!ENTITY w \"xx\">]><d>casino</d>"},
        {"an external entity is nothing",
         "<!DOCTYPE d [<!ENTITY w SYSTEM \"http://x/\">]><d>ca&w;sino</d>", false, XML_RESOLVED,
         "<!DOCTYPE d [<!ENTITY w SYSTEM \"http://x/\">]><d>casino</d>"},
        {"an undeclared one too", "<d>ca&undeclared;sino</d>", false, XML_RESOLVED,
         "<d>casino</d>"},
        {"a parameter entity is not read",
         "<!DOCTYPE d [<!ENTITY % p \"<!ENTITY w 'ca'>\"> %p;]><d>&w;sino</d>", false,
         XML_RESOLVED, "<!DOCTYPE d [<!ENTITY % p \"<!ENTITY w 'ca'>\"> %p;]><d>sino</d>"},
        {"quotes of the other kind in a value", "<!DOCTYPE d [<!ENTITY w 'c\"a'>]><d>&w;sino</d>",
         false, XML_RESOLVED, "<!DOCTYPE d [<!ENTITY w 'c\"a'>]><d>c\"asino</d>"},
        {"declarations, comments and literals around it",
         "<!DOCTYPE d SYSTEM \"a[b.dtd\" [<!-- <!ENTITY w 'no'> --><!ELEMENT d ANY>"
         "<!ATTLIST d x CDATA \"]>\"><?pi ]> ?><!ENTITY w 'ca'>]><d>&w;sino</d>",
         false, XML_RESOLVED,
         "<!DOCTYPE d SYSTEM \"a[b.dtd\" [<!-- <!ENTITY w 'no'> --><!ELEMENT d ANY>"
         "<!ATTLIST d x CDATA \"]>\"><?pi ]> ?><!ENTITY w 'ca'>]><d>casino</d>"},
        {"markup in a value is read as content",
         "<!DOCTYPE d [<!ENTITY w \"&#60;b>ca&#60;/b>&#60;!--&amp;x;-->\">]><d>&w;sino</d>",
         false, XML_RESOLVED,
         "<!DOCTYPE d [<!ENTITY w \"&#60;b>ca&#60;/b>&#60;!--&amp;x;-->\">]>"
         "<d><b>ca</b><!--&amp;x;-->sino</d>"},
        {"nothing in CDATA, comments and instructions",
         "<d><![CDATA[c&#97;sino]]><!-- &#97; --><?pi &#97; ?>&#97;</d>", false, XML_RESOLVED,
         "<d><![CDATA[c&#97;sino]]><!-- &#97; --><?pi &#97; ?>a</d>"},
        {"a DOCTYPE later than the first is no declaration",
         "<!DOCTYPE d []><d><!DOCTYPE e [<!ENTITY w 'ca'>]>&w;sino</d>", false, XML_RESOLVED,
         "<!DOCTYPE d []><d><!DOCTYPE e [<!ENTITY w 'ca'>]>sino</d>"},
        {"XHTML takes HTML's names", "<p>caf&eacute; &nGt; &w;c&#97;sino</p>", true, XML_RESOLVED,
         "<p>caf\xC3\xA9 \xE2\x89\xAB\xE2\x83\x92 casino</p>"},
        {"other XML does not", "<p>caf&eacute; c&#97;sino</p>", false, XML_RESOLVED,
         "<p>caf casino</p>"},
        // Any XML with the DOCTYPE of an XHTML or MathML DTD does.
        {"an XHTML DTD's public identifier",
         "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Strict//EN\" \"x.dtd\"><p>caf&eacute;</p>",
         false, XML_RESOLVED,
         "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Strict//EN\" \"x.dtd\"><p>caf\xC3\xA9</p>"},
        {"a MathML DTD's, with a subset",
         "<!DOCTYPE math PUBLIC '-//W3C//DTD MathML 2.0//EN' 'm.dtd' [<!ENTITY w 'x'>]>&eacute;",
         false, XML_RESOLVED,
         "<!DOCTYPE math PUBLIC '-//W3C//DTD MathML 2.0//EN' 'm.dtd' [<!ENTITY w 'x'>]>\xC3\xA9"},
        {"another DTD's, or a system identifier alone",
         "<!DOCTYPE d PUBLIC \"-//X//DTD Other//EN\" \"-//W3C//DTD XHTML 1.1//EN\">"
         "<!DOCTYPE e SYSTEM \"-//W3C//DTD XHTML 1.1//EN\"><p>caf&eacute;</p>",
         false, XML_RESOLVED,
         "<!DOCTYPE d PUBLIC \"-//X//DTD Other//EN\" \"-//W3C//DTD XHTML 1.1//EN\">"
         "<!DOCTYPE e SYSTEM \"-//W3C//DTD XHTML 1.1//EN\"><p>caf</p>"},
        {"a document's own entity before HTML's",
         "<!DOCTYPE html [<!ENTITY eacute 'E'>]><p>&eacute;</p>", true, XML_RESOLVED,
         "<!DOCTYPE html [<!ENTITY eacute 'E'>]><p>E</p>"},
        {"no '&' at all", "<d>casino</d>", false, XML_NOTHING_RESOLVED, ""},
        {"a bare '&'", "<d>AT & T &; &#; &#x;</d>", false, XML_NOTHING_RESOLVED, ""},
        {"an unclosed DOCTYPE", "<!DOCTYPE d [<!ENTITY w 'ca'", false, XML_NOTHING_RESOLVED, ""},
        // Refused, as a browser refuses them.
        {"an entity through itself", "<!DOCTYPE d [<!ENTITY a \"&b;\"><!ENTITY b \"&a;\">]><d>&a;</d>",
         false, XML_REFUSED, ""},
        {"an entity in its own value", "<!DOCTYPE d [<!ENTITY a \"x&a;\">]><d>&a;</d>", false,
         XML_REFUSED, ""},
        {"the billion laughs", laughs(9), false, XML_REFUSED, ""},
        {"a hundred thousand laughs", laughs(5), false, XML_REFUSED, ""},
        // Chromium shows ten thousand.
        {"ten thousand laughs", laughs(4), false, XML_RESOLVED, ""},
    };
    for (const auto& c : cases) {
        // out starts non-empty, so cases that expect an empty read prove the resolver cleared out
        // on XML_NOTHING_RESOLVED or XML_REFUSED instead of leaving old content.
        std::string out = "stale";
        EXPECT_EQ(xml_references_resolve(c.document, out, c.html_names), c.result) << c.what;
        // A resolved case with an empty read, such as ten thousand laughs, is too large to spell
        // out, so only its status is checked; every other status must leave out empty.
        if (c.result != XML_RESOLVED || !c.read.empty()) {
            EXPECT_EQ(out, c.read) << c.what;
        }
    }
}

TEST(XmlEntities, TheExpansionIsBoundedByTheDocumentsLength) {
    std::string out;
    // Ten thousand laughs: 30,000 bytes of them.
    ASSERT_EQ(xml_references_resolve(laughs(4), out, false), XML_RESOLVED);
    // Because lol0 is "lol", the expansion directly after the anchor starts with "lol" repeated.
    EXPECT_NE(out.find("casino lollollol"), std::string::npos);
    // The 7 bytes of "casino ", the 30,000 bytes of one lol4 use and the 7 bytes of "</lolz>" make
    // up the tail.
    EXPECT_EQ(out.size() - out.find("casino "), 7 + 30000 + 7);
    // An entity of 100 KB used a few times passes; used often it costs
    // more than five times the document and a million.
    std::string big(100000, 'x');
    // The lambda builds a document that declares a 100,000-byte entity and references it count
    // times.
    auto uses = [&](int count) {
        std::string document = "<!DOCTYPE d [<!ENTITY big \"" + big + "\">]><d>";
        for (int i = 0; i < count; i++)
            document += "&big;";
        return document + "</d>";
    };
    EXPECT_EQ(xml_references_resolve(uses(5), out, false), XML_RESOLVED);
    // Each five-byte "&big;" becomes 100,000 bytes, so five uses give the document length minus 25
    // plus 500,000.
    EXPECT_EQ(out.size(), uses(5).size() - 5 * 5 + 5 * big.size());
    // Eleven uses would give about 1.1 million bytes. That is above a million and above five times
    // this document of roughly 100 KB, so the result is refused.
    EXPECT_EQ(xml_references_resolve(uses(11), out, false), XML_REFUSED);
    // A refusal leaves out empty, even though it held the previous result.
    EXPECT_TRUE(out.empty());
    // Entities nested deeper than the parser goes are refused.
    std::string deep = "<!DOCTYPE d [<!ENTITY e0 \"x\">";
    // Each eN refers to e(N-1) down to e0, so a reference to eN opens N+1 nested expansions.
    for (int i = 1; i <= 45; i++)
        deep += "<!ENTITY e" + std::to_string(i) + " \"&e" + std::to_string(i - 1) + ";\">";
    // The depth limit lies between these two cases: a chain from e39 resolves and one from e45 is
    // refused.
    EXPECT_EQ(xml_references_resolve(deep + "]><d>&e39;</d>", out, false), XML_RESOLVED);
    EXPECT_EQ(xml_references_resolve(deep + "]><d>&e45;</d>", out, false), XML_REFUSED);
}

// The cases show that media types match case-insensitively and that parameters or trailing text
// after the type are ignored. Types with a +xml suffix count as XML. Lookalikes such as text/xmlx,
// application/xml-dtd or a bare "+xml" do not, and a null type is not XML.
TEST(XmlEntities, XmlTypes) {
    const struct {
        const char* type;
        bool xml;
    } cases[] = {
        {"text/xml", true},
        {"Application/XML; charset=utf-8", true},
        {"image/svg+xml", true},
        {"application/xhtml+xml", true},
        {"application/atom+XML", true},
        {"text/xsl", true},
        {"Text/XSL (a comment)", true},
        {"text/html", false},
        {"text/xmlx", false},
        {"+xml", false},
        {"application/xml-dtd", false},
        {nullptr, false},
    };
    // A null type is printed as NULL, because a null char pointer cannot be streamed.
    for (const auto& c : cases)
        EXPECT_EQ(xml_document(c.type), c.xml) << (c.type != nullptr ? c.type : "NULL");
}

// What keyword rules search in an XML document: its text as an XML parser
// reads it, after the charset is decoded; a document past the bound is
// refused, and one of another type is not read so.
TEST(XmlEntities, KeywordTextsOfXmlDocuments) {
    // A null refusal means the text must not be refused. An empty last skips the content check, as
    // in the UTF-16 case, where the decoded "&w;" resolves to nothing. In the rss case the
    // expected text has no NUL byte, and the refused case keeps the document unexpanded.
    const struct {
        const char* type;
        std::string body;
        const char* refusal;
        std::string last; // the last text
    } cases[] = {
        {"image/svg+xml", "<svg><text>c&#97;sino</text></svg>", nullptr,
         "<svg><text>casino</text></svg>"},
        {"text/xml; charset=utf-16le", std::string("&\0w\0;\0", 6), nullptr, ""},
        {"application/xml", "<!DOCTYPE d [<!ENTITY w 'ca'>]><d>&w;sino</d>", nullptr,
         "<!DOCTYPE d [<!ENTITY w 'ca'>]><d>casino</d>"},
        {"application/xhtml+xml", "<p>caf&eacute; c&#97;sino</p>", nullptr,
         "<p>caf\xC3\xA9 casino</p>"},
        {"application/rss+xml", std::string("<r>\0c&#97;sino</r>", 18), nullptr, "<r>casino</r>"},
        {"text/plain", "<d>c&#97;sino</d>", nullptr, "<d>c&#97;sino</d>"},
        {"text/xml", laughs(9), KEYWORD_XML_EXPANSION_REFUSED, laughs(9)},
    };
    for (const auto& c : cases) {
        keyword_scratch_t scratch;
        keyword_texts_t texts = keyword_texts(c.type, c.body.data(), c.body.size(), scratch);
        EXPECT_EQ(texts.refusal, c.refusal) << c.type;
        // Every case, refused ones included, must yield at least one text; the checks look only at
        // the last one.
        ASSERT_GE(texts.count, 1u);
        if (!c.last.empty()) {
            // For XML types the last text holds the resolved document, while text/plain keeps its
            // references as written.
            const keyword_text_t& last = texts.text[texts.count - 1];
            EXPECT_EQ(std::string(last.data, last.length), c.last) << c.type;
        }
    }
}

} // namespace
