// The section model: reading definitions, locks, the registry, entries,
// loading a section (atomically) and saving it.
#include <gtest/gtest.h>

#include <errno.h>

#include <atomic>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "config/section.h"
#include "core/filebuf.h"
#include "support/config_test_support.h"

using configtest::field;
using configtest::log_has;
using configtest::ProbeSection;

namespace {

// Fixture for the section tests; it inherits log_path from LogDirTest, and the tests read that
// file to check the error and assertion lines the section writes.
class SectionTest : public logtest::LogDirTest {
protected:
    void SetUp() override {
        LogDirTest::SetUp();
        // The definition must be in place before any ProbeSection is built, since construction
        // reads the section's comment, fields and subsections from it; tests that need another
        // definition install it again after this.
        configtest::use_definition(configtest::demo_definition());
    }

    // Loads `body` as the demo section's element of a new document.
    void load(Section& section, const std::string& body, int mode) {
        // The body becomes the children of the demo element, so the section finds its element
        // under the root. The previous document is freed here, and the new one lives in the
        // fixture until the next call.
        doc.reset(configtest::parse_document("<kestrivan><demo>" + body + "</demo></kestrivan>"));
        section.load(doc.get(), mode);
    }

    // The texts of every global and entry field, to compare whole states.
    static std::vector<std::string> texts(const Section& section) {
        // Globals come first, then each subsection's entries in order, so two states compare equal
        // only when they have the same fields, texts and entry order. For example, a count of 9
        // gives "count=9" and a rules entry with level 1 gives "rules.level=1".
        std::vector<std::string> all;
        for (const Field& f : section.globals)
            all.push_back(f.name + "=" + f.text);
        for (const Subsection& sub : section.subsections)
            for (const Item& item : sub.items)
                for (const Field& f : item.fields)
                    all.push_back(sub.name + "." + f.name + "=" + f.text);
        return all;
    }

    // Keeps the last document passed to load alive for as long as the fixture, or until the next
    // load.
    std::unique_ptr<tinyxml2::XMLDocument> doc;
};

// Sets every global once, with two rules entries and one extra entry. The tests rely on those
// counts (2 and 1), on count 9, on size 2M (2u << 20) and on colour red (choice 0).
const char* const GOOD_BODY =
    "<enabled>false</enabled><count>9</count><size>2M</size><ports>80,443</ports>"
    "<colour>red</colour><limit>4</limit><title>T</title>"
    "<rules><enabled>true</enabled><level>1</level><pattern>^a.*</pattern></rules>"
    "<rules><enabled>false</enabled><level>2</level></rules>"
    "<extra><enabled>true</enabled><level>7</level></extra>";

} // namespace

TEST_F(SectionTest, TheDefinitionIsReadInDefinitionOrder) {
    ProbeSection demo("demo");
    EXPECT_EQ(demo.comment, "Demo section");
    EXPECT_EQ(demo.desc, "For tests");
    std::vector<std::string> names;
    for (const Field& f : demo.globals)
        names.push_back(f.name);
    EXPECT_EQ(names, (std::vector<std::string>{"enabled", "count", "size", "ports", "colour",
                                                "limit", "title"}));
    // Index 4 follows the definition order checked above. A value of 1 is the index of the
    // preselected choice, green.
    const Field& colour = demo.globals[4];
    EXPECT_EQ(colour.value, 1); // green is preselected
    EXPECT_EQ(colour.choices[0].comment, "Red");
    // A choice that has no label of its own takes its value as its comment.
    EXPECT_EQ(colour.choices[2].comment, "blue"); // no label: the value
    EXPECT_TRUE(demo.globals[5].optional);
    EXPECT_EQ(demo.globals[1].comment, "count label");
    EXPECT_EQ(demo.globals[1].desc, "count text");

    ASSERT_EQ(demo.subsections.size(), 2u);
    EXPECT_EQ(demo.subsections[0].name, "rules");
    EXPECT_EQ(demo.subsections[1].name, "extra");
    // Thirteen fields come from the template. They match the thirteen element names listed for
    // extra in the unknown-element message further down.
    EXPECT_EQ(demo.subsections[0].fields.size(), 13u);
    // Two subsections of one template get their own copies.
    demo.subsections[0].fields[2].value = 99;
    // Field 2 is level, whose template default is 3. Changing the rules copy must leave extra's
    // copy at that default.
    EXPECT_EQ(demo.subsections[1].fields[2].value, 3);

    ProbeSection other("other");
    EXPECT_EQ(other.globals.size(), 1u);
    EXPECT_TRUE(other.subsections.empty());
}

