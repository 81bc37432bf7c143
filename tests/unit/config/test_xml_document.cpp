// Reading the configuration's XML documents as XML 1.0 reads them: values
// whole (text and CDATA joined, comments left out), what XML or kestrivan
// refuses named in words at its line and column, the size bound, and
// printing that reads back the same.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "config/xml.h"
#include "config/xml_document.h"
#include "core/filebuf.h"
#include "support/log_test_support.h"

namespace {

// The value of the element <v> of `document` as read, or "REFUSED: why".
std::string value_of(const std::string& document) {
    tinyxml2::XMLDocument doc;
    std::string reason;
    if (!xml_document_parse(document.data(), document.size(), &doc, &reason))
        return "REFUSED: " + reason;
    const tinyxml2::XMLElement* root = doc.RootElement();
    const tinyxml2::XMLElement* v = root->FirstChildElement("v");
    return xml_text(v != nullptr ? v : root);
}

std::string reason_of(const std::string& document) {
    tinyxml2::XMLDocument doc;
    std::string reason;
    EXPECT_FALSE(xml_document_parse(document.data(), document.size(), &doc, &reason))
        << document;
    return reason;
}

// `depth` elements <a>, each inside the one before.
std::string nested(int depth) {
    std::string document;
    for (int i = 0; i < depth; ++i)
        document += "<a>";
    return document;
}

// The fault inside the element `name` opened at `opened`, which holds a
// password.
std::string PASSWORD_FAULT(const std::string& name, const std::string& opened) {
    return "a fault in the value of <" + name + "> (" + opened +
           "), which is not shown since it is a password: it must be UTF-8 text, with < "
           "written &lt; and & written &amp;";
}

// `count` attributes a0="" a1="" ..., each of six characters, or seven
// from the tenth on.
std::string attributes(int count) {
    std::string text;
    for (int i = 0; i < count; ++i)
        text += " a" + std::to_string(i) + "=\"\"";
    return text;
}

} // namespace

