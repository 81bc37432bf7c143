// The configuration document: loading files (all or nothing per section,
// bad input reported), the start-up rule, saving, and the shipped files.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "config/configfile.h"
#include "config/section.h"
#include "config/xml_document.h"
#include "core/daemon.h"
#include "support/config_test_support.h"

using configtest::log_has;
using configtest::all_texts;
using configtest::ProbeSection;
using configtest::write_file;

namespace {

// Fixture for every configuration test: LogDirTest supplies the scratch directory `dir` and the
// log file `log_path`, and this class adds the demo section definition and a configuration file
// path inside that directory.
class ConfigFileTest : public logtest::LogDirTest {
protected:
    // The base SetUp runs first because `dir` comes from it. The demo definition is installed
    // before any ProbeSection is built, so the sections a test builds read its fields.
    void SetUp() override {
        LogDirTest::SetUp();
        configtest::use_definition(configtest::demo_definition());
        path = dir + "/k.xml";
        delete document; // every test starts without a configuration document
        document = nullptr;
        // The stamp starts at zero so a test can see whether a load set it, and `slave` is cleared
        // so a load stamps the time itself (see the slave case in the first test).
        documentsynctime = 0;
        slave = 0;
    }

    // Writes the configuration file `path` holding `sections`.
    void write_config(const std::string& sections) {
        write_file(path, "<?xml version=\"1.0\"?>\n<kestrivan>" + sections + "</kestrivan>\n");
    }

    // Rewritten in place by each write_config call, so a test that loads it twice sees only the
    // latest contents.
    std::string path;
};

// A full demo section: count 9 is read back as demo.globals[1], and the two <rules> entries are
// what subsections[0].items.size() counts as 2. It also holds a multi-line note, a list-valued
// field, an attribute on <limit> and one <extra> entry.
const char* const DEMO =
    "<demo><enabled>true</enabled><count>9</count><size>2M</size><ports>80</ports>"
    "<colour>blue</colour><limit active=\"false\">4</limit><title>T</title>"
    "<rules><enabled>true</enabled><level>1</level><notes>two\nlines</notes></rules>"
    "<rules><enabled>false</enabled><level>2</level><window>2,3</window></rules>"
    "<extra><level>7</level><span>red,green</span></extra></demo>";
// Its number 5 is read back as other.globals[0]; several tests write 6 or 8 instead to see whether
// a load changed it.
const char* const OTHER = "<other><number>5</number></other>";
// A root element whose name is longer than a message shows.
const std::string LONG_ROOT = "<" + std::string(100, 'r') + "/>";

} // namespace

// One replace load applies both sections, reports no error, keeps the parsed document under the
// `kestrivan` root, writes nothing to the log and stamps `documentsynctime`.
TEST_F(ConfigFileTest, AFileLoadsEverySectionAndStampsTheTime) {
    ProbeSection demo("demo");
    ProbeSection other("other");
    write_config(std::string(DEMO) + OTHER);
    StringList errors;
    // Taken before the load, so a stamp set during the load is at least this value.
    time_t before = time(nullptr);
    EXPECT_EQ(config_load(CONFIG_LOAD_REPLACE, path, &errors), 1);
    EXPECT_TRUE(errors.empty());
    EXPECT_EQ(demo.globals[1].value, 9);
    EXPECT_EQ(demo.subsections[0].items.size(), 2u);
    EXPECT_EQ(other.globals[0].value, 5);
    EXPECT_GE(documentsynctime, before);
    ASSERT_NE(document, nullptr);
    EXPECT_STREQ(document->RootElement()->Name(), "kestrivan");
    // A load without faults must leave the log file empty; the file's contents are printed if it
    // is not.
    EXPECT_TRUE(logtest::file_lines(log_path).empty()) << logtest::read_file(log_path);

    slave = 1; // a slave takes its stamp from the master only
    // A value no clock gives, so any stamp the load wrote would show.
    documentsynctime = 7;
    EXPECT_EQ(config_load(CONFIG_LOAD_REPLACE, path), 1);
    EXPECT_EQ(documentsynctime, 7);
}

// APPEND adds the file's entries to those already held, so two appends of the two rules entries
// give 4. REPLACE drops them and leaves the file's 2, and STARTUP also replaces rather than adds,
// leaving 2.
TEST_F(ConfigFileTest, LoadModesAppendOrReplaceEntries) {
    ProbeSection demo("demo");
    write_config(DEMO);
    EXPECT_EQ(config_load(CONFIG_LOAD_APPEND, path), 1);
    EXPECT_EQ(config_load(CONFIG_LOAD_APPEND, path), 1);
    EXPECT_EQ(demo.subsections[0].items.size(), 4u);
    EXPECT_EQ(config_load(CONFIG_LOAD_REPLACE, path), 1);
    EXPECT_EQ(demo.subsections[0].items.size(), 2u);
    EXPECT_EQ(config_load(CONFIG_LOAD_STARTUP, path), 1);
    EXPECT_EQ(demo.subsections[0].items.size(), 2u);
}

