// The size a configuration would be saved in, counted before a load is put
// in force: it must be the size of what a save then writes, byte for byte,
// for every shape of document and load, and counting it changes nothing.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "config/configfile.h"
#include "config/section.h"
#include "config/written_size.h"
#include "config/xml_document.h"
#include "core/daemon.h"
#include "core/filebuf.h"
#include "support/config_test_support.h"

using configtest::ProbeSection;

namespace {

class WrittenSizeTest : public logtest::LogDirTest {
protected:
    void SetUp() override {
        LogDirTest::SetUp();
        configtest::use_definition(configtest::demo_definition());
        delete document;
        document = nullptr;
    }
    void TearDown() override {
        delete document;
        document = nullptr;
        LogDirTest::TearDown();
    }
};

// Every value of every registered section, with its place.
std::vector<std::string> all_texts() {
    std::vector<std::string> texts;
    for (const auto& entry : Section::map) {
        const Section& s = *entry.second;
        for (const Field& f : s.globals)
            texts.push_back(entry.first + "/" + f.name + (f.active ? "+" : "-") + "=" + f.text);
        for (const Subsection& sub : s.subsections)
            for (const Item& item : sub.items)
                for (const Field& f : item.fields)
                    texts.push_back(entry.first + "/" + sub.name + "/" + f.name + "=" + f.text);
    }
    return texts;
}

tinyxml2::XMLDocument* parsed(const std::string& text) {
    std::string reason;
    tinyxml2::XMLDocument* doc = config_document_parse(text.data(), text.size(), &reason);
    EXPECT_NE(doc, nullptr) << reason;
    return doc;
}

// Loads `text` as a load does, except that the sections named in `left_out`
// are not read (as -E leaves them out of synchronisation): the size counted
// before anything changed, and the size of what a save writes afterwards.
std::pair<uint64_t, uint64_t> counted_and_saved(const std::string& text, int mode,
                                                const std::vector<std::string>& left_out) {
    tinyxml2::XMLDocument* doc = parsed(text);
    if (doc == nullptr)
        return {0, 1};
    std::vector<SectionLoad> staged;
    for (const auto& entry : Section::map) {
        bool out = false;
        for (const std::string& name : left_out)
            out = out || name == entry.first;
        if (!out && doc->RootElement()->FirstChildElement(entry.first.c_str()) != nullptr)
            staged.push_back(entry.second->prepare_load(doc, mode, "test"));
    }
    const std::vector<std::string> before = all_texts();
    const uint64_t counted = config_written_size(*doc, staged);
    EXPECT_EQ(all_texts(), before) << "counting changed a section";
    commit_loads(staged);
    delete document;
    document = doc;
    config_xml_build();
    Filebuf saved;
    xml_document_print(*document, &saved);
    // The printer that only counts agrees with the one that writes.
    XmlDocumentPrinter counting;
    document->Print(&counting);
    EXPECT_EQ(counting.printed(), saved.size);
    return {counted, saved.size};
}

std::string config(const std::string& sections, bool declaration = true) {
    return (declaration ? "<?xml version=\"1.0\"?>\n" : "") + std::string("<kestrivan>") +
           sections + "</kestrivan>\n";
}

const char* const DEMO =
    "<demo><enabled>true</enabled><count>9</count><size>2M</size><ports>80</ports>"
    "<colour>blue</colour><limit active=\"false\">4</limit><title>T</title>"
    "<rules><enabled>true</enabled><level>1</level><notes>two\nlines</notes></rules>"
    "<rules><enabled>false</enabled><level>2</level><window active=\"true\">2,3</window></rules>"
    "<extra><level>7</level><span>red,green</span></extra></demo>";
const char* const OTHER = "<other><number>5</number></other>";

} // namespace

TEST_F(WrittenSizeTest, TheCountIsTheSizeASaveThenWrites) {
    struct Case {
        const char* what;
        std::string before; // loaded first, replacing (empty: nothing)
        std::string text;   // then loaded
        int mode;
        std::vector<std::string> left_out;
    };
    const Case cases[] = {
        {"every section, as saved before", "", config(std::string(DEMO) + OTHER),
         CONFIG_LOAD_REPLACE, {}},
        {"values that are escaped when written",
         "", config("<demo><title>a &amp; b &lt;c&gt; \"q\" 'a' &#13;x&#13;</title>"
                    "<rules><notes>caf\xC3\xA9 \xE4\xB8\xAD\n&#13;\n</notes>"
                    "<comment>]]&gt; &amp;amp;</comment></rules></demo>"),
         CONFIG_LOAD_REPLACE, {}},
        {"sections in another order, comments and a missing section at the root", "",
         config("<!-- first -->" + std::string(OTHER) + "<!-- between -->"), CONFIG_LOAD_REPLACE,
         {}},
        {"no declaration, an empty section element", config(DEMO), config("<demo/>", false),
         CONFIG_LOAD_REPLACE, {}},
        {"entries added to those already there", config(std::string(DEMO) + OTHER),
         config("<demo><rules><pattern>p</pattern></rules><extra/><rules/></demo>"),
         CONFIG_LOAD_APPEND, {}},
        {"entries replacing those already there", config(std::string(DEMO) + OTHER),
         config("<demo><extra/></demo>"), CONFIG_LOAD_REPLACE, {}},
        {"a section in the document that the load leaves out",
         config(std::string(DEMO) + OTHER),
         config("<demo><rules/></demo><other><number>6</number></other>"), CONFIG_LOAD_REPLACE,
         {"other"}},
        {"every section left out", config(std::string(DEMO) + OTHER), config(DEMO),
         CONFIG_LOAD_REPLACE, {"demo", "other"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ProbeSection demo("demo");
        ProbeSection other("other");
        delete document;
        document = nullptr;
        if (!c.before.empty())
            counted_and_saved(c.before, CONFIG_LOAD_REPLACE, {});
        const auto sizes = counted_and_saved(c.text, c.mode, c.left_out);
        EXPECT_EQ(sizes.first, sizes.second);
        EXPECT_GT(sizes.first, 0u);
    }
}