// Flags and preselections count only the word true. TRUE preselects choice a, while "yes" on b and
// "Yes" on optional do not count.
TEST_F(SectionTest, FlagsCountOnlyForTheWordTrue) {
    configtest::use_definition(
        "<section><s><comment>S</comment><desc>D</desc>"
        "<select><list><a><value>TRUE</value></a><b><value>yes</value></b></list></select><global>" +
        field("x", 0, "INT", "1", "<optional>Yes</optional><enabled>FALSE</enabled>") +
        field("y", 1, "STRING_SELECT_MANY", "list") + field("z", 2, "STRING_SELECT_ONE", "nolist") +
        "</global><template><t/></template><subsection><u><comment>U</comment><template>missing"
        "</template><desc>D</desc><enabled>false</enabled></u></subsection></s></section>");
    ProbeSection s("s");
    EXPECT_FALSE(s.globals[0].optional);
    EXPECT_FALSE(s.globals[0].enabled);
    // Only the first choice, a, has the word true, so the selected value is 1.
    EXPECT_EQ(s.globals[1].value, 1);          // only a is preselected
    // A select field that names an undeclared list is not a fault; it simply has no choices.
    EXPECT_TRUE(s.globals[2].choices.empty()); // a list nobody declared
    ASSERT_EQ(s.subsections.size(), 1u);
    EXPECT_FALSE(s.subsections[0].enabled);
    // An undeclared template name also passes and gives the subsection no fields. A subsection
    // with no template element at all is fatal, as the fault table below shows.
    EXPECT_TRUE(s.subsections[0].fields.empty()); // a template nobody declared
}

namespace {

// One definition that construction must reject. The message is the text logged after "error: ",
// and the assertion is matched as a regular expression, so entries with [0-9]+ leave the line
// number open.
struct DefinitionFault {
    const char* what;
    std::string xml;
    std::string message; // the clear line, after "error: "
    std::string assertion; // "src/section:<line> in function <name>"
};

// Wraps global fields in a demo section that already has its comment and desc, so each case varies
// only the fields.
std::string demo_with_globals(const std::string& globals) {
    return "<section><demo><comment>C</comment><desc>D</desc><global>" + globals +
           "</global></demo></section>";
}

} // namespace