// Each unreadable file is refused with one error that names the file, is logged with "error: ",
// and leaves the sections, the document and the stamp as the good load left them.
TEST_F(ConfigFileTest, BadFilesApplyNothingAndSayWhy) {
    ProbeSection demo("demo");
    ProbeSection other("other");
    write_config(std::string(DEMO) + OTHER);
    // A good load first, so there is a document and there are values that a failed load could
    // disturb.
    ASSERT_EQ(config_load(CONFIG_LOAD_REPLACE, path), 1);
    std::vector<std::string> before = all_texts();
    // Compared by address afterwards: a failed load must keep this exact document object, not a
    // copy or a new parse.
    tinyxml2::XMLDocument* loaded = document;
    documentsynctime = 0;

    // `reason` is a prefix of the message, except when it ends in a line feed; then it is the
    // whole message, as the comment in the loop says.
    const struct {
        const char* what;
        const char* content; // NULL: no file at all
        const char* reason;
    } cases[] = {
        {"truncated", "<kestrivan><demo><count>3</count>", "cannot be loaded: "},
        {"not XML", "count = 3\n", "cannot be loaded: "},
        {"wrongly nested", "<kestrivan><demo><count>3</demo></count></kestrivan>", "cannot be loaded: "},
        {"empty", "", "cannot be loaded: "},
        {"another root", "<config><demo><count>3</count></demo></config>",
         "cannot be loaded: line 1: its root element is config, not kestrivan"},
        {"a long root name", LONG_ROOT.c_str(),
         "cannot be loaded: line 1: its root element is "
         "rrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrr..., not kestrivan\n"},
        {"missing", nullptr, "cannot be loaded: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A second file, so the good configuration at `path` is never overwritten by a bad case.
        std::string bad = dir + "/bad.xml";
        // A reason ending in a line feed is the whole message.
        std::string reason = c.reason;
        // Only the long-root case ends in '\n'; it is checked in full to show that the root name
        // is cut short and followed by "...".
        bool whole = !reason.empty() && reason.back() == '\n';
        if (whole)
            reason.pop_back();
        // Removes the previous case's file, so the "missing" case, whose content is null, really
        // has no file.
        unlink(bad.c_str());
        if (c.content != nullptr)
            write_file(bad, c.content);
        StringList errors;
        EXPECT_EQ(config_load(CONFIG_LOAD_REPLACE, bad, &errors), 0);
        ASSERT_EQ(errors.size(), 1u);
        std::string expected = "configuration file " + bad + " " + reason;
        if (whole)
            EXPECT_EQ(errors.front(), expected);
        else
            EXPECT_EQ(errors.front().rfind(expected, 0), 0u) << errors.front();
        EXPECT_TRUE(log_has(log_path, "error: " + errors.front()));
        EXPECT_EQ(document, loaded);
        EXPECT_EQ(all_texts(), before);
        EXPECT_EQ(documentsynctime, 0);
    }
}

// A document holding one fault of any kind, anywhere, is refused as a whole: one error, a second
// log line saying every section keeps its values, no section named as loaded, and no section
// updated.
TEST_F(ConfigFileTest, OneFaultAnywhereLoadsNothing) {
    // Every section's values before, and a second section that the faulty
    // document changes too: a load in part would show there.
    const std::string other_changed = "<other><number>6</number></other>";
    struct Case {
        const char* what;
        std::string sections; // besides other_changed, which comes first
        std::string message;  // the fault, as logged and listed; "@" stands for the file
    };
    const Case cases[] = {
        {"malformed value", "\n<demo><count>10</count><rules><level>3</level><window>0,4</window></rules></demo>",
         "flawed XML file, section demo, element rules: window must be a couple of integers "
         "between 1 and 10 inclusive, but it is given value 0,4 (in file @, line 3)"},
        {"misspelt global", "<demo>\n<cuont>10</cuont></demo>",
         "flawed XML file, section demo: unknown element cuont; the elements of the section are "
         "enabled, count, size, ports, colour, limit, title, rules, extra (in file @, line 3)"},
        {"misspelt entry field", "<demo><rules>\n<adresses>10.0.0.1</adresses></rules></demo>",
         "flawed XML file, section demo, element rules: unknown element adresses; the elements of "
         "rules are enabled, comment, level, addresses, window, pattern, colours, span, big, "
         "ratio, notes, names, uses (in file @, line 3)"},
        {"field written twice", "<demo><count>1</count>\n<count>2</count></demo>",
         "flawed XML file, section demo: count is written twice, the first time at line 2 "
         "(in file @, line 3)"},
        {"field holding an element", "<demo><rules><level>\n<x/></level></rules></demo>",
         "flawed XML file, section demo, element rules: level holds an element x; a field holds "
         "text only (in file @, line 3)"},
        {"no such choice", "<demo>\n<colour>purple</colour></demo>",
         "flawed XML file, section demo: colour must be a string among these values : "
         "red,green,blue, but it is given value purple (in file @, line 3)"},
        {"no such choices", "<demo><rules>\n<colours>red,pink</colours></rules></demo>",
         "flawed XML file, section demo, element rules: colours must be a list of strings among "
         "these values : red,green,blue, but it is given value red,pink (in file @, line 3)"},
        {"unknown section", "\n<bogus><x>1</x></bogus>",
         "configuration file @, line 3: unknown section bogus; no section of that name is "
         "defined here (the section of a plug-in needs the plug-in loaded)"},
        {"section written twice", "<demo><count>1</count></demo>\n<demo><count>2</count></demo>",
         "configuration file @: section demo is written 2 times (lines 2, 3); a section is "
         "written once"},
    };
    // The ProbeSections are built inside the loop, so each case starts from freshly built sections
    // and a fresh good load.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ProbeSection demo("demo");
        ProbeSection other("other");
        write_config(std::string(DEMO) + OTHER);
        ASSERT_EQ(config_load(CONFIG_LOAD_REPLACE, path), 1);
        std::vector<std::string> before = all_texts();
        tinyxml2::XMLDocument* loaded_document = document;
        // The update counts of both sections before the faulty load; they must not grow, since no
        // section may be told to update.
        int updates = demo.updates + other.updates;
        // A byte offset into the log, so the checks below read only the lines this faulty load
        // wrote.
        size_t logged_before = logtest::read_file(log_path).size();

        write_config(other_changed + c.sections);
        StringList errors, loaded;
        EXPECT_EQ(config_load(CONFIG_LOAD_REPLACE, path, &errors, &loaded), 0);
        std::string message = c.message;
        // Puts the real file path where the message template has '@'.
        message.replace(message.find('@'), 1, path);
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors.front(), message);
        std::string logged = logtest::read_file(log_path).substr(logged_before);
        EXPECT_NE(logged.find("error: " + message + "\n"), std::string::npos) << logged;
        // Besides the fault itself, the load logs a second line saying that the whole file was
        // refused.
        EXPECT_NE(logged.find("error: configuration file " + path +
                              " is not loaded: every section keeps its values\n"),
                  std::string::npos)
            << logged;
        // `loaded` names the sections a load applied; a refused load applies none.
        EXPECT_TRUE(loaded.empty());
        EXPECT_EQ(all_texts(), before);
        EXPECT_EQ(other.globals[0].value, 5);
        EXPECT_EQ(demo.updates + other.updates, updates);
        EXPECT_EQ(document, loaded_document);
    }
}

