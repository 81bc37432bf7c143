// Field forms: reading posted values back into fields (and refusing what
// the configuration file could not load again), drawing read-only and input
// rows, entry blocks and the entry search; the argument map they read.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "config/section.h"
#include "config/xml_document.h"
#include "config/xml.h"
#include "core/filebuf.h"
#include "core/regexp.h"
#include "iface/cgimap.h"
#include "support/config_test_support.h"

using configtest::field;
using configtest::ProbeSection;

namespace {

// A Filebuf with no data yet reads as the empty string; otherwise exactly size bytes are copied.
std::string text_of(const Filebuf& page) {
    return page.data == nullptr ? std::string() : std::string(page.data, page.size);
}

class FieldFormTest : public logtest::LogDirTest {
protected:
    // The demo definition is installed before ProbeSection is built, since the section takes its
    // fields and entry template from it.
    void SetUp() override {
        LogDirTest::SetUp();
        configtest::use_definition(configtest::demo_definition());
        demo = std::make_unique<ProbeSection>("demo");
    }

    // A copy of the entry template's field at `position`.
    Field rule_field(size_t position) const { return demo->subsections[0].fields.at(position); }

    std::unique_ptr<ProbeSection> demo;
};

// Template positions of the demo entry (see config_test_support.h).
enum {
    // Positions in the entry template, also used as the n in form keys: field n reads "F" plus n,
    // so RULE_WINDOW = 4 reads F4, F4_2 and F4_active; positions 1, 5 and 10 (comment, pattern and
    // the text area) are used by number below.
    RULE_ENABLED = 0, RULE_LEVEL = 2, RULE_ADDRESSES = 3, RULE_WINDOW = 4, RULE_COLOURS = 6,
    RULE_SPAN = 7, RULE_BIG = 8, RULE_RATIO = 9, RULE_NAMES = 11, RULE_USES = 12,
};

} // namespace