// Each fault must end the process with code 1 after logging a readable message and an assertion
// line naming the file position and function. In the "position skipped" case, c declares n 3 but
// is the third field, so it stands at position 2.
TEST_F(SectionTest, EveryDefinitionFaultStopsStartUpNamingSectionAndField) {
    const DefinitionFault faults[] = {
        {"no section element", "<sections/>",
         "section-definition file, section demo: the document has no element section",
         "src/section:986 in function Section"},
        {"section missing", "<section><other/></section>",
         "section-definition file, section demo: the file has no element for this section",
         "src/section:987 in function Section"},
        {"comment missing", "<section><demo><desc>D</desc><global/></demo></section>",
         "section-definition file, section demo: element comment is missing",
         "src/section:990 in function Section"},
        {"global missing", "<section><demo><comment>C</comment><desc>D</desc></demo></section>",
         "section-definition file, section demo: element global is missing",
         "src/section:1045 in function Section"},
        {"position skipped", demo_with_globals(field("a", 0, "INT", "1") + field("b", 1, "INT", "1") +
                                               field("c", 3, "INT", "1")),
         "section-definition file, section demo, global, field 2 (c): attribute n is 3 but the "
         "field stands at position 2",
         "src/section:866 in function parse"},
        {"n missing", demo_with_globals("<a><comment>A</comment><value/><type>INT</type><desc/></a>"),
         "section-definition file, section demo, global, field 0 (a): attribute n is missing",
         "src/section:865 in function parse"},
        {"unknown type", demo_with_globals(field("speed", 0, "NUMBER", "1")),
         "section-definition file, section demo, global, field 0 (speed): type NUMBER is unknown",
         "src/section:347 in function type_get"},
        {"bad default", demo_with_globals(field("speed", 0, "INT", "fast")),
         "section-definition file, section demo, global, field 0 (speed): default fast is not an "
         "integer",
         "src/section:[0-9]+ in function parse"},
        {"bad bounds", demo_with_globals(field("w", 0, "INT_RANGE", "1")),
         "section-definition file, section demo, global, field 0 (w): default 1 is not two "
         "integers joined by a comma (the bounds)",
         "src/section:[0-9]+ in function parse"},
        {"field comment missing",
         demo_with_globals("<a n=\"0\"><value/><type>INT</type><desc/></a>"),
         "section-definition file, section demo, global, field 0 (a): element comment is missing",
         "src/section:870 in function parse"},
        {"template field fault",
         "<section><demo><comment>C</comment><desc>D</desc><global/><template><rule>" +
             field("x", 0, "BOOLEAN", "true") + "</rule></template></demo></section>",
         "section-definition file, section demo, template rule, field 0 (x): type BOOLEAN is unknown",
         "src/section:347 in function type_get"},
        {"subsection template missing",
         "<section><demo><comment>C</comment><desc>D</desc><global/><subsection><rules>"
         "<comment>R</comment><desc>D</desc></rules></subsection></demo></section>",
         "section-definition file, section demo: subsection rules: element template is missing",
         "src/section:1074 in function Section"},
    };
    // Each case runs construction in a death-test child, so a fatal definition never ends the test
    // binary itself.
    for (const DefinitionFault& fault : faults) {
        SCOPED_TRACE(fault.what);
        // Removing the log first means that lines from an earlier case cannot satisfy this case's
        // checks.
        unlink(log_path.c_str());
        configtest::use_definition(fault.xml);
        // The empty pattern accepts any stderr output; the real evidence is the log file the child
        // wrote.
        EXPECT_EXIT(ProbeSection("demo"), ::testing::ExitedWithCode(1), "");
        EXPECT_TRUE(log_has(log_path, "error: " + fault.message)) << logtest::read_file(log_path);
        bool asserted = false;
        for (const std::string& line : logtest::file_lines(log_path))
            asserted |= std::regex_search(line, std::regex("advice: ASSERTION: " + fault.assertion + "$"));
        EXPECT_TRUE(asserted) << logtest::read_file(log_path);
    }
}

TEST_F(SectionTest, LocksFollowTheMode) {
    // Built without a mode, the section uses a read-write lock: readers share it and exclude
    // writers.
    ProbeSection rw("demo");
    ASSERT_EQ(rw.read_lock(), 0);
    ASSERT_EQ(rw.read_lock(), 0); // readers share
    EXPECT_EQ(rw.rwlock.try_write_lock(), EBUSY);
    rw.unlock();
    // Each read_lock needs its own unlock; only after both can the write lock be taken.
    rw.unlock();
    ASSERT_EQ(rw.write_lock(), 0);
    EXPECT_EQ(rw.rwlock.try_read_lock(), EBUSY);
    rw.unlock();

    // In SECTION_MUTEX mode there is one mutex, and read_lock takes that same mutex, so even
    // readers exclude each other.
    ProbeSection mutexed("other", SECTION_MUTEX);
    ASSERT_EQ(mutexed.mutex_lock(), 0);
    EXPECT_EQ(pthread_mutex_trylock(&mutexed.mutex), EBUSY);
    mutexed.unlock();
    ASSERT_EQ(mutexed.read_lock(), 0); // the same mutex
    EXPECT_EQ(pthread_mutex_trylock(&mutexed.mutex), EBUSY);
    mutexed.unlock();
    int number = 42;
    // atomic_read returns the value it reads (42 here), and the caller holds no lock before the
    // call.
    EXPECT_EQ(mutexed.atomic_read(&number), 42);
    EXPECT_EQ(mutexed.name_get(), "other");
    EXPECT_EQ(mutexed.comment_get(), "Other");
}

