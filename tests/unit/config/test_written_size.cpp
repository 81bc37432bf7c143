// The size a configuration would be saved in, counted before a load is put
// in force: it must be the size of what a save then writes, byte for byte,
// for every shape of document and load, and counting it changes nothing.
#include <gtest/gtest.h>

#include <string.h>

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

using configtest::all_texts;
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

tinyxml2::XMLDocument* parsed(const std::string& text) {
    std::string reason;
    tinyxml2::XMLDocument* doc = config_document_parse(text.data(), text.size(), &reason);
    EXPECT_NE(doc, nullptr) << reason;
    return doc;
}

struct Sizes {
    uint64_t least;   // known from the document's elements alone
    uint64_t counted; // counted before anything changed
    uint64_t saved;   // what a save then writes
};

// Loads `text` as a load does, except that the sections named in `left_out`
// are not read (as -E leaves them out of synchronisation).
Sizes counted_and_saved(const std::string& text, int mode,
                        const std::vector<std::string>& left_out) {
    tinyxml2::XMLDocument* doc = parsed(text);
    if (doc == nullptr)
        return {0, 0, 1};
    auto taken = [&left_out](const std::string& section) {
        for (const std::string& name : left_out)
            if (name == section)
                return false;
        return true;
    };
    const uint64_t least = config_written_size_least(*doc, taken);
    std::vector<SectionLoad> staged;
    for (const auto& entry : Section::map)
        if (taken(entry.first) &&
            doc->RootElement()->FirstChildElement(entry.first.c_str()) != nullptr)
            staged.push_back(entry.second->prepare_load(doc, mode, "test"));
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
    return {least, counted, saved.size};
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
        const Sizes sizes = counted_and_saved(c.text, c.mode, c.left_out);
        EXPECT_EQ(sizes.counted, sizes.saved);
        EXPECT_GT(sizes.counted, 0u);
        EXPECT_LE(sizes.least, sizes.counted);
    }
}

// The least size counts each entry of the document as written with every
// value empty, whatever it holds, and nothing else of it: never more than a
// save writes (TheCountIsTheSizeASaveThenWrites), and known before any entry
// is read. The sections a load leaves out are not counted.
TEST_F(WrittenSizeTest, TheLeastSizeCountsEveryEntryWrittenEmpty) {
    ProbeSection demo("demo");
    ProbeSection other("other");
    const std::string full = "<rules><enabled>false</enabled><comment>a long comment</comment>"
                             "<level>9</level></rules>";
    const struct {
        const char* what;
        std::string text;
        std::vector<std::string> left_out;
        int entries; // counted in the least size
    } cases[] = {
        {"no entries, global values", config("<demo><title>a long title</title></demo>" +
                                             std::string(OTHER)), {}, 0},
        {"one entry", config("<demo><rules/></demo>"), {}, 1},
        {"one entry holding values", config("<demo>" + full + "</demo>"), {}, 1},
        {"entries of both subsections, among elements that are none",
         config("<demo><title>t</title>" + full + "<rules/><extra/><unknown/></demo>"), {}, 3},
        {"a section left out", config("<demo><rules/><extra/></demo>"), {"demo"}, 0},
    };
    uint64_t one = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<tinyxml2::XMLDocument> doc(parsed(c.text));
        ASSERT_NE(doc, nullptr);
        auto taken = [&c](const std::string& section) {
            return c.left_out.empty() || c.left_out[0] != section;
        };
        const uint64_t least = config_written_size_least(*doc, taken);
        if (one == 0 && c.entries == 1)
            one = least;
        EXPECT_EQ(least, c.entries * one);
    }
    // Every field's element, empty, with its line and indentation.
    EXPECT_GT(one, 13 * (2 * strlen("<>") + 1 + 12));
}