// CGIMap ends a pair at every '&', splits it at the first '=', decodes '+' and valid %XX escapes,
// keeps the last of repeated names and iterates in name order, which is why each expected list is
// sorted.
TEST(CGIMapTest, PairsEndAtEveryAmpersandSplitAtTheFirstEqualsAndAreDecoded) {
    struct Case {
        const char* query;
        std::vector<std::pair<std::string, std::string>> pairs;
    };
    const Case cases[] = {
        {"section=general&action=global", {{"action", "global"}, {"section", "general"}}},
        {"F1=a+b%2Cc%3d&F2=", {{"F1", "a b,c="}, {"F2", ""}}},
        {"a=1&a=2", {{"a", "2"}}},                  // a later key replaces an earlier one
        {"a=b=c&d=e", {{"a", "b=c"}, {"d", "e"}}},  // the first '=' splits
        {"filename=/tmp/a=b&flag&x=1", {{"filename", "/tmp/a=b"}, {"flag", ""}, {"x", "1"}}},
        {"x&y=1", {{"x", ""}, {"y", "1"}}},         // every '&' ends a pair
        {"a=1&tail", {{"a", "1"}, {"tail", ""}}},   // a name alone has an empty value
        {"a=1&&=v", {{"", "v"}, {"a", "1"}}},       // an empty pair adds nothing
        {"k%3Dx=v%26w", {{"k=x", "v&w"}}},          // encoded '=' and '&' are text
        {"p=%zz%4", {{"p", "%zz%4"}}},              // bad escapes stay as they are
        {"", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        CGIMap args(c.query);
        // The pairs are copied in the map's iteration order and compared with the sorted
        // expectations.
        std::vector<std::pair<std::string, std::string>> got(args.begin(), args.end());
        EXPECT_EQ(got, c.pairs);
    }
    // A null query gives an empty map.
    CGIMap none(nullptr);
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(none["missing"], ""); // an absent name reads as empty
}

// read(args, n) takes a field's value from the keys F<n>, F<n>_2 and F<n>_active and throws
// ConfigError on what the field cannot take; the text afterwards is the field's own form, such as
// "2,10" from F4=2 and F4_2=10, while a long size keeps "3 GB" as typed. A BOOL is true only for
// "true"; other text or a missing key gives "false" without error.
TEST_F(FieldFormTest, EachTypeReadsItsValueOrRefusesIt) {
    struct Case {
        const char* what;
        size_t position;
        const char* query;
        bool refused;
        const char* text; // the field's text afterwards (when accepted)
    };
    const Case cases[] = {
        {"int", RULE_LEVEL, "F2=-12", false, "-12"},
        {"int with letters", RULE_LEVEL, "F2=12ab", true, ""},
        {"uint negative", RULE_USES, "F12=-1", true, ""},
        {"ip list", RULE_ADDRESSES, "F3=10.0.0.1-10.0.0.9", false, "10.0.0.1-10.0.0.9"},
        {"ip list malformed", RULE_ADDRESSES, "F3=10.0.0.300", true, ""},
        {"int range", RULE_WINDOW, "F4_active=on&F4=2&F4_2=10", false, "2,10"},
        {"int range out of bounds", RULE_WINDOW, "F4_active=on&F4=5&F4_2=11", true, ""},
        {"string range", RULE_SPAN, "F7_active=on&F7=red&F7_2=blue", false, "red,blue"},
        {"string range not a choice", RULE_SPAN, "F7_active=on&F7=red&F7_2=pink", true, ""},
        {"string range wrong case", RULE_SPAN, "F7_active=on&F7=RED&F7_2=blue", true, ""},
        {"long size", RULE_BIG, "F8=3 GB", false, "3 GB"},
        {"long size malformed", RULE_BIG, "F8=lots", true, ""},
        {"double", RULE_RATIO, "F9=0.25", false, "0.25"},
        {"double malformed", RULE_RATIO, "F9=1/4", true, ""},
        {"bool true", RULE_ENABLED, "F0=true", false, "true"},
        {"bool other text", RULE_ENABLED, "F0=yes", false, "false"},
        {"bool missing", RULE_ENABLED, "", false, "false"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case reads into a fresh copy of the template field, so no case sees what an earlier
        // one set.
        Field f = rule_field(c.position);
        CGIMap args(c.query);
        if (c.refused) {
            EXPECT_THROW(f.read(args, static_cast<int>(c.position)), ConfigError);
            continue;
        }
        EXPECT_NO_THROW(f.read(args, static_cast<int>(c.position)));
        EXPECT_EQ(f.text, c.text);
    }

    // STRING_RANGE stores choice indexes, blue 2 and red 0, and the pair is taken in descending
    // order as well.
    Field span = rule_field(RULE_SPAN);
    CGIMap args("F7_active=on&F7=blue&F7_2=red");
    span.read(args, RULE_SPAN);
    EXPECT_EQ(span.value, 2);
    EXPECT_EQ(span.value2, 0);
    Field enabled = rule_field(RULE_ENABLED);
    CGIMap yes("F0=yes");
    enabled.read(yes, RULE_ENABLED);
    EXPECT_EQ(enabled.value, 0);
}

// What the loader refuses, a form refuses too: a single choice that is none
// of its choices, an integer outside the condition its section sets.
TEST_F(FieldFormTest, AFormTakesOnlyWhatTheSectionCanHonour) {
    // The cases run in order on the same two fields, so each starts from the value the case before
    // it left: "F4=" keeps the 2 that "F4=blue" set.
    Field colour = demo->globals.at(4); // STRING_SELECT_ONE red, green, blue
    Field level = rule_field(RULE_LEVEL);
    level.condition = &FIELD_NOT_NEGATIVE;
    const struct {
        Field* field;
        int n;
        const char* query;
        bool refused;
        int value; // afterwards, when accepted
    } cases[] = {
        {&colour, 4, "F4=blue", false, 2},
        {&colour, 4, "F4=purple", true, 0},
        {&colour, 4, "F4=Blue", true, 0},
        {&colour, 4, "F4=", false, 2}, // no choice: the value stays
        {&level, 2, "F2=0", false, 0},
        {&level, 2, "F2=17", false, 17},
        {&level, 2, "F2=-1", true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        CGIMap args(c.query);
        if (c.refused) {
            EXPECT_THROW(c.field->read(args, c.n), ConfigError);
            continue;
        }
        EXPECT_NO_THROW(c.field->read(args, c.n));
        EXPECT_EQ(c.field->value, c.value);
    }
    // The condition's text replaces the integer phrase in nature().
    EXPECT_EQ(level.nature(), "an integer from 0 up");
}

// Fills every field of the entry from one query, saves it, prints and parses it as a file would
// be, loads a fresh copy and compares text, value and value2 field by field.
TEST_F(FieldFormTest, WhatAFormAcceptsTheConfigurationLoadsAgain) {
    // Every value a form accepted is saved and loaded back unchanged.
    FieldVector fields = demo->subsections[0].fields;
    CGIMap args("F0=on&F1=note&F2=7&F3=10.0.0.0-10.0.0.5&F4_active=on&F4=1&F4_2=3&F5=^a"
                "&F6_red=on&F6_blue=on&F7_active=on&F7=green&F7_2=red&F8=2g&F9=1.5"
                "&F10=two%0D%0Alines%0D&F11=x,y&F12=4");
    // read returns the messages of the fields it refused; an empty list means every field took its
    // key.
    ASSERT_TRUE(fields.read(args).empty());

    tinyxml2::XMLDocument doc;
    doc.InsertEndChild(doc.NewElement("kestrivan"));
    tinyxml2::XMLElement* section = doc.NewElement("demo");
    doc.RootElement()->InsertEndChild(section);
    tinyxml2::XMLElement* entry = doc.NewElement("rules");
    section->InsertEndChild(entry);
    fields.save(entry);
    // Written out and read again as a file is (a text area's line ends
    // included).
    Filebuf file;
    xml_document_print(doc, &file);
    std::string reason;
    ASSERT_TRUE(xml_document_parse(file.data, file.size, &doc, &reason)) << reason;

    XmlElement cursor(&doc, "demo", "rules");
    FieldVector loaded = demo->subsections[0].fields;
    for (Field& f : loaded)
        ASSERT_NO_THROW(f.load(cursor)) << f.name;
    for (size_t i = 0; i < fields.size(); ++i) {
        EXPECT_EQ(loaded[i].text, fields[i].text) << fields[i].name;
        EXPECT_EQ(loaded[i].value, fields[i].value) << fields[i].name;
        EXPECT_EQ(loaded[i].value2, fields[i].value2) << fields[i].name;
    }
    // The encoded CR LF and the lone CR at the end must survive printing and parsing.
    EXPECT_EQ(fields[10].text, "two\r\nlines\r");
    EXPECT_EQ(fields[RULE_ENABLED].text, "false"); // "on" is no "true"
    // The checkboxes F6_red and F6_blue give the mask 1 | 4 = 5 and the text in choice order.
    EXPECT_EQ(fields[RULE_COLOURS].text, "red,blue");
    EXPECT_EQ(fields[RULE_COLOURS].value, 0x5);
}

// Text that an XML document cannot hold is refused per field, with a message naming the field's
// label and the reason, in field order; the tab in F10 and F8=1g are accepted and kept.
TEST_F(FieldFormTest, ATextNoDocumentCanHoldIsRefused) {
    // Saved, it would make a file that no load takes: start-up would stop
    // and slaves refuse the master's document.
    FieldVector fields = demo->subsections[0].fields;
    CGIMap args("F1=caf%E9&F5=a%01b&F8=1g&F11=x,%C0%BC&F10=fine%09text");
    StringList messages = fields.read(args);
    EXPECT_EQ(std::vector<std::string>(messages.begin(), messages.end()),
              (std::vector<std::string>{
                  "comment label: it holds bytes that are not UTF-8",
                  "pattern label: it holds the character U+0001, which XML does not allow",
                  "names label: it holds bytes that are not UTF-8"}));
    EXPECT_EQ(fields[10].text, "fine\ttext");
}

// One refused field does not stop the rest: level and window are reported, while ratio and names
// still take 0.75 and "p,q"; a form message is the label, "must be" and nature(), without the
// given value.
TEST_F(FieldFormTest, AFailingFieldIsNamedAndTheOthersAreStillRead) {
    FieldVector fields = demo->subsections[0].fields;
    CGIMap args("F2=12ab&F4_active=on&F4=5&F4_2=11&F8=1g&F9=0.75&F11=p,q");
    StringList messages = fields.read(args);
    EXPECT_EQ(std::vector<std::string>(messages.begin(), messages.end()),
              (std::vector<std::string>{
                  "level label must be an integer",
                  "window label must be a couple of integers between 1 and 10 inclusive"}));
    EXPECT_EQ(fields[RULE_RATIO].dvalue, 0.75);
    // StringList("p,q", ',') splits at commas, giving the list the field must now hold.
    EXPECT_EQ(fields[RULE_NAMES].list, StringList("p,q", ','));
}

// An optional field's switch is the key F<n>_active; without it the field turns inactive and F4
// and F4_2 are ignored, so text "2,4" and value 2 stay.
TEST_F(FieldFormTest, AnOptionalFieldWithoutItsSwitchIsOffAndKeepsItsValue) {
    Field window = rule_field(RULE_WINDOW);
    CGIMap on("F4_active=on&F4=2&F4_2=4");
    window.read(on, RULE_WINDOW);
    ASSERT_TRUE(window.active);
    CGIMap off("F4=7&F4_2=8");
    window.read(off, RULE_WINDOW);
    EXPECT_FALSE(window.active);
    EXPECT_EQ(window.text, "2,4");
    EXPECT_EQ(window.value, 2);
}

// Only a key F<n>_<choice name> with the value "on" selects a choice, so F6_red=off does not; the
// text lists names in choice order, and green and blue give 2 | 4 = 6. With no keys at all every
// choice is cleared.
TEST_F(FieldFormTest, MultipleChoiceTakesTheCheckedBoxesOnly) {
    Field colours = rule_field(RULE_COLOURS);
    CGIMap none("");
    colours.read(none, RULE_COLOURS);
    EXPECT_EQ(colours.text, "");
    EXPECT_EQ(colours.value, 0);
    EXPECT_TRUE(colours.list.empty());
    CGIMap two("F6_green=on&F6_blue=on&F6_red=off");
    colours.read(two, RULE_COLOURS);
    EXPECT_EQ(colours.text, "green,blue");
    EXPECT_EQ(colours.value, 0x6);
    EXPECT_FALSE(colours.choices[0].selected);
    EXPECT_TRUE(colours.choices[2].selected);
}

// The key is built from the whole number, so n = 1234 reads F1234 (17) and not F123 (5).
TEST_F(FieldFormTest, KeysOfAnyPositionAreRead) {
    Field level = rule_field(RULE_LEVEL);
    CGIMap args("F1234=17&F123=5");
    level.read(args, 1234);
    EXPECT_EQ(level.value, 17);
}

// A multiple choice keeps its selection as one bit per choice, so a choice list of 33 entries
// makes building the section log an error naming the field's position and name, and exit with
// status 1.
TEST_F(FieldFormTest, MoreThan32ChoicesInAMultipleChoiceStopStartUp) {
    std::string choices;
    // Builds 33 empty elements, c0 through c32, as the choice list.
    for (int i = 0; i < 33; ++i)
        choices += "<c" + std::to_string(i) + "/>";
    configtest::use_definition("<section><wide><comment>C</comment><desc>D</desc><select><many>" +
                               choices + "</many></select><global>" +
                               field("pick", 0, "STRING_SELECT_ONE", "many") +
                               field("picks", 1, "STRING_SELECT_MANY", "many") +
                               "</global></wide></section>");
    // The section is built in a child process; its log line is then read from log_path.
    EXPECT_EXIT(ProbeSection("wide"), ::testing::ExitedWithCode(1), "");
    EXPECT_TRUE(configtest::log_has(
        log_path, "error: section-definition file, section wide, global, field 1 (picks): choice "
                  "list many has 33 choices, a multiple choice allows at most 32"))
        << logtest::read_file(log_path);
}

// display writes one table row per shown field, with classes alternating from even to odd,
// HTML-escaped text and a <br> for each newline; an inactive optional field and an empty field are
// left out, while an active optional one is shown even without text.
TEST_F(FieldFormTest, ReadOnlyRowsShowWhatIsSetAndAlternate) {
    FieldVector fields = demo->subsections[0].fields;
    fields[1].text = "a <b> & \"c\"\nnext";
    fields[RULE_WINDOW].active = false;   // optional and off: hidden
    fields[RULE_SPAN].active = true;      // optional and on: shown even without text
    fields[RULE_NAMES].text = "";         // empty: hidden
    Filebuf page;
    fields.display(&page);
    std::string html = text_of(page);
    EXPECT_NE(html.find("<tr class=\"entryfieldeven\"><td>enabled label</td><td>true</td></tr>"),
              std::string::npos);
    EXPECT_NE(html.find("<tr class=\"entryfieldodd\"><td>comment label</td>"
                        "<td>a &lt;b&gt; &amp; &quot;c&quot;<br>next</td></tr>"),
              std::string::npos);
    EXPECT_EQ(html.find("window label"), std::string::npos);
    EXPECT_NE(html.find("span label"), std::string::npos);
    EXPECT_EQ(html.find("names label"), std::string::npos);
    EXPECT_EQ(html.find("pattern label"), std::string::npos);
}

// Password fields (by their element name) are masked on screen: an input
// of type "password" that no remembered login fills, and a read-only row
// that never shows the value.
TEST_F(FieldFormTest, PasswordsAreMaskedOnEveryPage) {
    // secret() goes by the field's name and type: in these cases only a FIELD_STRING named
    // "password" or ending in "-password" after other characters is a secret.
    struct Case {
        const char* name;
        int type;
        bool secret;
    } cases[] = {
        {"password", FIELD_STRING, true},
        {"interface-password", FIELD_STRING, true},
        {"bind-password", FIELD_STRING, true},
        {"user", FIELD_STRING, false},
        {"passwords", FIELD_STRING, false},
        {"password-policy", FIELD_STRING, false},
        {"-password", FIELD_STRING, false},
        {"password", FIELD_STRING_LIST, false},
    };
    for (const Case& c : cases) {
        // Each case builds a fresh field with the same text, so only the name and type decide the
        // masking.
        Field field(true, c.name, "label", "desc", "", c.type, false);
        field.text = "S3cret<&>";
        EXPECT_EQ(field.secret(), c.secret) << c.name;
        Filebuf shown, input;
        bool odd = false;
        field.display(&shown, odd);
        // With no posted arguments the input shows the field's own text.
        CGIMap args;
        // n = 3 makes the input name F3; display and dialog_display each take odd by reference and
        // flip it once per row they write.
        field.dialog_display(&input, args, 3, odd);
        std::string row = text_of(shown), form = text_of(input);
        if (c.secret) {
            // SECRET_SHOWN is a string literal joined with the text around it at compile time; the
            // row must hold it and never the real text.
            EXPECT_NE(row.find("<td>label</td><td>" SECRET_SHOWN "</td>"), std::string::npos) << row;
            EXPECT_EQ(row.find("S3cret"), std::string::npos) << row;
            // The password input still carries the escaped text in its value attribute, so posting
            // the form unchanged sends the same text back.
            EXPECT_NE(form.find("<input type=\"password\" autocomplete=\"new-password\" "
                                "name=\"F3\" size=\"80\" value=\"S3cret&lt;&amp;&gt;\">"),
                      std::string::npos)
                << form;
        } else {
            EXPECT_NE(row.find("S3cret&lt;&amp;&gt;"), std::string::npos) << row;
            EXPECT_NE(form.find("<input type=\"text\" name=\"F3\""), std::string::npos) << form;
        }
    }
    // An empty password shows no row, as any empty field.
    Field empty(true, "password", "label", "desc", "", FIELD_STRING, false);
    Filebuf nothing;
    bool odd = false;
    empty.display(&nothing, odd);
    EXPECT_EQ(nothing.size, 0u);
}

// dialog_display writes one row per field with a tooltip cell built from label and description:
// radios for BOOL, a 20-wide input for INT, 80 for strings and lists, a checkbox and two inputs
// for an optional range, a checklist of F<n>_<name> boxes for a multiple choice, two selects for a
// string range, and a textarea for multiline text.
TEST_F(FieldFormTest, InputRowsCarryTheFormKeysOfEachType) {
    FieldVector fields = demo->subsections[0].fields;
    fields[RULE_WINDOW].active = true;
    fields[RULE_WINDOW].value = 2;
    fields[RULE_WINDOW].value2 = 9;
    // A quote and angle brackets in the text must be escaped, or they would end the value
    // attribute and open a tag.
    fields[5].text = "x\"><script>";
    Filebuf page;
    CGIMap args;
    fields.dialog_display(&page, args);
    std::string html = text_of(page);
    const char* const expected[] = {
        "<tr class=\"entryfieldeven\"><td onmouseover=\"EnterContent('ToolTip','enabled label',"
        "'enabled text'); Activate();\" onmouseout=\"deActivate()\">enabled label</td>",
        "Yes:<input type=\"radio\" name=\"F0\" value=\"true\" checked> "
        "No:<input type=\"radio\" name=\"F0\" value=\"false\">",
        "<tr class=\"entryfieldodd\">",
        "<input type=\"text\" name=\"F2\" size=\"20\" value=\"3\">",
        "<input type=\"text\" name=\"F3\" size=\"80\" value=\"\">",
        "<input type=\"checkbox\" name=\"F4_active\" checked> active "
        "<input type=\"text\" name=\"F4\" size=\"20\" value=\"2\"> to "
        "<input type=\"text\" name=\"F4_2\" size=\"20\" value=\"9\">",
        "value=\"x&quot;&gt;&lt;script&gt;\"",
        "<table class=\"checklist\"><tr><td>Red</td><td><input type=\"checkbox\" name=\"F6_red\">"
        "</td></tr><tr><td>Green</td><td><input type=\"checkbox\" name=\"F6_green\" checked>",
        "<input type=\"checkbox\" name=\"F7_active\"> active <select name=\"F7\">"
        "<option value=\"red\" selected>Red</option>",
        "</select> to <select name=\"F7_2\">",
        "<textarea name=\"F10\" cols=\"80\" rows=\"8\" wrap=\"soft\"></textarea>",
    };
    for (const char* piece : expected)
        EXPECT_NE(html.find(piece), std::string::npos) << piece << "\n" << html;

    // A single row on its own: odd starts true and is false afterwards, and the checked radio is
    // green, the preselected choice.
    Field colour = demo->globals[4];
    Filebuf one;
    bool odd = true;
    colour.dialog_display(&one, args, 4, odd);
    EXPECT_FALSE(odd);
    EXPECT_NE(text_of(one).find("<input type=\"radio\" name=\"F4\" value=\"green\" checked>"),
              std::string::npos);

    // A disabled field writes nothing in either display mode.
    Field disabled = colour;
    disabled.enabled = false;
    Filebuf nothing;
    disabled.dialog_display(&nothing, args, 4, odd);
    disabled.display(&nothing, odd);
    EXPECT_EQ(nothing.size, 0u);
}

// item.display(page, moves, token) links to the entry's form with a plain Edit link, while delete,
// clone and shift are POST forms carrying the HTML-escaped token; moves = 0 drops the shift form,
// and no token drops every form.
TEST_F(FieldFormTest, AnEntryLinksOnlyToItsFormAndPostsEveryChangeWithTheToken) {
    Item item(demo->subsections[0], nullptr);
    Filebuf with_moves, without, no_token;
    item.display(&with_moves, 1, "tok<en");
    item.display(&without, 0, "tok<en");
    item.display(&no_token, 1);
    std::string id = std::to_string(item.id);
    const std::string edit =
        "<a href=\"config?section=demo&amp;subsection=rules&amp;dialog=show&amp;id=" + id +
        "\">Edit</a>";
    // Builds the exact form expected for one action, with any extra hidden inputs placed between
    // id and token.
    auto button = [&](const std::string& action, const std::string& extra,
                      const std::string& label) {
        return "<form action=\"config\" method=\"POST\" style=\"display: inline\">"
               "<input type=\"hidden\" name=\"section\" value=\"demo\">"
               "<input type=\"hidden\" name=\"subsection\" value=\"rules\">"
               "<input type=\"hidden\" name=\"action\" value=\"" + action + "\">"
               "<input type=\"hidden\" name=\"id\" value=\"" + id + "\">" + extra +
               "<input type=\"hidden\" name=\"token\" value=\"tok&lt;en\">"
               "<input type=\"submit\" value=\"" + label + "\"></form>";
    };
    for (const Filebuf* page : {&with_moves, &without, &no_token}) {
        EXPECT_NE(text_of(*page).find(edit), std::string::npos);
        // No link may change anything: a GET of it would.
        EXPECT_EQ(text_of(*page).find("&amp;action="), std::string::npos);
    }
    for (const Filebuf* page : {&with_moves, &without}) {
        EXPECT_NE(text_of(*page).find(button("delete", "", "Delete")), std::string::npos);
        EXPECT_NE(text_of(*page).find(button("clone", "", "Clone")), std::string::npos);
    }
    const std::string down =
        button("shift", "<input type=\"hidden\" name=\"direction\" value=\"down\">", "Down");
    EXPECT_NE(text_of(with_moves).find(down), std::string::npos);
    EXPECT_EQ(text_of(without).find("value=\"shift\""), std::string::npos);
    // Without a token there is nothing that could be posted.
    EXPECT_EQ(text_of(no_token).find("<form"), std::string::npos);
}

// match(name, value) is true when a single field matches the name pattern and its text matches the
// value pattern; a null pattern matches any field, "comm" matches as part of a name, and
// REGEXP_ICASE lets "PRINTER" match "Office printers".
TEST_F(FieldFormTest, ASearchNeedsOneFieldMatchingBothPatterns) {
    Item item(demo->subsections[0], nullptr);
    item.fields[1].text = "Office printers";
    item.fields[5].text = "^ads\\.";
    struct Case {
        const char* name;
        const char* value;
        bool matches;
    };
    const Case cases[] = {
        {nullptr, nullptr, true},
        {"comm", nullptr, true},
        {nullptr, "PRINTER", true},      // case-insensitive
        {"comment", "printer", true},
        {"pattern", "printer", false},   // each pattern matched by another field
        {"nosuchfield", nullptr, false},
        {nullptr, "nowhere", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name ? c.name : "-") + "/" + (c.value ? c.value : "-"));
        // A null pattern stands for no condition; each compiled pattern is freed after its case.
        reg_pattern_t* name = c.name ? reg_compile(c.name, REGEXP_ICASE) : nullptr;
        reg_pattern_t* value = c.value ? reg_compile(c.value, REGEXP_ICASE) : nullptr;
        EXPECT_EQ(item.match(name, value), c.matches);
        if (name)
            reg_free(name);
        if (value)
            reg_free(value);
    }
    // With its fields cleared the item matches nothing, even with both patterns null, since no
    // field is left to match.
    Item empty(demo->subsections[0], nullptr);
    empty.fields.clear();
    EXPECT_FALSE(empty.match(nullptr, nullptr));
}