// Mutex and condition-variable calls are assertions on a read-write section. Each must end the
// child with code 1 and log the function's assertion line.
TEST_F(SectionTest, MutexOperationsOnAReadWriteSectionAreFatal) {
    const struct {
        void (*act)(ProbeSection&);
        const char* assertion;
    } cases[] = {
        {[](ProbeSection& s) { s.mutex_lock(); }, "src/section:1117 in function mutex_lock"},
        {[](ProbeSection& s) {
             pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
             s.cond_wait(&cond);
         },
         "src/section:1163 in function cond_wait"},
        {[](ProbeSection& s) {
             pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
             timespec deadline = {0, 0};
             s.cond_timedwait(&cond, &deadline);
         },
         "src/section:1169 in function cond_timedwait"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.assertion);
        unlink(log_path.c_str());
        // The section is built inside the child, so no half-locked section outlives the death test
        // in the parent.
        EXPECT_EXIT(
            {
                ProbeSection rw("demo");
                c.act(rw);
            },
            ::testing::ExitedWithCode(1), "");
        EXPECT_TRUE(log_has(log_path, std::string("advice: ASSERTION: ") + c.assertion));
    }
}

// The registry keeps one section per name: the one built last. Iteration goes in name order, so
// demo comes before other.
TEST_F(SectionTest, TheRegistryHoldsTheLatestSectionOfANameInByteOrder) {
    ProbeSection first("demo");
    {
        ProbeSection second("demo");
        // The second section of the same name takes the entry that first held.
        EXPECT_EQ(Section::map["demo"], &second);
        ProbeSection other("other");
        std::vector<std::string> order;
        for (const auto& entry : Section::map)
            order.push_back(entry.first);
        EXPECT_EQ(order, (std::vector<std::string>{"demo", "other"}));
    }
    // A destroyed section is no longer reached through the registry.
    EXPECT_EQ(Section::map.count("demo"), 0u);
    // Destroying second removed the demo entry, and the entry does not go back to first, even
    // though first is still alive.
    EXPECT_EQ(Section::map.count("other"), 0u);
}

TEST_F(SectionTest, EntriesAndIds) {
    ProbeSection demo("demo");
    EXPECT_EQ(demo.subsection_get("rules"), &demo.subsections[0]);
    // Subsection lookup compares names exactly, so a different case finds nothing.
    EXPECT_EQ(demo.subsection_get("Rules"), nullptr);
    load(demo, GOOD_BODY, 1);
    std::vector<int> ids;
    for (const Subsection& sub : demo.subsections)
        for (const Item& item : sub.items)
            ids.push_back(item.id_get());
    ASSERT_EQ(ids.size(), 3u);
    // Ids rise in load order across subsections: both rules entries, then the extra entry.
    EXPECT_LT(ids[0], ids[1]);
    EXPECT_LT(ids[1], ids[2]);
    EXPECT_EQ(demo.item_get(ids[2]), &demo.subsections[1].items.front());
    EXPECT_EQ(demo.item_get(-5), nullptr);
    // found starts at 1, so the check shows that the call wrote 0 for an id nobody holds.
    int found = 1;
    demo.item_iterator_get(123456, found);
    EXPECT_EQ(found, 0);

    Item copy(demo.subsections[0].items.front());
    // Copying an item gives it a fresh id above every id handed out so far.
    EXPECT_GT(copy.id_get(), ids[2]); // a copy takes a new id
    load(demo, GOOD_BODY, 1);
    EXPECT_GT(demo.subsections[0].items.front().id_get(), copy.id_get());
    // A replacing load issues new, higher ids, and the ids of the entries it replaced no longer
    // resolve.
    EXPECT_EQ(demo.item_get(ids[0]), nullptr); // replaced entries are gone
}

