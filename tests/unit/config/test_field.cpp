// Field types: converters, defaults, reading values from the configuration
// document, saving, and what each type accepts.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <memory>
#include <string>

#include "config/field.h"
#include "config/xml.h"
#include "support/config_test_support.h"

using configtest::log_has;

// string_to_int takes a leading space and reads the empty string as 0, but refuses trailing text,
// a lone space and anything outside the signed 32-bit range: 2147483647 is accepted and
// 2147483648, one past it, is refused.
TEST(Converters, IntegersWithinTheirType) {
    EXPECT_EQ(string_to_int("12"), 12);
    EXPECT_EQ(string_to_int(" 12"), 12);
    EXPECT_EQ(string_to_int(""), 0);
    EXPECT_EQ(string_to_int("-5"), -5);
    EXPECT_EQ(string_to_int("2147483647"), 2147483647);
    // Every text in this list must throw ConfigError; SCOPED_TRACE puts the failing text into the
    // report so the loop still tells which one broke.
    for (const char* bad : {"12 ", "12a", "2147483648", "-2147483649", "99999999999999999999", " "}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(string_to_int(bad), ConfigError);
    }
    // The string is built with an explicit length of 4 so the NUL stays inside it; a conversion
    // that stopped at the NUL would see only "12" and accept it.
    EXPECT_THROW(string_to_int(std::string("12\0" "3", 4)), ConfigError); // embedded NUL

    // The unsigned converter ends at 4294967295, which is 2^32 - 1; a minus sign is refused even
    // after a leading space, so -1 never turns into a large unsigned value.
    EXPECT_EQ(string_to_uint("4294967295"), 4294967295u);
    EXPECT_EQ(string_to_uint(""), 0u);
    for (const char* bad : {"4294967296", "-1", " -1", "1x", "18446744073709551616"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(string_to_uint(bad), ConfigError);
    }

    // Doubles refuse trailing text, and "1e999" is refused because it is too large for a double.
    EXPECT_DOUBLE_EQ(string_to_double("0.5"), 0.5);
    EXPECT_DOUBLE_EQ(string_to_double(""), 0.0);
    EXPECT_THROW(string_to_double("1.5x"), ConfigError);
    EXPECT_THROW(string_to_double("1e999"), ConfigError);
}

// A size takes a suffix in either case, with or without a space, and ignores trailing words: K is
// 1024, M is 1048576 and G is 2^30, so "10K" is 10 × 1024 = 10240 and "3g" is 3 << 30 =
// 3221225472.
TEST(Converters, FileSizesWithUnitsAndNoWrapAround) {
    struct {
        const char* text;
        uint32_t bytes;
    } good[] = {
        {"120", 120},          {"10K", 10240},        {"10 kb", 10240},   {"10KBIT", 10240},
        {"1M", 1048576},       {"2mbit", 2097152},    {"3g", 3u << 30},   {"10 k more words", 10240},
        {"4095m", 4095u << 20}, {"4294967295", 4294967295u},
    };
    // Each good text must give exactly its byte count.
    for (const auto& c : good) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(string_to_filesize(c.text), c.bytes);
    }
    // "5g" and "4096m" do not fit 32 bits: refused instead of reduced
    // modulo 2^32.
    for (const char* bad : {"1.5M", "", "  ", "k", "abc", "10 q", "-5", "5g", "4096m",
                            "4294967296", "99999999999999999999999"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(string_to_filesize(bad), ConfigError);
    }
    // The 64-bit variant takes "5g" = 5 × 2^30 = 5368709120, which the 32-bit one refused;
    // 17179869184 is 2^34, so 17179869184g is 2^34 × 2^30 = 2^64, one past its range, and the
    // empty text is refused here too.
    EXPECT_EQ(string_to_longfilesize("8g"), 8ULL << 30);
    EXPECT_EQ(string_to_longfilesize("5g"), 5ULL << 30);
    EXPECT_THROW(string_to_longfilesize("17179869184g"), ConfigError); // 2^64
    EXPECT_THROW(string_to_longfilesize(""), ConfigError);
}

namespace {

// Builds an enabled field named "f" with label "F label" and no description, whose default text is
// `value` parsed as `type`; as FieldDefaults shows, the constructor throws ConfigError when that
// default does not parse.
Field plain(const std::string& value, int type, bool optional = false) {
    return Field(true, "f", "F label", "", value, type, optional);
}

// An integer field with default 0 whose condition points at FIELD_NOT_NEGATIVE, so loading and
// reading refuse any value below 0.
Field not_negative() {
    Field field = plain("0", FIELD_INT);
    field.condition = &FIELD_NOT_NEGATIVE;
    return field;
}

// Three choices at indexes 0, 1 and 2; with preselect_green both green and blue start selected, so
// a single choice starts at index 1 and a multiple choice at the mask 2 + 4 = 6.
StringSelectVector colours(bool preselect_green) {
    StringSelectVector list;
    list.emplace_back("red", "Red", "", false);
    list.emplace_back("green", "Green", "", preselect_green);
    list.emplace_back("blue", "Blue", "", preselect_green);
    return list;
}

} // namespace

// A BOOL default becomes 1 only for "true" in any case; any other word, such as "yes", becomes 0,
// and the text is rewritten to "true" or "false".
TEST(FieldDefaults, AreParsedByType) {
    Field on = plain("True", FIELD_BOOL);
    EXPECT_EQ(on.value, 1);
    EXPECT_EQ(on.text, "true"); // written back as the loader reads it
    Field off = plain("yes", FIELD_BOOL);
    EXPECT_EQ(off.value, 0);
    EXPECT_EQ(off.text, "false");

    // An INT_RANGE default "1,100" sets the bounds min and max, while the chosen pair value and
    // value2 start at 0.
    Field range = plain("1,100", FIELD_INT_RANGE);
    EXPECT_EQ(range.min, 1);
    EXPECT_EQ(range.max, 100);
    EXPECT_EQ(range.value, 0);
    EXPECT_EQ(range.value2, 0);

    EXPECT_EQ(plain("10K", FIELD_FILE_SIZE).uvalue, 10240u);
    EXPECT_EQ(plain("8g", FIELD_LONG_FILE_SIZE).lvalue, 8ULL << 30);
    EXPECT_DOUBLE_EQ(plain("2.5", FIELD_DOUBLE).dvalue, 2.5);
    EXPECT_EQ(plain("7", FIELD_INT).value, 7);

    // A list's default is in force from the start, not only its text.
    Field addresses = plain("10.0.0.1", FIELD_IP_RANGE_LIST);
    EXPECT_EQ(addresses.iplist.has("10.0.0.2"), 0);
    EXPECT_EQ(plain("443", FIELD_PORT_RANGE_LIST).portlist.has(80), 0);
    EXPECT_EQ(plain("a,b", FIELD_STRING_LIST).list.size(), 2u);

    // The default input width is 80 for strings and lists and 20 for integers.
    EXPECT_EQ(plain("", FIELD_STRING).width, 80);
    EXPECT_EQ(plain("", FIELD_IP_RANGE_LIST).width, 80);
    EXPECT_EQ(plain("0", FIELD_INT).width, 20);

    // Each bad default throws: "x" is no integer, "1" is no couple, an empty file size is refused
    // as string_to_filesize refuses "", and "1,,2" holds an empty port item.
    for (auto bad : {std::make_pair("x", FIELD_INT), std::make_pair("1", FIELD_INT_RANGE),
                     std::make_pair("", FIELD_FILE_SIZE), std::make_pair("1,,2", FIELD_PORT_RANGE_LIST)}) {
        SCOPED_TRACE(bad.first);
        EXPECT_THROW(plain(bad.first, bad.second), ConfigError);
    }
}

// A single choice takes the index of the first preselected choice (green, 1) and its name as text;
// a multiple choice sets bit 1 << index for each selected choice, 2 | 4 = 6, and joins their names
// into text and list; with nothing preselected both value and text are empty. Select fields have
// width 0.
TEST(FieldDefaults, PreselectedChoicesAreTheInitialValue) {
    Field one(true, "c", "C", "", colours(true), FIELD_STRING_SELECT_ONE, false);
    EXPECT_EQ(one.width, 0);
    EXPECT_EQ(one.value, 1);
    EXPECT_EQ(one.text, "green");
    Field many(true, "c", "C", "", colours(true), FIELD_STRING_SELECT_MANY, false);
    EXPECT_EQ(many.value, 6);
    EXPECT_EQ(many.text, "green,blue");
    EXPECT_EQ(many.list.size(), 2u);
    Field none(true, "c", "C", "", colours(false), FIELD_STRING_SELECT_ONE, false);
    EXPECT_EQ(none.value, 0);
    EXPECT_EQ(none.text, "");
}

// type_find matches the type word case-sensitively and returns -1 for an unknown or empty word;
// nature() builds the phrase used in error messages from the field's bounds or choices.
TEST(FieldTypes, WordsAndNatures) {
    EXPECT_EQ(Field::type_find("INT"), FIELD_INT);
    EXPECT_EQ(Field::type_find("LONG_FILE_SIZE"), FIELD_LONG_FILE_SIZE);
    EXPECT_EQ(Field::type_find("int"), -1);
    EXPECT_EQ(Field::type_find(""), -1);
    EXPECT_EQ(plain("1,10", FIELD_INT_RANGE).nature(),
              "a couple of integers between 1 and 10 inclusive");
    Field one(true, "c", "C", "", colours(false), FIELD_STRING_SELECT_ONE, false);
    EXPECT_EQ(one.nature(), "a string among these values : red,green,blue");
    EXPECT_EQ(plain("", FIELD_PORT_RANGE_LIST).nature(), "a port range list (see manual)");
    EXPECT_EQ(plain("1", FIELD_FILE_SIZE).nature(), "a file size (for example 120, 10K, 1M)");
}

// Unlike type_find, type_get ends the process with status 1 on an unknown word; EXPECT_EXIT runs
// it in a child process so the test run goes on.
TEST(FieldTypesDeath, AnUnknownWordIsFatal) {
    EXPECT_EXIT(Field::type_get("NUMBER"), ::testing::ExitedWithCode(1), "");
}

// Reads fields from a one-section document.
class FieldLoad : public logtest::LogDirTest {
protected:
    // A cursor on section "demo" of <kestrivan><demo>body</demo></kestrivan>.
    XmlElement& cursor_on(const std::string& body) {
        // Wraps body in a root element and a demo section; the cursor is given doc.get(), so the
        // document is kept as a member for as long as the cursor is used, and each call replaces
        // both.
        doc.reset(configtest::parse_document("<kestrivan><demo>" + body + "</demo></kestrivan>"));
        cursor.reset(new XmlElement(doc.get(), "demo"));
        return *cursor;
    }

    std::unique_ptr<tinyxml2::XMLDocument> doc;
    std::unique_ptr<XmlElement> cursor;
};

// A field is looked up by its name among the section's children, and loading sets both its typed
// value and its text from the element's text.
TEST_F(FieldLoad, ValidTextsGiveTypedValues) {
    Field count = plain("5", FIELD_INT);
    count.name = "count";
    count.load(cursor_on("<count>-12</count>"));
    EXPECT_EQ(count.value, -12);
    EXPECT_EQ(count.text, "-12");

    Field on = plain("false", FIELD_BOOL);
    on.name = "on";
    on.load(cursor_on("<on>TRUE</on>"));
    EXPECT_EQ(on.value, 1);

    Field span(true, "span", "Span", "", colours(false), FIELD_STRING_RANGE, false);
    // The string range here matches the choice names without regard to case, so "RED,Blue" gives
    // indexes 0 and 2.
    span.load(cursor_on("<span>RED,Blue</span>"));
    EXPECT_EQ(span.value, 0);
    EXPECT_EQ(span.value2, 2);

    Field window = plain("1,10", FIELD_INT_RANGE);
    window.name = "window";
    window.load(cursor_on("<window>1,10</window>"));
    EXPECT_EQ(window.value, 1);
    EXPECT_EQ(window.value2, 10);

    Field addresses = plain("", FIELD_IP_RANGE_LIST);
    addresses.name = "addresses";
    addresses.load(cursor_on("<addresses>10.0.0.0-10.0.0.255</addresses>"));
    EXPECT_EQ(addresses.iplist.has("10.0.0.7"), 1);
    EXPECT_EQ(addresses.iplist.has("10.0.1.7"), 0);
    EXPECT_EQ(addresses.iplist.text, "10.0.0.0-10.0.0.255");
}

TEST_F(FieldLoad, AMalformedValueIsLoggedOnceAndThrownNamingSectionFieldAndValue) {
    struct Case {
        Field field;
        const char* body;
        const char* message;
    } cases[] = {
        {plain("0", FIELD_INT), "<f>12a</f>", "f must be an integer, but it is given value 12a"},
        {plain("0", FIELD_INT), "<f>4294967296</f>", "f must be an integer, but it is given value 4294967296"},
        {plain("false", FIELD_BOOL), "<f>True</f>", "f must be true or false, but it is given value True"},
        {plain("false", FIELD_BOOL), "<f></f>", "f must be true or false, but it is given value "},
        {plain("1,10", FIELD_INT_RANGE), "<f>5,11</f>",
         "f must be a couple of integers between 1 and 10 inclusive, but it is given value 5,11"},
        {plain("1,10", FIELD_INT_RANGE), "<f>5</f>",
         "f must be a couple of integers between 1 and 10 inclusive, but it is given value 5"},
        {Field(true, "f", "F", "", colours(false), FIELD_STRING_RANGE, false), "<f>red,pink</f>",
         "f must be a couple of strings among these values : red,green,blue, but it is given value red,pink"},
        {plain("0", FIELD_FILE_SIZE), "<f>5g</f>",
         "f must be a file size (for example 120, 10K, 1M), but it is given value 5g"},
        {plain("", FIELD_IP_RANGE_LIST), "<f>10.0.0.1,,10.0.0.2</f>",
         "f must be an IP range list (see manual), but it is given value 10.0.0.1,,10.0.0.2"},
        {plain("", FIELD_PORT_RANGE_LIST), "<f>80-</f>",
         "f must be a port range list (see manual), but it is given value 80-"},
        {plain("0", FIELD_UINT, true), "<f active=\"maybe\">3</f>",
         "f, attribute active must be true or false, but it is given value maybe"},
        // A text that names no choice would act as the value the field had.
        {Field(true, "f", "F", "", colours(true), FIELD_STRING_SELECT_ONE, false), "<f>Blue</f>",
         "f must be a string among these values : red,green,blue, but it is given value Blue"},
        {Field(true, "f", "F", "", colours(false), FIELD_STRING_SELECT_MANY, false),
         "<f>red,green,pink</f>",
         "f must be a list of strings among these values : red,green,blue, but it is given value "
         "red,green,pink"},
        {not_negative(), "<f>-1</f>", "f must be an integer from 0 up, but it is given value -1"},
    };
    // Case holds its Field by value, so the loop takes each case by reference to let load change
    // that copy.
    for (Case& c : cases) {
        SCOPED_TRACE(c.body);
        std::string expected =
            std::string("flawed XML file, section demo: ") + c.message + " (line 1)";
        try {
            c.field.load(cursor_on(c.body));
            ADD_FAILURE() << "no error";
        } catch (const ConfigError& error) {
            EXPECT_EQ(error.message, expected);
        }
        // The log line is the thrown message prefixed with "error: ".
        EXPECT_TRUE(log_has(log_path, "error: " + expected));
    }
}

TEST_F(FieldLoad, MissingElements) {
    // Empty is a value for INT and lists: a missing element reads as empty.
    Field count = plain("5", FIELD_INT);
    count.load(cursor_on(""));
    EXPECT_EQ(count.value, 0);
    Field addresses = plain("10.0.0.1", FIELD_IP_RANGE_LIST);
    addresses.load(cursor_on(""));
    EXPECT_EQ(addresses.iplist.has("1.2.3.4"), 1);

    // Where empty is no value, the field keeps what it has, so a file
    // written before the field existed still loads.
    Field on = plain("true", FIELD_BOOL);
    Field size = plain("1M", FIELD_FILE_SIZE);
    Field big = plain("2g", FIELD_LONG_FILE_SIZE);
    Field window = plain("1,10", FIELD_INT_RANGE);
    // BOOL, both file sizes and INT_RANGE, where empty is no value, raise no error when the
    // element is missing and keep their defaults.
    for (Field* f : {&on, &size, &big, &window})
        EXPECT_NO_THROW(f->load(cursor_on("<other>x</other>")));
    EXPECT_EQ(on.value, 1);
    EXPECT_EQ(on.text, "true");
    EXPECT_EQ(size.uvalue, 1048576u);
    EXPECT_EQ(big.lvalue, 2ULL << 30);

    // An active optional field whose element is missing stays active and keeps 7, and no error
    // reaches the log.
    Field limit = plain("7", FIELD_UINT, true);
    limit.active = true;
    limit.load(cursor_on(""));
    EXPECT_TRUE(limit.active);
    EXPECT_EQ(limit.uvalue, 7u);
    EXPECT_TRUE(logtest::file_lines(log_path).empty()); // nothing was reported
}

// With active="FALSE" (case does not matter) the field turns off and takes the text even though it
// is no number, while uvalue keeps 7; the next load, without the attribute, turns it on again and
// parses 9.
TEST_F(FieldLoad, AnInactiveOptionalFieldKeepsItsValueButTakesTheText) {
    Field limit = plain("7", FIELD_UINT, true);
    limit.load(cursor_on("<f active=\"FALSE\">not a number</f>"));
    EXPECT_FALSE(limit.active);
    EXPECT_EQ(limit.text, "not a number");
    EXPECT_EQ(limit.uvalue, 7u);
    limit.load(cursor_on("<f>9</f>")); // no attribute: active
    EXPECT_TRUE(limit.active);
    EXPECT_EQ(limit.uvalue, 9u);
}

// Loading a multiple choice replaces the whole selection: "red,green" gives 1 | 2 = 3, then "red"
// alone gives 1 and clears green's flag, and empty text gives 0.
TEST_F(FieldLoad, SelectFields) {
    Field many(true, "f", "F", "", colours(false), FIELD_STRING_SELECT_MANY, false);
    many.load(cursor_on("<f>red,green</f>"));
    EXPECT_EQ(many.value, 3);
    EXPECT_EQ(many.list.size(), 2u);
    many.load(cursor_on("<f>red</f>"));
    EXPECT_EQ(many.value, 1);
    EXPECT_TRUE(many.choices[0].selected);
    EXPECT_FALSE(many.choices[1].selected);
    many.load(cursor_on("<f></f>"));
    EXPECT_EQ(many.value, 0);

    Field one(true, "f", "F", "", colours(true), FIELD_STRING_SELECT_ONE, false);
    // A single choice stores the index of the named choice, blue being 2.
    one.load(cursor_on("<f>blue</f>"));
    EXPECT_EQ(one.value, 2);
    // The empty text (a missing element) selects nothing and keeps the value.
    one.load(cursor_on("<f></f>"));
    EXPECT_EQ(one.value, 2);
    // The value stays 2 while no choice's flag is set.
    for (const StringSelect& choice : one.choices)
        EXPECT_FALSE(choice.selected);
    EXPECT_TRUE(logtest::file_lines(log_path).empty()); // nothing was reported
}

// A condition set on the field replaces the plain integer check: only -1 and 1 to 65535 are taken,
// and the condition's text becomes nature().
TEST_F(FieldLoad, AConditionOfTheSectionBoundsAnInteger) {
    Field port = plain("-1", FIELD_INT);
    // The condition is static so it outlives the field that points at it; the lambda captures
    // nothing.
    static const FieldCondition ports = {"-1 or a port", [](int64_t v) { return v == -1 || (v >= 1 && v <= 65535); }};
    port.condition = &ports;
    for (const char* good : {"-1", "1", "65535"}) {
        port.load(cursor_on(std::string("<f>") + good + "</f>"));
        EXPECT_EQ(port.value, atoi(good));
    }
    // Each refused value throws and leaves the value last accepted, 65535 from the loop above.
    for (const char* bad : {"0", "65536", "70000", "-2"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(port.load(cursor_on(std::string("<f>") + bad + "</f>")), ConfigError);
        EXPECT_EQ(port.value, 65535); // kept
    }
    EXPECT_EQ(port.nature(), "-1 or a port");
}

// A time-out of 0 or less is refused, and a missing one keeps its value
// (it would read as 0, no time at all or no end); a count that may be 0
// still reads a missing element as 0.
TEST_F(FieldLoad, ATimeOutIsOneSecondOrMoreAndAMissingOneKeepsItsValue) {
    // FIELD_POSITIVE refuses 0, negatives and the empty text, so "<f></f>" throws where an INT
    // without a condition would read 0.
    Field timeout = plain("60", FIELD_INT);
    timeout.condition = &FIELD_POSITIVE;
    for (const char* bad : {"0", "-1", ""}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(timeout.load(cursor_on(std::string("<f>") + bad + "</f>")), ConfigError);
        EXPECT_EQ(timeout.value, 60);
    }
    timeout.load(cursor_on("<f>1</f>"));
    EXPECT_EQ(timeout.value, 1);
    // The missing element keeps the 1 loaded just before.
    timeout.load(cursor_on("<other>x</other>"));
    EXPECT_EQ(timeout.value, 1);
    EXPECT_EQ(timeout.nature(), "an integer from 1 up");

    // Under FIELD_NOT_NEGATIVE, where 0 is allowed, a missing element again reads as empty and
    // replaces the loaded 4 with 0.
    Field count = not_negative();
    count.load(cursor_on("<f>4</f>"));
    count.load(cursor_on("<other>x</other>"));
    EXPECT_EQ(count.value, 0);
}

TEST_F(FieldLoad, TheMessageNamesTheOriginAndTheLine) {
    doc.reset(configtest::parse_document("<kestrivan>\n<demo>\n<rules>\n\n<f>x</f></rules></demo>"
                                         "</kestrivan>"));
    XmlElement entry(doc.get(), "demo", "rules");
    entry.origin = "file /etc/k.xml";
    Field count = plain("0", FIELD_INT);
    try {
        count.load(entry);
        ADD_FAILURE() << "no error";
    } catch (const ConfigError& error) {
        EXPECT_EQ(error.message, "flawed XML file, section demo, element rules: f must be an "
                                 "integer, but it is given value x (in file /etc/k.xml, line 5)");
    }
}

// A field built disabled (first argument false) ignores load: the malformed "x" neither throws nor
// replaces the 5.
TEST_F(FieldLoad, ADisabledFieldIsNotLoaded) {
    Field count(false, "f", "F", "", "5", FIELD_INT, false);
    count.load(cursor_on("<f>x</f>"));
    EXPECT_EQ(count.value, 5);
    EXPECT_EQ(count.text, "5");
}

// save writes each field as a child of the section element; the optional range field, never
// switched on, gets active="false", and the empty string still writes an element.
TEST(FieldSave, WritesTextAndSwitchAndReadsBack) {
    tinyxml2::XMLDocument doc;
    tinyxml2::XMLElement* root = doc.NewElement("kestrivan");
    doc.InsertEndChild(root);
    tinyxml2::XMLElement* demo = doc.NewElement("demo");
    root->InsertEndChild(demo);

    FieldVector fields;
    fields.push_back(plain("1,10", FIELD_INT_RANGE, true));
    fields.back().name = "window";
    fields.push_back(plain("", FIELD_MULTILINE_STRING));
    fields.back().name = "notes";
    // Spaces at both ends, a newline and the characters < & > " must all come back unchanged after
    // printing and parsing.
    fields.back().text = "  two\nlines <&> \"quoted\"  ";
    fields.push_back(plain("", FIELD_STRING));
    fields.back().name = "empty";
    fields.save(demo);

    // Printing and parsing into a second document tests the escaping through a real round trip
    // rather than in memory.
    tinyxml2::XMLPrinter printer;
    doc.Print(&printer);
    tinyxml2::XMLDocument again;
    ASSERT_EQ(again.Parse(printer.CStr()), tinyxml2::XML_SUCCESS);
    XmlElement cursor(&again, "demo");
    EXPECT_STREQ(cursor.child("window")->Attribute("active"), "false");
    EXPECT_EQ(cursor.string_read("window"), "1,10");
    EXPECT_EQ(cursor.string_read("notes"), "  two\nlines <&> \"quoted\"  ");
    ASSERT_NE(cursor.child("empty"), nullptr);
    EXPECT_EQ(cursor.string_read("empty"), "");
}