TEST(XmlDocument, AValueIsAllItsTextAndCdataWithoutComments) {
    const struct {
        const char* content; // of <v>
        const char* value;
    } cases[] = {
        {"10.9.9.9", "10.9.9.9"},
        {"<!-- only the admin host -->10.9.9.9", "10.9.9.9"},
        {"10.9.9.9<!-- only the admin host -->", "10.9.9.9"},
        {"^/aa<!-- note -->|^/bb", "^/aa|^/bb"},
        {"^/mix<![CDATA[ed]]>", "^/mixed"},
        {"<![CDATA[^/mix]]>ed", "^/mixed"},
        {"<![CDATA[a<b&c]]>", "a<b&c"},
        {"a &amp; b &lt;&gt;&quot;&apos; &#65;&#x42;&#x1F600;", "a & b <>\"' AB\xF0\x9F\x98\x80"},
        // Blanks are part of the value wherever they stand, also between
        // markup, where the library on its own would drop them.
        {" <!-- c --> x", "  x"},
        {" <![CDATA[x]]> ", " x "},
        {"x<!--c--> <![CDATA[y]]>", "x y"},
        {" ", " "},
        {"<!-- c -->", ""},
        {"", ""},
        // Every line end is read as one line feed; a reference keeps it.
        {"a\r\nb\rc\nd", "a\nb\nc\nd"},
        {"a&#13;b", "a\rb"},
        {"<![CDATA[a\r\nb]]>", "a\nb"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        EXPECT_EQ(value_of(std::string("<kestrivan><v>") + c.content + "</v></kestrivan>"),
                  c.value);
    }
}

TEST(XmlDocument, WhatXmlOrKestrivanRefusesIsNamedAtItsLineAndColumn) {
    const struct {
        const char* what;
        std::string document;
        std::string reason;
    } cases[] = {
        {"two roots", "<kestrivan/>\n<kestrivan/>",
         "line 2, column 1: a second root element <kestrivan>; a document has one root element, "
         "here <kestrivan> (line 1, column 1)"},
        {"a DOCTYPE", "<?xml version=\"1.0\"?>\n<!DOCTYPE k [<!ENTITY e \"x\">]>\n<k>&e;</k>",
         "line 2, column 1: a document type declaration (<!DOCTYPE ...>); kestrivan reads no DTD "
         "and never expands entities: remove it"},
        {"an undeclared entity", "<k>\n  <v>&e;</v></k>",
         "line 2, column 6: a reference to the entity &e; which is not declared: kestrivan "
         "declares no entities (write the character itself, or a character reference such as "
         "&#38;)"},
        {"stray text in a section", "<k>\n<cache>stray words<enabled>true</enabled></cache></k>",
         "line 2, column 19: the element <enabled> stands beside the text of <cache> (line 2, "
         "column 8); an element holds either elements or text, not both"},
        {"text after the elements", "<k><cache><enabled>true</enabled> x</cache></k>",
         "line 1, column 35: text stands beside the elements of <cache> (line 1, column 4); an "
         "element holds either elements or text, not both"},
        {"CDATA beside elements", "<k><a/><![CDATA[x]]></k>",
         "line 1, column 8: text stands beside the elements of <k> (line 1, column 1); an "
         "element holds either elements or text, not both"},
        {"CDATA of blanks beside elements", "<k><a/>\n<![CDATA[ ]]></k>",
         "line 2, column 1: text stands beside the elements of <k> (line 1, column 1); an "
         "element holds either elements or text, not both"},
        {"a reference beside elements", "<k><a/>&#32;</k>",
         "line 1, column 8: text stands beside the elements of <k> (line 1, column 1); an "
         "element holds either elements or text, not both"},
        {"a processing instruction inside", "<k>\n<v>a<?note x?></v></k>",
         "line 2, column 5: a processing instruction <?note ...?> inside the element <v>; "
         "kestrivan follows no processing instructions: remove it"},
        {"a processing instruction before", "<?xml-stylesheet href=\"a\"?><k/>",
         "line 1, column 1: a processing instruction <?xml-stylesheet ...?>; kestrivan follows "
         "no processing instructions: remove it"},
        {"a late declaration", "\n<?xml version=\"1.0\"?><k/>",
         "line 2, column 1: an XML declaration (<?xml ...?>) may stand only at the very start "
         "of the document"},
        {"another encoding", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><k/>",
         "line 1, column 30: the document declares the encoding ISO-8859-1; kestrivan reads "
         "UTF-8 only: save it as UTF-8 and declare encoding=\"UTF-8\" (or no encoding)"},
        {"UTF-16 with its mark", std::string("\xFF\xFE<\0k\0/\0>\0", 10),
         "line 1, column 1: the document is encoded in UTF-16; kestrivan reads UTF-8 only: "
         "save it as UTF-8"},
        {"UTF-16 without a mark", std::string("\0<\0k\0/\0>", 8),
         "line 1, column 1: the document is encoded in UTF-16; kestrivan reads UTF-8 only: "
         "save it as UTF-8"},
        {"UTF-32 (little end first) after a blank", std::string("\n\0\0\0<\0\0\0", 8),
         "line 1, column 1: the document is encoded in UTF-32; kestrivan reads UTF-8 only: "
         "save it as UTF-8"},
        {"UTF-32 (big end first) after a blank", std::string("\0\0\0\n\0\0\0<", 8),
         "line 1, column 1: the document is encoded in UTF-32; kestrivan reads UTF-8 only: "
         "save it as UTF-8"},
        {"UTF-16 behind a UTF-8 mark", std::string("\xEF\xBB\xBF<\0k\0/\0>\0", 11),
         "line 1, column 1: the document is encoded in UTF-16; kestrivan reads UTF-8 only: "
         "save it as UTF-8"},
        // The bytes are not shown: they may stand in a password.
        {"Latin-1 bytes", "<k>\n<v>caf\xE9</v></k>",
         "line 2, column 7: bytes that are not UTF-8 (a character saved in another encoding, "
         "such as Latin-1); the document must be saved as UTF-8"},
        {"Latin-1 before other text", "<k>\n<v>pa\xDFw0rd-tail</v></k>",
         "line 2, column 6: bytes that are not UTF-8 (a character saved in another encoding, "
         "such as Latin-1); the document must be saved as UTF-8"},
        // Inside a password nothing of what it holds is told: an entity's
        // or a tag's name would be part of it.
        {"an entity in a password", "<k>\n<interface-password>pa&ss;wd</interface-password></k>",
         "line 2, column 23: " + PASSWORD_FAULT("interface-password", "line 2, column 1")},
        {"a < in a password", "<k><password>pa<ss</password></k>",
         "line 1, column 16: " + PASSWORD_FAULT("password", "line 1, column 4")},
        {"a tag in a password", "<k><bind-password>a<ss>b</bind-password></k>",
         "line 1, column 20: " + PASSWORD_FAULT("bind-password", "line 1, column 4")},
        {"Latin-1 in a password", "<k><password>\xDF" "1x</password></k>",
         "line 1, column 14: " + PASSWORD_FAULT("password", "line 1, column 4")},
        {"an overlong form", "<k>\xC0\xBC</k>",
         "line 1, column 4: bytes that are not UTF-8 (a character saved in another encoding, "
         "such as Latin-1); the document must be saved as UTF-8"},
        {"a surrogate", "<k>\xED\xA0\x80</k>",
         "line 1, column 4: bytes that are not UTF-8 (a character saved in another encoding, "
         "such as Latin-1); the document must be saved as UTF-8"},
        {"cut short at the end", "<k/>\xE2\x82",
         "line 1, column 5: bytes that are not UTF-8 (a character saved in another encoding, "
         "such as Latin-1); the document must be saved as UTF-8"},
        {"a long name", "<k></" + std::string(100, 'n') + ">",
         "line 1, column 4: the end tag </" + std::string(64, 'n') +
             "...> stands where <k> (line 1, column 1) must be closed first"},
        {"a NUL byte", std::string("<k>a\0b</k>", 9),
         "line 1, column 5: the character U+0000 is not allowed in XML"},
        {"a control character", "<k>\x01</k>",
         "line 1, column 4: the character U+0001 is not allowed in XML"},
        {"a forbidden reference", "<k>&#1;</k>",
         "line 1, column 4: the character reference names a character that XML does not allow"},
        {"text outside the root", "<k/>\nx",
         "line 2, column 1: text after the root element"},
        {"CDATA outside the root", "<![CDATA[x]]><k/>",
         "line 1, column 1: a CDATA section before the root element"},
        {"cut short", "<kestrivan>\n  <general>\n",
         "line 3, column 1: the document ends inside the element <general> (line 2, column 3): "
         "it is cut short, or an end tag is missing"},
        {"wrongly nested", "<k><a><b></a></b></k>",
         "line 1, column 10: the end tag </a> stands where <b> (line 1, column 7) must be "
         "closed first"},
        {"an attribute twice", "<k a=\"1\" a=\"2\"/>",
         "line 1, column 10: the attribute a is written twice in <k>"},
        {"-- in a comment", "<k><!-- a -- b --></k>",
         "line 1, column 11: two hyphens (--) inside a comment; a comment may hold them only in "
         "its closing -->"},
        {"]]> in text", "<k>a]]>b</k>",
         "line 1, column 5: ]]> in text; it may only close a CDATA section (write ]]&gt;)"},
        {"a bare ampersand", "<k>a & b</k>",
         "line 1, column 7: expected a name or # after & (write &amp; for the character &)"},
        {"empty", "", "line 1, column 1: the document is empty"},
        {"blanks only", " \n", "line 2, column 1: the document has no root element"},
        {"too deep", nested(65), "line 1, column 193: elements are nested more than 64 deep"},
        {"too many attributes", "<k" + attributes(17) + "/>",
         "line 1, column 106: the start tag <k> has more than 16 attributes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(reason_of(c.document), c.reason);
    }
}

TEST(XmlDocument, WhatXmlAllowsIsRead) {
    const std::string documents[] = {
        "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"utf-8\" standalone='yes' ?>\n<k/>",
        "<!-- before --><k a='&lt;&#x3e;'>\n</k><!-- after -->\n",
        "<k><a/> <!-- between --> <b>x</b>\n</k>",
        "<k><a b='1' c=\"2\"" "\n d = '3'/></k>",
        "<k>\xE2\x82\xAC \xF0\x9F\x98\x80</k>",
        "<k" + attributes(16) + "/>",
    };
    for (const std::string& document : documents) {
        SCOPED_TRACE(document);
        tinyxml2::XMLDocument doc;
        std::string reason;
        EXPECT_TRUE(xml_document_parse(document.data(), document.size(), &doc, &reason))
            << reason;
        EXPECT_STREQ(doc.RootElement()->Name(), "k");
    }
}

TEST(XmlDocument, LinesOfElementsCountEveryLineEnd) {
    std::string document = "<k>\r\n<a/>\r<b/>\n<c/></k>";
    tinyxml2::XMLDocument doc;
    std::string reason;
    ASSERT_TRUE(xml_document_parse(document.data(), document.size(), &doc, &reason)) << reason;
    EXPECT_EQ(doc.RootElement()->FirstChildElement("a")->GetLineNum(), 2);
    EXPECT_EQ(doc.RootElement()->FirstChildElement("b")->GetLineNum(), 3);
    EXPECT_EQ(doc.RootElement()->FirstChildElement("c")->GetLineNum(), 4);
}

TEST(XmlDocument, PrintedValuesReadBackWhole) {
    const char* const values[] = {
        "plain", " blanks around ", " ", "a\rb", "a\r\nb", "a\nb", "<&>\"'", "x]]>y",
        "\xE2\x82\xAC", "--", "&#13;",
    };
    tinyxml2::XMLDocument doc;
    doc.InsertEndChild(doc.NewDeclaration());
    tinyxml2::XMLElement* root = doc.NewElement("kestrivan");
    doc.InsertEndChild(root);
    for (const char* value : values) {
        tinyxml2::XMLElement* v = doc.NewElement("v");
        v->InsertNewText(value);
        root->InsertEndChild(v);
    }
    Filebuf printed;
    xml_document_print(doc, &printed);
    tinyxml2::XMLDocument again;
    std::string reason;
    ASSERT_TRUE(xml_document_parse(printed.data, printed.size, &again, &reason)) << reason;
    const tinyxml2::XMLElement* v = again.RootElement()->FirstChildElement("v");
    for (const char* value : values) {
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(xml_text(v), value);
        v = v->NextSiblingElement("v");
    }
}

class XmlFileTest : public logtest::LogDirTest {};

TEST_F(XmlFileTest, AFileIsReadUpToTheBound) {
    const std::string path = dir + "/doc.xml";
    // Exactly the bound: read. One byte more: refused unread.
    std::string document = "<kestrivan>";
    document += std::string(XML_DOCUMENT_MAX - document.size() - 12, ' ');
    document += "</kestrivan>";
    ASSERT_EQ(document.size(), XML_DOCUMENT_MAX);
    {
        Filebuf file;
        file.Add(document.data(), static_cast<unsigned>(document.size()));
        ASSERT_GT(file.Save(path.c_str()), 0);
    }
    tinyxml2::XMLDocument doc;
    std::string reason;
    EXPECT_TRUE(xml_document_load(path, &doc, &reason)) << reason;

    document.insert(document.size() - 12, " ");
    {
        Filebuf file;
        file.Add(document.data(), static_cast<unsigned>(document.size()));
        ASSERT_GT(file.Save(path.c_str()), 0);
    }
    EXPECT_FALSE(xml_document_load(path, &doc, &reason));
    EXPECT_EQ(reason, "is larger than 8 MiB (8388608 bytes), the most a configuration document "
                      "may have");
    EXPECT_FALSE(xml_document_parse(document.data(), document.size(), &doc, &reason));
    EXPECT_EQ(reason, "the document is larger than 8 MiB (8388608 bytes), the most a "
                      "configuration document may have");

    EXPECT_FALSE(xml_document_load(dir + "/none.xml", &doc, &reason));
    EXPECT_EQ(reason, "cannot be read: No such file or directory");
}