TEST_F(SectionTest, LoadModesAppendOrReplaceAndGlobalsChangeInPlace) {
    ProbeSection demo("demo");
    // The pointer is taken before loading to show that a global keeps its storage and changes in
    // place, so a bound reference sees the new value.
    int* count = &demo.global_field(1, FIELD_INT).value;
    load(demo, GOOD_BODY, 0);
    EXPECT_EQ(*count, 9);
    // 2M is read as 2 × 2^20 = 2097152.
    EXPECT_EQ(demo.globals[2].uvalue, 2u << 20);
    EXPECT_EQ(demo.globals[4].value, 0); // red
    EXPECT_EQ(demo.updates, 1);
    EXPECT_EQ(demo.subsections[0].items.size(), 2u);

    load(demo, GOOD_BODY, 0);
    // Mode 0 appends: 2 rules + 2 rules = 4, and 1 extra + 1 extra = 2. Mode 1 then replaces them
    // with the 2 rules of the body.
    EXPECT_EQ(demo.subsections[0].items.size(), 4u); // appended
    EXPECT_EQ(demo.subsections[1].items.size(), 2u);
    load(demo, GOOD_BODY, 1);
    EXPECT_EQ(demo.subsections[0].items.size(), 2u); // replaced
    // entries_seen follows the entry count of the first subsection, and updates counts the three
    // successful loads.
    EXPECT_EQ(demo.entries_seen, 2u);
    EXPECT_EQ(demo.updates, 3);

    // An entry without the element of an INT field holds 0, not the
    // template's default 3; its BOOL keeps the default.
    load(demo, "<rules><comment>bare</comment></rules>", 1);
    const Item& bare = demo.subsections[0].items.front();
    EXPECT_EQ(bare.fields[2].value, 0);
    EXPECT_EQ(bare.fields[0].value, 1);
    // Field 11 is names, the twelfth element in the template order.
    EXPECT_EQ(bare.fields[11].list.size(), 0u); // STRING_LIST: empty text
    // The replacing load had no extra element, so the extra entries are gone.
    EXPECT_TRUE(demo.subsections[1].items.empty());
    // Globals without element: an INT reads the empty text, 0; a BOOL and a
    // FILE_SIZE keep what they had.
    EXPECT_EQ(*count, 0);
    // enabled was false from GOOD_BODY; a BOOL without an element keeps it.
    EXPECT_EQ(demo.globals[0].value, 0);
    EXPECT_EQ(demo.globals[2].uvalue, 2u << 20);
}

TEST_F(SectionTest, AMalformedValueLeavesTheWholeSectionAsItWas) {
    ProbeSection demo("demo");
    load(demo, GOOD_BODY, 1);
    std::vector<std::string> before = texts(demo);
    int updates = demo.updates;
    for (int mode : {0, 1}) {
        SCOPED_TRACE(mode);
        // Two changes are made together: a new entry with a level that is not an integer, and
        // count raised to 12. "<count>9</count>" is 16 characters long.
        std::string flawed =
            std::string(GOOD_BODY) + "<rules><enabled>true</enabled><level>x</level></rules>";
        flawed.replace(flawed.find("<count>9</count>"), 16, "<count>12</count>"); // a changed global
        try {
            load(demo, flawed, mode);
            ADD_FAILURE() << "no error";
        } catch (const ConfigError& error) {
            EXPECT_EQ(error.message, "flawed XML file, section demo, element rules: level must be "
                                     "an integer, but it is given value x (line 1)");
        }
        EXPECT_EQ(texts(demo), before);
        // Count is still 9, not 12: an error anywhere leaves even the globals read before it
        // unapplied.
        EXPECT_EQ(demo.globals[1].value, 9);
        EXPECT_EQ(demo.updates, updates);
        // A refused load must have released the lock. The write lock taken to prove this is given
        // back right away.
        EXPECT_EQ(demo.rwlock.try_write_lock(), 0); // the lock is free
        demo.unlock();
    }
    EXPECT_TRUE(log_has(log_path, "error: flawed XML file, section demo, element rules: level "
                                  "must be an integer, but it is given value x (line 1)"));
}