// Faults of one kind are gathered, so 25 unknown sections and 12 copies of one section give 12
// messages rather than 37.
TEST_F(ConfigFileTest, ManyFaultsOfOneKindAreToldInFewLines) {
    // A document of many unknown or repeated sections: the log, the load
    // page and standard error get a dozen lines, not one per element.
    ProbeSection demo("demo");
    std::string sections;
    for (int i = 0; i < 25; ++i)
        sections += "<bogus" + std::to_string(i) + "/>\n";
    for (int i = 0; i < 12; ++i)
        sections += "<demo/>\n";
    write_config(sections);
    StringList errors;
    EXPECT_EQ(config_load(CONFIG_LOAD_REPLACE, path, &errors), 0);
    std::vector<std::string> told(errors.begin(), errors.end());
    // 12 messages: the first ten unknown sections one by one, one line counting the remaining 25 −
    // 10 = 15, and one line for the repeated demo that lists its first ten lines and then "...".
    ASSERT_EQ(told.size(), 12u);
    EXPECT_EQ(told[9], "configuration file " + path + ", line 11: unknown section bogus9; no "
                       "section of that name is defined here (the section of a plug-in needs "
                       "the plug-in loaded)");
    EXPECT_EQ(told[10], "configuration file " + path + ": 15 more unknown sections");
    EXPECT_EQ(told[11], "configuration file " + path + ": section demo is written 12 times "
                        "(lines 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, ...); a section is "
                        "written once");
}

TEST_F(ConfigFileTest, EntriesBeyondTheBoundOfFieldValuesLoadNothing) {
    // An entry holds all 13 fields of its subsection however little of it
    // is written: "<rules/>" takes 8 bytes of the document and some
    // kilobytes of memory. The globals of demo (7) and other (1) count too.
    // (So many entries are written in more than 8 MiB, which a load refuses
    // too; both bounds are met before any entry is read, this one first.)
    ProbeSection demo("demo");
    ProbeSection other("other");
    // A first load sets other's number to 5, so the refused load below, which writes 6, can be
    // seen to change nothing.
    write_config(OTHER);
    ASSERT_EQ(config_load(CONFIG_LOAD_REPLACE, path), 1);
    // Each rules entry costs 13 field values and the globals cost 8. With the 500000 that the
    // messages name, this gives (500000 − 8) / 13 = 38460 entries, which use 499988 values.
    const uint64_t fitting = (CONFIG_FIELDS_MAX - 8) / 13;
    // One entry per line, so entry k (counted from 1) of the demo section sits on line k + 1 of a
    // file written by write_config.
    auto entries = [](uint64_t count) {
        std::string text = "<demo>";
        for (uint64_t i = 0; i < count; ++i)
            text += "<rules/>\n";
        return text + "</demo>";
    };
    // Parsed from memory rather than from a file, so it can be weighed without being loaded.
    std::string text = "<kestrivan>" + entries(fitting) + OTHER + "</kestrivan>";
    std::string reason;
    std::unique_ptr<tinyxml2::XMLDocument> parsed(
        config_document_parse(text.data(), text.size(), &reason));
    ASSERT_NE(parsed, nullptr) << reason;
    // As many as the bound takes: refused for the size they are written in.
    StringList weighed;
    // Weighing the entries that exactly fit the field bound still gives one message, because
    // written with every field each entry makes the document larger than 8 MiB.
    EXPECT_EQ(config_document_weigh(parsed.get(), CONFIG_LOAD_REPLACE, "test", &weighed), 1);
    ASSERT_EQ(weighed.size(), 1u);
    EXPECT_NE(weighed.front().find("configuration test cannot be loaded: as it would be saved "
                                   "(every entry written with all the fields of its "
                                   "subsection), the document is at least "),
              std::string::npos)
        << weighed.front();

    // One more is refused, naming the line of the entry that passes the
    // bound, and nothing is read into copies.
    write_config(entries(fitting + 1) + "<other><number>6</number></other>");
    StringList errors;
    EXPECT_EQ(config_load(CONFIG_LOAD_REPLACE, path, &errors), 0);
    const std::string message =
        "configuration file " + path + ", line " + std::to_string(fitting + 2) +
        ": the entries would hold more than 500000 field values, the most a configuration may "
        "hold (every entry holds all the fields of its subsection, written or not)";
    EXPECT_EQ(std::vector<std::string>(errors.begin(), errors.end()),
              std::vector<std::string>{message});
    EXPECT_TRUE(log_has(log_path, "error: " + message));
    // No entry reached the section, although the bound was only passed at the last one.
    EXPECT_TRUE(demo.subsections[0].items.empty());
    EXPECT_EQ(other.globals[0].value, 5);

    // Added to what the sections hold, two entries are too many.
    demo.write_lock();
    demo.subsections[0].items.assign(fitting, Item(demo.subsections[0], nullptr));
    demo.unlock();
    // 8 + 13 × 38460 = 499988 values are now held, so the appended document is counted on top of
    // that sum.
    ASSERT_EQ(demo.fields_held() + other.fields_held(), 8 + 13 * fitting);
    write_config("<demo><rules/><extra/></demo>");
    errors.clear();
    EXPECT_EQ(config_load(CONFIG_LOAD_APPEND, path, &errors), 0);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors.front().find(", line 2: the entries would hold more than 500000 field "
                                  "values"),
              std::string::npos)
        << errors.front();
    EXPECT_NE(errors.front().find("; an added document counts with the entries already there)"),
              std::string::npos)
        << errors.front();
    // Neither subsection received an entry: the refused append left rules at its count and extra
    // empty.
    EXPECT_EQ(demo.subsections[0].items.size(), fitting);
    EXPECT_TRUE(demo.subsections[1].items.empty());
    // Replacing them is no addition.
    EXPECT_EQ(config_load(CONFIG_LOAD_REPLACE, path), 1);
    EXPECT_EQ(demo.subsections[0].items.size(), 1u);
}

