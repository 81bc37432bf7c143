// Binding the image-analysis engine (the stand-in libraries of
// tests/plugins/image_engine) and the section's start-up.
#include <gtest/gtest.h>

#include <stdio.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/extensions.h"
#include "support/quorvelin_test_support.h"

namespace {

using quorveltest::engine_dir;

class EngineTest : public quorveltest::QuorvelinTest {};

// Binds the "ready" variant, then checks the ready flag, both library handles, every resolved
// entry point and the log lines for the paths used and the engine's start.
TEST_F(EngineTest, TheReadyEngineIsBoundAndInitialised) {
    bind("ready");
    EXPECT_TRUE(section->ready);
    EXPECT_NE(hIAEngine, nullptr);
    EXPECT_NE(hIAImageReader, nullptr);
    // Casting each entry point to void* lets one loop check pointers of different function types
    // for null.
    for (void* function : {reinterpret_cast<void*>(CheckIfImageIsValid),
                           reinterpret_cast<void*>(DecodeImageIntoBGRBuffer),
                           reinterpret_cast<void*>(DeInitializeEngine),
                           reinterpret_cast<void*>(CheckForVisualVirusFromBGRBuffer2),
                           reinterpret_cast<void*>(InitializeEngine)})
        EXPECT_NE(function, nullptr);
    std::string dir = engine_dir("ready");
    // The debug line gives each library's full path inside the variant's directory, the engine
    // first and the image reader second.
    EXPECT_TRUE(logged("debug: quorvelin: Engine[" + dir + "/libIAEngineShared.so] Imgreader[" + dir +
                       "/libIAImageReaderShared.so]"));
    EXPECT_TRUE(logged("quorvelin: Engine initialized"));
}

// Each case builds its own copy directory, leaves out the libraries it names, runs
// initialize_engine, and expects ready to stay false and every listed message to be logged.
TEST_F(EngineTest, BindingFailuresLeaveTheFilterOff) {
    // Each case in a copy of a variant's directory, so a library can be
    // left out; every file missing is named, each on its line.
    struct Case {
        const char* variant;
        // When true, libIAImageReaderShared.so is not copied, so binding must report it missing.
        bool without_reader;
        bool without_engine;
        // printf patterns: %s is replaced by the copy's path before the log is searched.
        std::vector<std::string> messages;
    } cases[] = {
        {"ready", true, false, {"quorvelin: library not found: %s/libIAImageReaderShared.so"}},
        {"ready", false, true, {"quorvelin: library not found: %s/libIAEngineShared.so"}},
        {"ready", true, true,
         {"quorvelin: library not found: %s/libIAEngineShared.so",
          "quorvelin: library not found: %s/libIAImageReaderShared.so"}},
        {"noinit", false, false, {"quorvelin: Failed to initialize the Engine."}},
        {"noscan", false, false,
         {"quorvelin: Failed to get the address of 'CheckForVisualVirusFromBGRBuffer' function - "}},
    };
    // Numbers the copies engine0, engine1 and so on, so no case sees a library copied for an
    // earlier one.
    int n = 0;
    for (const Case& c : cases) {
        std::string copy = dir + "/engine" + std::to_string(n++);
        std::filesystem::create_directory(copy);
        if (!c.without_engine)
            std::filesystem::copy(engine_dir(c.variant) + "/libIAEngineShared.so", copy);
        if (!c.without_reader)
            std::filesystem::copy(engine_dir(c.variant) + "/libIAImageReaderShared.so", copy);
        // Cleared first so that a false value afterwards shows this case's initialize_engine did
        // not set it.
        section->ready = false;
        load_section("<directory>" + copy + "</directory>");
        section->initialize_engine();
        EXPECT_FALSE(section->ready) << c.variant;
        for (const std::string& expected : c.messages) {
            char message[1024];
            // For the first case, with n at 0, this gives "quorvelin: library not found:
            // <dir>/engine0/libIAImageReaderShared.so".
            snprintf(message, sizeof message, expected.c_str(), copy.c_str());
            bool found = false;
            // Every log line is searched; found stays true once any line holds the message.
            for (const std::string& line : logtest::file_lines(log_path))
                found = found || line.find(message) != std::string::npos;
            EXPECT_TRUE(found) << message;
        }
    }
}

// A configuration that names no directory (or an empty one) looks where
// the definition file's default says, never at the root.
TEST_F(EngineTest, NoDirectoryMeansTheDefaultOne) {
    const std::string fallback = "/opt/kestrivan/quorvelin";
    // If the default directory held a real engine, the "library not found" lines expected below
    // would not be logged.
    ASSERT_FALSE(std::filesystem::exists(fallback + "/libIAEngineShared.so"));
    for (const char* body : {"<enabled>true</enabled>",
                             "<enabled>true</enabled><directory></directory>"}) {
        // The log is emptied before each body, so the checks see only that body's lines.
        configtest::write_file(log_path, "");
        load_section(body);
        EXPECT_EQ(section->engine_directory(), fallback) << body;
        // Start-up returns 0 even when no library is found; the failure shows only in ready and
        // the log.
        EXPECT_EQ(quorvelin_initialize(nullptr, nullptr), 0);
        EXPECT_FALSE(section->ready);
        EXPECT_TRUE(logged("quorvelin: library not found: " + fallback + "/libIAEngineShared.so"))
            << body;
        EXPECT_TRUE(logged("quorvelin: library not found: " + fallback +
                           "/libIAImageReaderShared.so")) << body;
        EXPECT_TRUE(logged("modules: quorvelin: tunefile not found: " + fallback +
                           "/quorvelin.tune")) << body;
        // An empty directory must not yield paths at the root such as "/libIAEngineShared.so",
        // which this substring would match.
        EXPECT_FALSE(logged("library not found: /lib")) << body;
    }
}

// A filter that is off at start-up looks for nothing and says nothing;
// switched on later, it says once that it scores nothing until a restart.
TEST_F(EngineTest, AFilterOffAtStartUpIsQuietUntilSwitchedOn) {
    const std::string late = "quorvelin: the image filter was switched on after start-up";
    for (const char* body : {"", "<enabled>false</enabled>",
                             "<enabled>false</enabled><directory>/nowhere</directory>"}) {
        configtest::write_file(log_path, "");
        // Each body starts from a section that has not yet seen start-up, so quorvelin_initialize
        // acts as the first start.
        section->engine_start = QuorvelinSection::EngineStart::PENDING;
        load_section(body);
        EXPECT_EQ(quorvelin_initialize(nullptr, nullptr), 0);
        EXPECT_FALSE(section->ready);
        // A filter that is off logs nothing at all, not even for a directory that does not exist.
        EXPECT_EQ(logtest::file_lines(log_path), std::vector<std::string>()) << body;
    }
    load_section("<enabled>true</enabled><directory>" + engine_dir("ready") + "</directory>");
    load_section("<enabled>false</enabled>");
    load_section("<enabled>true</enabled>");
    EXPECT_FALSE(section->ready);
    // Over the on, off, on sequence above, exactly one line may hold the late-switch message; each
    // matching line adds 1.
    int said = 0;
    for (const std::string& line : logtest::file_lines(log_path))
        said += line.find(late) != std::string::npos;
    EXPECT_EQ(said, 1);

    // Switched on before start-up's hook (the configuration load), it is
    // no late switch.
    QuorvelinSection* early = new QuorvelinSection();
    // A new section has not been through start-up, so enabling it before quorvelin_initialize runs
    // counts as no late switch.
    quorvelin_section = section = early;
    configtest::write_file(log_path, "");
    load_section("<enabled>true</enabled><directory>" + engine_dir("ready") + "</directory>");
    EXPECT_EQ(quorvelin_initialize(nullptr, nullptr), 0);
    EXPECT_TRUE(section->ready);
    EXPECT_FALSE(logged(late));
}

TEST_F(EngineTest, ALibraryThatIsNoLibraryIsRefused) {
    // Files with the libraries' names but plain text in them must be refused when the engine is
    // loaded.
    configtest::write_file(dir + "/libIAEngineShared.so", "not a library");
    configtest::write_file(dir + "/libIAImageReaderShared.so", "not a library");
    load_section("<directory>" + dir + "</directory>");
    section->initialize_engine();
    EXPECT_FALSE(section->ready);
    bool found = false;
    for (const std::string& line : logtest::file_lines(log_path))
        found = found || line.find("quorvelin: Error in loading Engine library ") != std::string::npos;
    EXPECT_TRUE(found);
}

TEST_F(EngineTest, StartUpReadsTheTuneFileBesideTheEngine) {
    std::string copy = dir + "/engine";
    std::filesystem::copy(engine_dir("ready"), copy);
    // With this tune file in place, engine_tune(5) must give 50. Without it, the default gives 59.
    configtest::write_file(copy + "/quorvelin.tune", "T=0:10\nE=90:10\n");
    load_section("<enabled>true</enabled><directory>" + copy + "</directory>");
    EXPECT_EQ(quorvelin_initialize(nullptr, nullptr), 0);
    EXPECT_TRUE(section->ready);
    EXPECT_EQ(section->engine_tune(5), 50);
    EXPECT_TRUE(logged("modules: quorvelin: tuned from file [" + copy + "/quorvelin.tune]"));

    // Without a tune file the defaults apply.
    unlink((copy + "/quorvelin.tune").c_str());
    // Returns -1 when the tune file is missing and the default tuning is used instead.
    EXPECT_EQ(section->initialize_array(), -1);
    EXPECT_EQ(section->engine_tune(5), 59);
    EXPECT_TRUE(logged("modules: quorvelin: tunefile not found: " + copy + "/quorvelin.tune"));
}

TEST_F(EngineTest, TheSectionRegistersItsCallbacksInOrder) {
    ASSERT_EQ(quorvelin_load(), true);
    EXPECT_TRUE(logged("quorvelin: initializing"));
    std::vector<int> stages;
    // The stages are gathered in list order, so the expected vector checks both the stages and
    // that respcheck is registered before buffcheck.
    for (const Processor& processor : processors.list)
        if (processor.fn == quorvelin_respcheck || processor.fn == quorvelin_buffcheck)
            stages.push_back(processor.stage);
    EXPECT_EQ(stages, (std::vector<int>{PROCESSOR_RESPCHECK, PROCESSOR_BUFFCHECK}));
    // Each hook found for either function must sit at its expected point, and two such hooks must
    // be found in total.
    int points = 0;
    for (const Hook& hook : hooks.list) {
        if (hook.fn == quorvelin_prerespmod) {
            EXPECT_EQ(hook.point, HOOK_PRERESPMOD);
            points++;
        }
        if (hook.fn == quorvelin_initialize) {
            EXPECT_EQ(hook.point, HOOK_CONFIGURE);
            points++;
        }
    }
    EXPECT_EQ(points, 2);
    // Loading only registers the section, so it must not be ready yet.
    EXPECT_FALSE(quorvelin_section->ready);
    EXPECT_EQ(Section::map["quorvelin"], quorvelin_section);
}

TEST_F(EngineTest, RulesAreRebuiltFromTheEntriesByPosition) {
    // The two rules entries are turned into rules in the order they appear, each field taken from
    // its own tag.
    load_section("<enabled>true</enabled>"
                 "<rules><enabled>true</enabled><comment>kids</comment><profiles>kids,!staff</profiles>"
                 "<threshold>-1.5</threshold><template>nope</template></rules>"
                 "<rules><enabled>false</enabled><comment/><profiles/><threshold>3</threshold>"
                 "<template/></rules>");
    ASSERT_EQ(section->rules.size(), 2u);
    const Quorvelin& first = section->rules.front();
    EXPECT_EQ(first.enabled, 1);
    EXPECT_EQ(first.comment, "kids");
    // Profiles are split on commas, and the "!staff" entry is kept as written.
    EXPECT_EQ(first.profiles, StringList("kids,!staff", ','));
    EXPECT_DOUBLE_EQ(first.threshold, -1.5);
    EXPECT_EQ(first.template_name, "nope");
    EXPECT_EQ(section->rules.back().enabled, 0);
    EXPECT_TRUE(section->is_enabled());
    // No max_pixels is set in this configuration, so this is the section's default value.
    EXPECT_EQ(*section->max_pixels, 16777216u);
}

} // namespace