TEST_F(SectionTest, AnElementTheSectionDoesNotDefineLeavesItAsItWas) {
    // What a misspelling leaves behind may act quite otherwise (an empty
    // address list matches everything): refused, in both modes.
    const struct {
        const char* what;
        const char* added;  // to GOOD_BODY
        const char* fault;  // the end of the message, before the place
    } cases[] = {
        {"global", "<cuont>3</cuont>", "section demo: unknown element cuont; the elements of the "
                                       "section are enabled, count, size, ports, colour, limit, "
                                       "title, rules, extra"},
        {"entry field", "<extra><levle>2</levle></extra>",
         "section demo, element extra: unknown element levle; the elements of extra are enabled, "
         "comment, level, addresses, window, pattern, colours, span, big, ratio, notes, names, uses"},
        {"global twice", "<title>U</title>",
         "section demo: title is written twice, the first time at line 1"},
        {"entry field twice", "<rules><level>1</level><level>2</level></rules>",
         "section demo, element rules: level is written twice, the first time at line 1"},
        {"element in a field", "<rules><comment><b>x</b></comment></rules>",
         "section demo, element rules: comment holds an element b; a field holds text only"},
    };
    ProbeSection demo("demo");
    load(demo, GOOD_BODY, 1);
    std::vector<std::string> before = texts(demo);
    int updates = demo.updates;
    for (const auto& c : cases)
        for (int mode : {0, 1}) {
            SCOPED_TRACE(std::string(c.what) + " " + std::to_string(mode));
            try {
                load(demo, std::string(GOOD_BODY) + c.added, mode);
                ADD_FAILURE() << "no error";
            } catch (const ConfigError& error) {
                EXPECT_EQ(error.message, std::string("flawed XML file, ") + c.fault + " (line 1)");
            }
            EXPECT_EQ(texts(demo), before);
            EXPECT_EQ(demo.updates, updates);
            EXPECT_EQ(demo.rwlock.try_write_lock(), 0); // the lock is free
            demo.unlock();
        }
}

// The two steps of a load, for callers that put several sections in force
// together: nothing changes before the commit, and a revert after it gives
// back exactly what was in force, in either mode.
TEST_F(SectionTest, APreparedLoadChangesNothingUntilCommittedAndARevertUndoesIt) {
    ProbeSection demo("demo");
    load(demo, GOOD_BODY, 1);
    const std::vector<std::string> before = texts(demo);
    // The staged document changes count to 12 and adds one rules entry beside the body's two rules
    // entries and one extra entry.
    std::string other = GOOD_BODY;
    other.replace(other.find("<count>9</count>"), 16, "<count>12</count>");
    other += "<rules><enabled>true</enabled><level>5</level></rules>";
    std::unique_ptr<tinyxml2::XMLDocument> next(
        configtest::parse_document("<kestrivan><demo>" + other + "</demo></kestrivan>"));
    struct Case {
        int mode;
        size_t rules; // entries of the first subsection once committed
    };
    // Mode 0 appends the staged two plus one rules entries to the two in force, giving 5; mode 1
    // replaces them, giving 3.
    for (const Case& c : {Case{0, 5}, Case{1, 3}}) {
        SCOPED_TRACE(c.mode);
        int updates = demo.updates;
        // Preparation only reads the document and the section; the check that follows shows
        // nothing in force has changed yet.
        SectionLoad staged = demo.prepare_load(next.get(), c.mode);
        EXPECT_EQ(texts(demo), before);
        EXPECT_EQ(demo.updates, updates);

        demo.commit_load(staged);
        EXPECT_EQ(demo.globals[1].value, 12);
        EXPECT_EQ(demo.subsections[0].items.size(), c.rules);
        EXPECT_EQ(demo.entries_seen, c.rules);

        demo.revert_load(staged);
        EXPECT_EQ(texts(demo), before);
        EXPECT_EQ(demo.globals[1].value, 9);
        EXPECT_EQ(demo.entries_seen, 2u);
        // Commit and revert each count as one update.
        EXPECT_EQ(demo.updates, updates + 2);
        // The staged load has already been reverted, so a second revert leaves the restored state
        // untouched.
        demo.revert_load(staged); // a second revert has nothing to undo
        EXPECT_EQ(texts(demo), before);
        // Neither commit nor revert leaves the lock held.
        EXPECT_EQ(demo.rwlock.try_write_lock(), 0);
        demo.unlock();
    }
    // A malformed value is found by the preparation, before anything changes.
    std::unique_ptr<tinyxml2::XMLDocument> flawed(configtest::parse_document(
        "<kestrivan><demo><count>x</count></demo></kestrivan>"));
    // The bad count is refused by preparation, before anything can be committed.
    EXPECT_THROW(demo.prepare_load(flawed.get(), 1), ConfigError);
    EXPECT_EQ(texts(demo), before);
}