TEST_F(ConfigFileTest, ARuleASectionRefusesPutsBackTheSectionsLoadedBeforeIt) {
    // Section "zz" comes last in the map and refuses a pattern that does not
    // compile: demo and other, put in force before it, get their values back.
    std::string definition = configtest::demo_definition();
    // The zz section is inserted before the last "</section>", so it ends up inside the
    // definition's section list, with a single pattern field in its rules template.
    definition.insert(definition.rfind("</section>"),
                      "<zz><comment>Z</comment><desc>Z</desc><global/><template><rule>" +
                          configtest::field("pattern", 0, "STRING", "") +
                          "</rule></template><subsection><rules><comment>R</comment><template>"
                          "rule</template><desc>R</desc></rules></subsection></zz>");
    configtest::use_definition(definition);
    ProbeSection demo("demo");
    ProbeSection other("other");
    ProbeSection zz("zz", SECTION_RWLOCK, 0);
    write_config(std::string(DEMO) + OTHER);
    ASSERT_EQ(config_load(CONFIG_LOAD_REPLACE, path), 1);
    std::vector<std::string> before = all_texts();
    // The file lists other and demo before zz, so both are put in force before zz rejects the
    // pattern "(open", whose parenthesis never closes.
    write_config("<other><number>6</number></other><demo><count>4</count></demo>"
                 "<zz><rules><pattern>(open</pattern></rules></zz>");
    StringList errors;
    EXPECT_EQ(config_load(CONFIG_LOAD_REPLACE, path, &errors), 0);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors.front().find("section zz, element rules: pattern must be a regular "
                                  "expression, but it is given value (open"),
              std::string::npos)
        << errors.front();
    // Demo's count goes back to 9 rather than 4, and other's number back to 5 rather than 6.
    EXPECT_EQ(all_texts(), before);
    EXPECT_EQ(demo.globals[1].value, 9);
    EXPECT_EQ(other.globals[0].value, 5);
}

TEST_F(ConfigFileTest, ALoadNamesTheSectionsItApplied) {
    ProbeSection demo("demo");
    ProbeSection other("other");
    write_config("<other><number>5</number></other><demo><count>3</count></demo>");
    StringList errors, loaded;
    EXPECT_EQ(config_load(CONFIG_LOAD_REPLACE, path, &errors, &loaded), 1);
    // The list reads demo then other although the file gives other first.
    EXPECT_EQ(loaded, StringList("demo,other", ','));
    EXPECT_TRUE(errors.empty());
}

// A replace load changes only the sections the file contains: demo, absent from the second file,
// keeps its count 9 and its two rules entries.
TEST_F(ConfigFileTest, ASectionMissingFromTheFileKeepsItsValues) {
    ProbeSection demo("demo");
    ProbeSection other("other");
    write_config(std::string(DEMO) + OTHER);
    ASSERT_EQ(config_load(CONFIG_LOAD_REPLACE, path), 1);
    write_config("<other><number>8</number></other>");
    EXPECT_EQ(config_load(CONFIG_LOAD_REPLACE, path), 1);
    EXPECT_EQ(demo.globals[1].value, 9);
    EXPECT_EQ(demo.subsections[0].items.size(), 2u);
    EXPECT_EQ(other.globals[0].value, 8);
}

// A start-up load that meets any fault ends the process with exit code 1, after logging the fault
// and an assertion line.
TEST_F(ConfigFileTest, AtStartUpEveryFaultStopsTheProgram) {
    const struct {
        const char* content;
        const char* logged;    // the line explaining the stop
        const char* assertion; // the assertion line
    } cases[] = {
        {"<kestrivan><demo><count>many</count></demo></kestrivan>",
         "error: flawed XML file, section demo: count must be an integer, but it is "
         "given value many (in file ",
         "advice: ASSERTION: src/section:402 in function error_log"},
        {"<kestrivan><demo><cuont>3</cuont></demo></kestrivan>",
         "error: flawed XML file, section demo: unknown element cuont; ",
         "advice: ASSERTION: src/section:402 in function error_log"},
        {"<kestrivan><bogus/></kestrivan>", ": unknown section bogus; ",
         "advice: ASSERTION: src/section:402 in function error_log"},
        {"<kestrivan><demo><count>1</count>", "error: configuration file ",
         "advice: ASSERTION: src/main:1184 in function config_load"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        // Removes the log, so each case checks only what its own run wrote.
        unlink(log_path.c_str());
        write_file(path, c.content);
        // The load runs in a child process; the demo section is built inside it so the child has
        // the section the file names. The empty pattern lets standard error hold anything.
        EXPECT_EXIT(
            {
                ProbeSection demo("demo");
                config_load(CONFIG_LOAD_STARTUP, path);
            },
            ::testing::ExitedWithCode(1), "");
        // The log is read by the parent after the child has exited, so the child's lines are in
        // the file.
        EXPECT_NE(logtest::read_file(log_path).find(c.logged), std::string::npos)
            << logtest::read_file(log_path);
        EXPECT_TRUE(log_has(log_path, c.assertion)) << logtest::read_file(log_path);
    }
}

// A path with a colon between two non-empty pieces is loaded as a URL; a colon only at its start
// or end leaves a file name.
TEST_F(ConfigFileTest, APathWithAColonBetweenTwoPiecesIsAUrl) {
    ProbeSection demo("demo");
    write_config(DEMO);
    ASSERT_EQ(config_load(CONFIG_LOAD_REPLACE, path), 1);
    tinyxml2::XMLDocument* loaded = document;

    StringList errors;
    // Nothing answers at this address, so the load fails with one "no response" message and keeps
    // the document it had.
    EXPECT_EQ(config_load(CONFIG_LOAD_REPLACE, "http://127.0.0.1:9/config.xml", &errors), 0);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors.front(), "configuration URL http://127.0.0.1:9/config.xml: no response");
    EXPECT_EQ(document, loaded);
    // A URL with a 300-character path also fails, and also keeps the loaded document.
    EXPECT_EQ(config_url_load("http://h/" + std::string(300, 'x'), CONFIG_LOAD_REPLACE), 0);
    EXPECT_EQ(document, loaded);

    // A colon only at the start or the end leaves a file name.
    write_file(dir + "/end.xml:", std::string("<kestrivan>") + DEMO + "</kestrivan>");
    EXPECT_EQ(config_load(CONFIG_LOAD_REPLACE, dir + "/end.xml:"), 1);
    // Enters the scratch directory so that the relative name ":start.xml" resolves there.
    ASSERT_EQ(chdir(dir.c_str()), 0);
    write_file(dir + "/:start.xml", std::string("<kestrivan>") + DEMO + "</kestrivan>");
    EXPECT_EQ(config_load(CONFIG_LOAD_REPLACE, ":start.xml"), 1);
}