TEST_F(SectionTest, ASectionWithoutElementIsLeftAlone) {
    ProbeSection demo("demo");
    load(demo, GOOD_BODY, 1);
    std::unique_ptr<tinyxml2::XMLDocument> other(configtest::parse_document("<kestrivan><other/></kestrivan>"));
    // A document without the section's element is an error, not an empty load. Entries and the
    // update count stay as they were.
    EXPECT_THROW(demo.load(other.get(), 1), ConfigError);
    EXPECT_EQ(demo.subsections[0].items.size(), 2u);
    EXPECT_EQ(demo.updates, 1);
}

TEST_F(SectionTest, ARulePatternThatDoesNotCompileIsRefusedAndThePreviousRulesStay) {
    // The 5 is passed to the constructor as is. The test depends on a failed rule compile being
    // followed by a rebuild from the old rules.
    ProbeSection demo("demo", SECTION_RWLOCK, 5);
    load(demo, GOOD_BODY, 1);
    std::vector<std::string> before = texts(demo);
    const std::string broken = std::string(GOOD_BODY) +
                               "<rules><enabled>true</enabled><pattern>(unclosed</pattern></rules>";
    for (int mode : {0, 1}) {
        SCOPED_TRACE(mode);
        int updates = demo.updates;
        try {
            load(demo, broken, mode);
            ADD_FAILURE() << "no error";
        } catch (const ConfigError& error) {
            // rfind at position 0 checks only the start of the message, so the text after the
            // given value is not pinned.
            EXPECT_EQ(error.message.rfind("section demo, element rules: pattern must be a regular "
                                          "expression, but it is given value (unclosed (",
                                          0),
                      0u)
                << error.message;
        }
        EXPECT_EQ(texts(demo), before);
        // Both modes refuse the broken pattern, yet each attempt adds two updates, and the two old
        // entries remain in force.
        EXPECT_EQ(demo.updates, updates + 2); // refused, then rebuilt from the old rules
        EXPECT_EQ(demo.entries_seen, 2u);
    }
    bool logged = false;
    // The log line is searched anywhere in each line, since its end is not fixed.
    for (const std::string& line : logtest::file_lines(log_path))
        logged |= line.find("error: section demo, element rules: pattern must be a regular "
                            "expression, but it is given value (unclosed") != std::string::npos;
    EXPECT_TRUE(logged);
}

TEST_F(SectionTest, SaveRewritesTheElementInPlaceOrAppendsIt) {
    ProbeSection demo("demo");
    ProbeSection other("other");
    load(demo, GOOD_BODY, 1);

    std::unique_ptr<tinyxml2::XMLDocument> target(configtest::parse_document(
        "<kestrivan><zzz keep=\"1\"/><other><number>4</number><junk/></other></kestrivan>"));
    demo.save(target.get());
    other.save(target.get());
    std::vector<std::string> order;
    for (auto* e = target->RootElement()->FirstChildElement(); e; e = e->NextSiblingElement())
        order.push_back(e->Name());
    // The existing other element is rewritten where it stands, and demo, which had no element, is
    // appended at the end.
    EXPECT_EQ(order, (std::vector<std::string>{"zzz", "other", "demo"}));
    EXPECT_EQ(target->RootElement()->FirstChildElement("other")->FirstChildElement("junk"), nullptr);

    tinyxml2::XMLPrinter once;
    target->Print(&once);
    demo.save(target.get());
    other.save(target.get());
    tinyxml2::XMLPrinter twice;
    target->Print(&twice);
    // Saving a second time must give a byte-identical document.
    EXPECT_STREQ(once.CStr(), twice.CStr());

    // What was saved loads back to the same texts.
    std::vector<std::string> saved = texts(demo);
    ProbeSection copy("demo");
    copy.load(target.get(), 1);
    EXPECT_EQ(texts(copy), saved);
    // The optional limit comes back with its value 4 and marked active.
    EXPECT_EQ(copy.globals[5].uvalue, 4u);
    EXPECT_TRUE(copy.globals[5].active);
}

TEST_F(SectionTest, BindingChecksNameTheFieldThatDoesNotFit) {
    ProbeSection demo("demo");
    // global_field returns the field at that index when its declared type matches. subsection_at
    // checks the leading fields of a subsection against the listed types.
    EXPECT_EQ(&demo.global_field(1, FIELD_INT), &demo.globals[1]);
    EXPECT_EQ(&demo.subsection_at(0, {FIELD_BOOL, FIELD_STRING, FIELD_INT}), &demo.subsections[0]);

    const struct {
        void (*act)(ProbeSection&);
        const char* message;
    } cases[] = {
        {[](ProbeSection& s) { s.global_field(1, FIELD_BOOL); },
         "section-definition file, section demo, global: field 1 (count) must be of type BOOL, but "
         "it is declared INT"},
        {[](ProbeSection& s) { s.global_field(9, FIELD_INT); },
         "section-definition file, section demo, global: field 9 of type INT is missing (7 fields "
         "declared)"},
        {[](ProbeSection& s) { s.subsection_at(1, {FIELD_BOOL, FIELD_INT}); },
         "section-definition file, section demo, subsection extra: field 1 (comment) must be of "
         "type INT, but it is declared STRING"},
        {[](ProbeSection& s) { s.subsection_at(2, {}); },
         "section-definition file, section demo: subsection 2 is missing (2 declared)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        unlink(log_path.c_str());
        EXPECT_EXIT(
            {
                ProbeSection s("demo");
                c.act(s);
            },
            ::testing::ExitedWithCode(1), "");
        EXPECT_TRUE(log_has(log_path, std::string("error: ") + c.message)) << logtest::read_file(log_path);
    }
}

TEST_F(SectionTest, DisplayEnabledShowsTheSwitchOfSectionsThatHaveOne) {
    ProbeSection demo("demo");
    ProbeSection other("other");
    Filebuf page;
    // demo has an enabled switch, so it writes a form and returns 1. Nothing has been loaded yet,
    // so the switch shows its definition value, on.
    EXPECT_EQ(demo.display_enabled(&page), 1);
    std::string html(page.data, page.size);
    EXPECT_NE(html.find("Demo section"), std::string::npos);
    EXPECT_NE(html.find("value=\"on\" checked"), std::string::npos);
    EXPECT_EQ(html.find("value=\"off\" checked"), std::string::npos);
    // other has no switch, so it returns 0. What it adds to the reused page is not checked.
    EXPECT_EQ(other.display_enabled(&page), 0);
}

TEST_F(SectionTest, ReadersSeeEitherTheOldOrTheNewValuesNeverAMixture) {
    ProbeSection demo("demo");
    std::unique_ptr<tinyxml2::XMLDocument> first(configtest::parse_document(
        "<kestrivan><demo><count>1</count><title>one</title><rules><level>1</level></rules>"
        "</demo></kestrivan>"));
    std::unique_ptr<tinyxml2::XMLDocument> second(configtest::parse_document(
        "<kestrivan><demo><count>2</count><title>two</title><rules><level>2</level></rules>"
        "<rules><level>2</level></rules></demo></kestrivan>"));
    demo.load(first.get(), 1);
    // These pointers stay valid across reloads because globals change in place.
    const int* count = &demo.globals[1].value;
    const std::string* title = &demo.globals[6].text;

    std::atomic<bool> done{false};
    // The loader alternates 300 replacing loads, starting with second (i = 0), while this thread
    // reads.
    std::thread loader([&] {
        for (int i = 0; i < 300; ++i)
            demo.load(i % 2 ? first.get() : second.get(), 1);
        done = true;
    });
    int mixtures = 0;
    // The loop stops at 100000 reads or when the loader finishes, whichever comes first.
    for (int reads = 0; reads < 100000 && !done; ++reads) {
        demo.read_lock();
        size_t entries = demo.subsections[0].items.size();
        // Under the read lock, count, title and the entry count must all come from one load: 1,
        // one, 1 or 2, two, 2.
        bool one = *count == 1 && *title == "one" && entries == 1;
        bool two = *count == 2 && *title == "two" && entries == 2;
        mixtures += !(one || two);
        demo.unlock();
        // Outside the lock, atomic_read must still give a whole value from one of the two loads.
        int copied = demo.atomic_read(&demo.globals[1].value);
        EXPECT_TRUE(copied == 1 || copied == 2) << copied;
    }
    loader.join();
    EXPECT_EQ(mixtures, 0);
}