// A save writes through a temporary file and keeps the target's permissions and the loaded file's
// section order, and loading and saving again gives the same values and the same bytes.
TEST_F(ConfigFileTest, SaveRoundTripsThroughATemporaryFile) {
    ProbeSection demo("demo");
    ProbeSection other("other");
    write_config(std::string(OTHER) + DEMO); // sections in another order than the map's
    ASSERT_EQ(config_load(CONFIG_LOAD_REPLACE, path), 1);
    std::vector<std::string> loaded = all_texts();

    std::string saved = dir + "/saved.xml";
    // An existing target with mode 0600, whose mode must survive being replaced.
    write_file(saved, "old contents");
    chmod(saved.c_str(), 0600);
    ASSERT_EQ(config_save(saved), 1);
    struct stat st;
    ASSERT_EQ(stat(saved.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u); // the file keeps its permissions
    std::string text = logtest::read_file(saved);
    EXPECT_LT(text.find("<other>"), text.find("<demo>")); // the file's order is kept
    for (const std::string& name : logtest::list_dir(dir))
        EXPECT_EQ(name.find(".tmp"), std::string::npos) << name; // no temporary file is left

    ASSERT_EQ(config_load(CONFIG_LOAD_REPLACE, saved), 1);
    EXPECT_EQ(all_texts(), loaded);
    std::string again = dir + "/again.xml";
    ASSERT_EQ(config_save(again), 1);
    // A second save of the reloaded values must match the first byte for byte, so saving yields
    // the same output each time.
    EXPECT_EQ(logtest::read_file(again), text);
}

// Without a loaded document, a save writes every section from its definition's defaults; a save to
// a directory that does not exist returns 0 and logs an error.
TEST_F(ConfigFileTest, SavingWithoutALoadedDocumentAndSavingFailures) {
    ProbeSection other("other");
    ProbeSection demo("demo");
    ASSERT_EQ(document, nullptr);
    std::string saved = dir + "/fresh.xml";
    ASSERT_EQ(config_save(saved), 1);
    std::unique_ptr<tinyxml2::XMLDocument> fresh(configtest::parse_document(logtest::read_file(saved)));
    std::vector<std::string> order;
    for (auto* e = fresh->RootElement()->FirstChildElement(); e; e = e->NextSiblingElement())
        order.push_back(e->Name());
    // Demo comes before other, although the sections were built in the opposite order.
    EXPECT_EQ(order, (std::vector<std::string>{"demo", "other"}));
    // The preselected choice is saved as the field's value and loads back.
    EXPECT_STREQ(fresh->RootElement()->FirstChildElement("demo")->FirstChildElement("colour")->GetText(),
                 "green");
    ASSERT_EQ(config_load(CONFIG_LOAD_REPLACE, saved), 1);
    // Colour's choices are red, green, blue, so loading green back gives choice index 1.
    EXPECT_EQ(demo.globals[4].value, 1);

    // A missing directory makes the write fail: the call returns 0 and the log names the file.
    EXPECT_EQ(config_save(dir + "/no/such/dir/k.xml"), 0);
    EXPECT_TRUE(log_has(log_path, "error: configuration file " + dir +
                                      "/no/such/dir/k.xml could not be written"));
}

TEST_F(ConfigFileTest, ALoadIsJudgedByTheSizeASaveWouldWrite) {
    // An entry written "<rules/>" is saved with all 13 fields of its
    // subsection: a document of short entries is written many times its
    // size. The bound a save holds to is the one a load is held to.
    ProbeSection demo("demo");
    const std::string saved = dir + "/saved.xml";
    // The title's padding changes the size one byte at a time, and each "<rules/>" adds one saved
    // entry.
    auto document_of = [](uint64_t entries, size_t padding) {
        std::string text = "<demo><title>" + std::string(padding, 'x') + "</title>";
        for (uint64_t i = 0; i < entries; ++i)
            text += "<rules/>";
        return text + "</demo>";
    };
    // Loads a document of `entries` short entries, saves it, and returns the saved file's size.
    auto saved_size = [&](uint64_t entries) {
        write_config(document_of(entries, 0));
        EXPECT_EQ(config_load(CONFIG_LOAD_REPLACE, path), 1);
        EXPECT_EQ(config_save(saved), 1);
        return static_cast<uint64_t>(logtest::read_file(saved).size());
    };
    // The saved size with no entries.
    const uint64_t empty = saved_size(0);
    // The bytes one entry adds when saved: the saved size with one entry minus the size with none.
    const uint64_t entry = saved_size(1) - empty;
    // With empty size E and entry size S, this is ⌊(8388608 − E) / S⌋, given the 8 MiB that the
    // messages name.
    const uint64_t entries = (XML_DOCUMENT_MAX - empty) / entry;
    // The remainder, spent on title padding, so the saved document comes to exactly
    // XML_DOCUMENT_MAX bytes.
    const size_t padding = static_cast<size_t>(XML_DOCUMENT_MAX - empty - entries * entry);
    ASSERT_LT(entries * 13, CONFIG_FIELDS_MAX); // the other bound is not the one met here

    // Written at the bound exactly: it loads, saves, and the saved file
    // loads again, at start-up too.
    write_config(document_of(entries, padding));
    // The written file is under a quarter of the bound; only its saved form reaches the bound.
    ASSERT_LT(logtest::read_file(path).size(), XML_DOCUMENT_MAX / 4);
    StringList errors;
    ASSERT_EQ(config_load(CONFIG_LOAD_REPLACE, path, &errors), 1) << errors.front();
    ASSERT_EQ(config_save(saved), 1);
    // The document at the bound saves to exactly the bound, and the next line loads that file at
    // start-up.
    EXPECT_EQ(logtest::read_file(saved).size(), XML_DOCUMENT_MAX);
    EXPECT_EQ(config_load(CONFIG_LOAD_STARTUP, saved), 1);
    EXPECT_EQ(demo.subsections[0].items.size(), entries);

    // One byte more, in the file as a load reads it or as it adds to the
    // entries there, and nothing changes: the sections, the document, the
    // stamp.
    const std::vector<std::string> before = all_texts();
    tinyxml2::XMLDocument* in_force = document;
    documentsynctime = 0;
    // `written` is the size the document would have when saved. One more byte of padding gives the
    // bound plus 1; one more entry gives the bound plus S; and appending one entry to the
    // `entries` held gives the bound plus S too, with the message adding a clause about the held
    // entries.
    const struct {
        const char* what;
        std::string text;
        int mode;
        uint64_t written;
        const char* after; // what the message says of the entries already there
    } cases[] = {
        {"one byte more", document_of(entries, padding + 1), CONFIG_LOAD_REPLACE,
         XML_DOCUMENT_MAX + 1, ""},
        {"an entry more", document_of(entries + 1, padding), CONFIG_LOAD_REPLACE,
         XML_DOCUMENT_MAX + entry, ""},
        {"one entry added", "<demo><title>" + std::string(padding, 'x') + "</title><rules/></demo>",
         CONFIG_LOAD_APPEND, XML_DOCUMENT_MAX + entry, ", after the entries already there"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_config(c.text);
        errors.clear();
        EXPECT_EQ(config_load(c.mode, path, &errors), 0);
        // The size is reported in bytes as the document would be saved, which is why the same
        // message serves the replace and the append cases.
        const std::string message =
            "configuration file " + path + " cannot be loaded: as it would be saved (every "
            "entry written with all the fields of its subsection" + c.after + "), the document "
            "is " + std::to_string(c.written) + " bytes, larger than 8 MiB (8388608 bytes), the "
            "most a configuration document may have";
        EXPECT_EQ(std::vector<std::string>(errors.begin(), errors.end()),
                  std::vector<std::string>{message});
        EXPECT_TRUE(log_has(log_path, "error: " + message));
        EXPECT_EQ(all_texts(), before);
        EXPECT_EQ(document, in_force);
        EXPECT_EQ(documentsynctime, 0);
    }

    // At start-up it stops the program, and says why on standard error.
    write_config(document_of(entries, padding + 1));
    EXPECT_EXIT(config_load(CONFIG_LOAD_STARTUP, path), ::testing::ExitedWithCode(1),
                "the document is 8388609 bytes, larger than 8 MiB");
    EXPECT_TRUE(log_has(log_path, "advice: ASSERTION: src/section:402 in function error_log"));
}

// A save whose output no load would accept is refused: it returns 0, gives the reason, logs it,
// and leaves the target file untouched.
TEST_F(ConfigFileTest, ASaveNoLoadWouldTakeIsNotWritten) {
    // Entries added in the interface can print a document over the bound:
    // saved, it would stop the next start-up and every slave would refuse
    // it. (Loads that add up are refused themselves.)
    ProbeSection demo("demo");
    // 5 << 20 is 5242880 bytes, so one such pattern fits under 8 MiB but two do not.
    write_config("<demo><rules><pattern>" + std::string(5 << 20, 'p') +
                 "</pattern></rules></demo>");
    ASSERT_EQ(config_load(CONFIG_LOAD_APPEND, path), 1);
    // The second append is refused, since the two patterns together would be saved at over 8 MiB.
    ASSERT_EQ(config_load(CONFIG_LOAD_APPEND, path), 0);
    demo.write_lock();
    // Copies the entry directly, past the load's check, so the held values now print a document
    // larger than the bound.
    demo.subsections[0].items.push_back(demo.subsections[0].items.front());
    demo.unlock();
    const std::string saved = dir + "/saved.xml";
    write_file(saved, "<?xml version=\"1.0\"?>\n<kestrivan/>\n");
    std::string why;
    EXPECT_EQ(config_save(saved, &why), 0);
    EXPECT_EQ(why, "it would not load again: the document is larger than 8 MiB (8388608 bytes), "
                   "the most a configuration document may have");
    EXPECT_TRUE(log_has(log_path, "error: configuration file " + saved + " is not written: " + why));
    // The file keeps its old contents, so the next start-up still reads a document it can load.
    EXPECT_EQ(logtest::read_file(saved), "<?xml version=\"1.0\"?>\n<kestrivan/>\n");

    write_config("<demo/>");
    ASSERT_EQ(config_load(CONFIG_LOAD_REPLACE, path), 1);
    // After a small replace load the save succeeds, and it clears the reason it was handed.
    EXPECT_EQ(config_save(saved, &why), 1);
    EXPECT_EQ(why, "");
}

// ---- The shipped files ---------------------------------------------------------

namespace {

// Expected field types by position, as the sections' classes read them.
struct Layout {
    // The section's name in Section::map.
    std::string section;
    // The lock mode the section is built with, SECTION_RWLOCK or SECTION_MUTEX.
    int lockmode;
    // The global fields' types as type_words prints them, space-separated; an empty string means
    // no globals.
    std::string globals;
    // Each subsection's name paired with its field types, in the section's order.
    std::vector<std::pair<std::string, std::string>> subsections;
};

// The usual head of a rule entry: enabled, comment, user groups, profiles.
std::string with_head(const std::string& rest) {
    // Prefixes the four fields that open most rule entries, so a layout lists only what follows
    // them.
    return "BOOL STRING STRING_LIST STRING_LIST " + rest;
}

// 27 layouts, matching the map size that the first ShippedFiles test asserts. Dnsbl and ftp have
// no subsections, and network and profiles have no globals.
std::vector<Layout> shipped_layouts() {
    return {
        {"access", SECTION_RWLOCK, "BOOL BOOL IP_RANGE_LIST",
         {{"allow", "BOOL STRING BOOL STRING_LIST STRING_LIST IP_RANGE_LIST BOOL STRING STRING "
                    "STRING_SELECT_MANY STRING_SELECT_MANY STRING STRING STRING_LIST"},
          {"deny", "BOOL STRING BOOL STRING_LIST STRING_LIST IP_RANGE_LIST BOOL STRING STRING "
                   "STRING_SELECT_MANY STRING_SELECT_MANY STRING STRING STRING_LIST"}}},
        {"url-filtering", SECTION_RWLOCK, "BOOL STRING_SELECT_ONE STRING",
         {{"allow", with_head("STRING STRING IP_RANGE_LIST STRING")},
          {"deny", with_head("STRING STRING IP_RANGE_LIST STRING")}}},
        {"prefetch", SECTION_MUTEX, "BOOL INT INT INT FILE_SIZE",
         {{"prefetch", "BOOL STRING STRING_LIST STRING STRING STRING FILE_SIZE INT"}}},
        {"cache", SECTION_MUTEX,
         "BOOL BOOL LONG_FILE_SIZE FILE_SIZE FILE_SIZE FILE_SIZE INT INT INT INT UINT UINT",
         {{"store", "BOOL STRING STRING_LIST STRING LONG_FILE_SIZE FILE_SIZE BOOL"},
          {"refresh", "BOOL STRING STRING_LIST BOOL UINT UINT UINT UINT"}}},
        {"general", SECTION_RWLOCK, "STRING STRING INT INT INT FILE_SIZE",
         {{"general", with_head("INT INT INT FILE_SIZE FILE_SIZE INT PORT_RANGE_LIST STRING BOOL "
                                "BOOL BOOL BOOL")}}},
        {"dnsbl", SECTION_RWLOCK, "BOOL STRING STRING IP_RANGE_LIST", {}},
        {"network", SECTION_RWLOCK, "",
         {{"listen", "BOOL STRING INT STRING"}, {"interface", with_head("STRING")}}},
        {"header-filtering", SECTION_RWLOCK, "BOOL STRING_SELECT_ONE",
         {{"allow", with_head("STRING STRING STRING_SELECT_MANY")},
          {"deny", with_head("STRING STRING STRING_SELECT_MANY")},
          {"insert", with_head("STRING STRING STRING_SELECT_MANY")}}},
        {"templates", SECTION_RWLOCK, "STRING",
         {{"template", with_head("STRING STRING STRING INT STRING_SELECT_ONE BOOL")}}},
        {"cookies-filtering", SECTION_RWLOCK, "BOOL STRING_SELECT_ONE",
         {{"allow", with_head("INT_RANGE STRING_RANGE INT_RANGE STRING_RANGE INT_RANGE INT_RANGE "
                              "STRING STRING STRING_SELECT_ONE STRING_SELECT_ONE")},
          {"deny", with_head("INT_RANGE STRING_RANGE INT_RANGE STRING_RANGE INT_RANGE INT_RANGE "
                             "STRING STRING STRING_SELECT_ONE STRING_SELECT_ONE")}}},
        {"ldap", SECTION_RWLOCK, "BOOL",
         {{"servers", "BOOL STRING STRING STRING INT STRING_SELECT_ONE STRING_SELECT_ONE INT "
                      "STRING STRING STRING STRING STRING STRING"}}},
        {"rewrite", SECTION_RWLOCK, "BOOL",
         {{"rules", "BOOL STRING STRING_LIST STRING STRING STRING STRING_SELECT_MANY"}}},
        {"icap", SECTION_RWLOCK, "BOOL",
         {{"servers", "BOOL STRING STRING_LIST STRING STRING INT STRING_SELECT_MANY"}}},
        {"fprot", SECTION_RWLOCK, "BOOL STRING",
         {{"rules", "BOOL STRING STRING_LIST STRING INT STRING_SELECT_MANY"}}},
        {"kaspersky", SECTION_RWLOCK, "BOOL STRING STRING", {{"rules", "BOOL STRING STRING_LIST STRING"}}},
        {"sophie", SECTION_RWLOCK, "BOOL STRING STRING INT STRING",
         {{"rules", "BOOL STRING STRING_LIST STRING"}}},
        {"vantori", SECTION_RWLOCK, "BOOL STRING",
         {{"rules", "BOOL STRING BOOL STRING_LIST STRING_LIST STRING_LIST STRING STRING_LIST "
                    "STRING_LIST"}}},
        {"external", SECTION_RWLOCK, "BOOL",
         {{"programs", with_head("STRING BOOL STRING_SELECT_MANY BOOL STRING_SELECT_MANY")}}},
        {"ftp", SECTION_RWLOCK, "BOOL INT STRING STRING STRING_SELECT_ONE STRING_SELECT_ONE", {}},
        {"profiles", SECTION_RWLOCK, "",
         {{"profile", "BOOL STRING BOOL STRING_LIST STRING_LIST STRING STRING STRING STRING "
                      "PORT_RANGE_LIST STRING_LIST STRING STRING STRING STRING_RANGE INT_RANGE "
                      "STRING_RANGE INT_RANGE INT_RANGE BOOL STRING_LIST STRING_LIST"}}},
        {"mime-filtering", SECTION_RWLOCK, "BOOL STRING_SELECT_ONE STRING",
         {{"allow", with_head("STRING STRING STRING STRING")},
          {"deny", with_head("STRING STRING STRING STRING")}}},
        {"redirect", SECTION_RWLOCK, "BOOL",
         {{"rules", with_head("STRING STRING INT STRING_SELECT_ONE STRING_SELECT_MANY "
                              "STRING_SELECT_ONE")}}},
        {"keywords-filtering", SECTION_RWLOCK, "BOOL INT STRING",
         {{"rules", with_head("STRING STRING INT")}}},
        {"forward", SECTION_RWLOCK, "BOOL BOOL UINT",
         {{"parent", with_head("STRING STRING STRING STRING INT STRING_SELECT_ONE INT "
                               "STRING_SELECT_ONE STRING_SELECT_MANY")}}},
        {"limits", SECTION_RWLOCK, "BOOL",
         {{"rules", with_head("BOOL STRING STRING_RANGE INT_RANGE STRING_RANGE INT_RANGE "
                              "INT_RANGE FILE_SIZE FILE_SIZE UINT FILE_SIZE STRING_SELECT_ONE "
                              "STRING_SELECT_MANY")}}},
        {"clamav", SECTION_RWLOCK, "BOOL STRING INT STRING", {{"rules", with_head("STRING")}}},
        {"urlblacklist", SECTION_RWLOCK, "BOOL STRING_SELECT_ONE STRING STRING",
         {{"allow", with_head("STRING_LIST STRING")}, {"deny", with_head("STRING_LIST STRING")}}},
    };
}

// Prints each field's type as a word, joined by single spaces, and gives "" for no fields, so the
// result compares directly with a Layout string.
std::string type_words(const FieldVector& fields) {
    // Indexed by f.type, so the order must follow the numbering of the field types. Index 9 prints
    // "?", which no layout names, so a field of that type fails the comparison.
    const char* const words[] = {"INT", "UINT", "BOOL", "STRING", "STRING_SELECT_ONE",
                                 "STRING_SELECT_MANY", "STRING_LIST", "IP_RANGE_LIST",
                                 "PORT_RANGE_LIST", "?", "STRING_RANGE", "INT_RANGE", "FILE_SIZE",
                                 "MULTILINE_STRING", "LONG_FILE_SIZE", "DOUBLE"};
    std::string text;
    for (const Field& f : fields)
        text += (text.empty() ? "" : " ") + std::string(words[f.type]);
    return text;
}

// Builds one section per shipped layout from the shipped section definitions instead of the demo
// one.
class ShippedFiles : public ConfigFileTest {
protected:
    void SetUp() override {
        ConfigFileTest::SetUp();
        // Loaded after the base SetUp has installed the demo definition, and before the
        // ProbeSections are built below.
        sectionxml = new tinyxml2::XMLDocument();
        ASSERT_EQ(sectionxml->LoadFile((configtest::source_dir() + "/etc/sections.xml").c_str()),
                  tinyxml2::XML_SUCCESS);
        for (const Layout& layout : shipped_layouts())
            sections.emplace_back(new ProbeSection(layout.section, layout.lockmode));
    }

    // Owns the built sections for the whole test; they are destroyed with the fixture.
    std::vector<std::unique_ptr<ProbeSection>> sections;
};

} // namespace

TEST_F(ShippedFiles, EverySectionBuildsWithTheFieldsItsClassReads) {
    // One entry per layout: the map holds exactly the 27 shipped sections.
    ASSERT_EQ(Section::map.size(), 27u);
    for (const Layout& layout : shipped_layouts()) {
        SCOPED_TRACE(layout.section);
        Section& s = *Section::map.at(layout.section);
        EXPECT_FALSE(s.comment.empty());
        EXPECT_EQ(type_words(s.globals), layout.globals);
        ASSERT_EQ(s.subsections.size(), layout.subsections.size());
        for (size_t k = 0; k < layout.subsections.size(); ++k) {
            EXPECT_EQ(s.subsections[k].name, layout.subsections[k].first);
            EXPECT_EQ(type_words(s.subsections[k].fields), layout.subsections[k].second)
                << s.subsections[k].name;
        }
        // Every choice list a field names exists, and every window is optional.
        std::vector<const FieldVector*> lists{&s.globals};
        for (const Subsection& sub : s.subsections)
            lists.push_back(&sub.fields);
        for (const FieldVector* fields : lists)
            for (const Field& f : *fields) {
                // A field that chooses strings, one, many or a range, must have a non-empty list
                // to choose from.
                if (f.type == FIELD_STRING_SELECT_ONE || f.type == FIELD_STRING_SELECT_MANY ||
                    f.type == FIELD_STRING_RANGE) {
                    EXPECT_FALSE(f.choices.empty()) << f.name;
                }
                // Range fields must be optional, so an entry may leave them unwritten.
                if (f.type == FIELD_STRING_RANGE || f.type == FIELD_INT_RANGE) {
                    EXPECT_TRUE(f.optional) << f.name;
                }
            }
    }
    // Fixed choice counts for three particular fields, by position in their subsection.
    EXPECT_EQ(Section::map.at("limits")->subsections[0].fields[6].choices.size(), 12u);
    EXPECT_EQ(Section::map.at("profiles")->subsections[0].fields[16].choices.size(), 7u);
    EXPECT_EQ(Section::map.at("access")->subsections[0].fields[10].choices.size(), 14u);
}

// The shipped configuration loads at start-up without errors, holds the expected first rules, and
// round-trips through two saves to identical files with an empty log.
TEST_F(ShippedFiles, TheDefaultConfigurationLoadsAndRoundTrips) {
    std::string shipped = configtest::source_dir() + "/etc/kestrivan.xml";
    StringList errors;
    ASSERT_EQ(config_load(CONFIG_LOAD_STARTUP, shipped, &errors), 1);
    EXPECT_TRUE(errors.empty());

    // The first allow entry of access; by its layout, field 5 is the IP_RANGE_LIST and field 9 a
    // STRING_SELECT_MANY.
    const Item& rule = Section::map.at("access")->subsections[0].items.front();
    EXPECT_EQ(rule.fields[0].value, 1);
    EXPECT_EQ(rule.fields[5].iplist.has("127.0.0.1"), 1);
    EXPECT_EQ(rule.fields[5].iplist.has("127.255.0.9"), 1);
    EXPECT_EQ(rule.fields[5].iplist.has("10.0.0.1"), 0);
    // A many-choice value is a bit mask; 0x2 | 0x10 = 18 sets two bits.
    EXPECT_EQ(rule.fields[9].value, 0x2 | 0x10); // proxy and connect; no interface
    EXPECT_EQ(rule.fields[11].text, "");          // (./run.sh's copy adds it with a login)
    // The first listen entry: by its layout (BOOL STRING INT STRING), field 2 is the integer 8080
    // and field 3 the string 127.0.0.1.
    const Item& listener = Section::map.at("network")->subsections[0].items.front();
    EXPECT_EQ(listener.fields[0].value, 1);
    EXPECT_EQ(listener.fields[2].value, 8080);
    EXPECT_EQ(listener.fields[3].text, "127.0.0.1");
    const Subsection& general = Section::map.at("general")->subsections[0];
    ASSERT_EQ(general.items.size(), 1u);
    // After the four head fields come three INTs (4–6), so fields 7 and 8 are the two FILE_SIZEs,
    // read through uvalue.
    EXPECT_GT(general.items.front().fields[7].uvalue, 0u);
    EXPECT_GT(general.items.front().fields[8].uvalue, 0u);

    std::vector<std::string> loaded = all_texts();
    std::string saved = dir + "/saved.xml";
    ASSERT_EQ(config_save(saved), 1);
    ASSERT_EQ(config_load(CONFIG_LOAD_REPLACE, saved), 1);
    EXPECT_EQ(all_texts(), loaded);
    std::string again = dir + "/again.xml";
    ASSERT_EQ(config_save(again), 1);
    // A save of reloaded values must give the same bytes as the save they came from.
    EXPECT_EQ(logtest::read_file(again), logtest::read_file(saved));
    EXPECT_TRUE(logtest::file_lines(log_path).empty()) << logtest::read_file(log_path);
}

TEST_F(ShippedFiles, EveryDefaultSurvivesASaveAndALoad) {
    // A configuration written from the definition's defaults alone, with one
    // entry of every subsection, loads back without a fault.
    for (auto& s : sections)
        for (Subsection& sub : s->subsections)
            sub.items.push_back(Item(sub, nullptr));
    std::vector<std::string> defaults = all_texts();
    std::string saved = dir + "/defaults.xml";
    ASSERT_EQ(config_save(saved), 1);
    StringList errors;
    EXPECT_EQ(config_load(CONFIG_LOAD_REPLACE, saved, &errors), 1);
    EXPECT_TRUE(errors.empty()) << errors.front();
    // The saved defaults load back to exactly the values they were written from.
    EXPECT_EQ(all_texts(), defaults);
}
