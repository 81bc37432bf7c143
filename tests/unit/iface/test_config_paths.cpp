// Where the load and save pages may read and write: files under the
// configuration's directory, the configuration URL, the configuration file.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "iface/config_paths.h"

namespace {

class ConfigPathsTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/config-paths-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = pattern;
        ASSERT_EQ(mkdir((root + "/etc").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((root + "/etc/more").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((root + "/etcetera").c_str(), 0755), 0);
        for (const char* file : {"/etc/kestrivan.xml", "/etc/other.xml", "/etc/more/deep.xml",
                                 "/etcetera/beside.xml", "/outside.xml"})
            std::ofstream(root + file) << "<kestrivan/>";
        ASSERT_EQ(symlink((root + "/outside.xml").c_str(), (root + "/etc/escape.xml").c_str()), 0);
        ASSERT_EQ(symlink((root + "/etc/kestrivan.xml").c_str(), (root + "/etc/alias.xml").c_str()),
                  0);
        config = root + "/etc/kestrivan.xml";
    }
    void TearDown() override {
        std::string command = "rm -rf '" + root + "'";
        ASSERT_EQ(system(command.c_str()), 0);
    }

    std::string root;
    std::string config;
};

TEST_F(ConfigPathsTest, LoadReadsOnlyFilesUnderTheConfigurationDirectory) {
    struct Case {
        std::string requested;
        std::string source; // "" when refused
    };
    const Case cases[] = {
        {config, config},
        {root + "/etc/other.xml", root + "/etc/other.xml"},
        {"other.xml", root + "/etc/other.xml"},               // relative to the directory
        {"more/deep.xml", root + "/etc/more/deep.xml"},
        {root + "/etc/more/../other.xml", root + "/etc/other.xml"},
        {root + "/etc/../outside.xml", ""},                   // climbs out
        {"../outside.xml", ""},
        {root + "/etc/escape.xml", ""},                       // a link out of it
        {root + "/etcetera/beside.xml", ""},                  // a name sharing the prefix
        {"/etc/passwd", ""},
        {root + "/etc/missing.xml", ""},
        {root + "/etc/more", ""},                             // a directory
        {"http://127.0.0.1:1/steal.xml", ""},                 // no URL is fetched
        {"127.0.0.1:80", ""},                                 // what the loader takes for a URL
        {"other:x.xml", ""},
        {"", ""},
    };
    for (const Case& c : cases) {
        std::string source, why;
        bool allowed = config_load_source(c.requested, config, &source, &why);
        EXPECT_EQ(allowed, !c.source.empty()) << c.requested;
        if (allowed)
            EXPECT_EQ(source, c.source) << c.requested;
        else
            EXPECT_FALSE(why.empty()) << c.requested;
    }
}

// A name that exists nowhere is said to be missing where it would stand
// under the configuration directory, and outside it otherwise: the page
// never says something untrue, nor what lies outside.
TEST_F(ConfigPathsTest, AMissingFileIsSaidToBeMissingWhereItWouldStand) {
    const std::string missing = " (looked for in the configuration directory " + root + "/etc)";
    const std::string outside =
        "only files under the configuration directory " + root + "/etc can be loaded";
    struct Case {
        std::string requested;
        std::string why;
    };
    const Case cases[] = {
        {"missing.xml", "missing.xml: No such file or directory" + missing},
        {root + "/etc/missing.xml", root + "/etc/missing.xml: No such file or directory" + missing},
        {"more/missing.xml", "more/missing.xml: No such file or directory" + missing},
        {"none/missing.xml", "none/missing.xml: No such file or directory" + missing},
        {"other.xml/x.xml", "other.xml/x.xml: Not a directory" + missing},
        {"../missing.xml", outside},
        {root + "/etcetera/missing.xml", outside},
        {"/nonexistent/missing.xml", outside},
        {root + "/missing/../etc/x.xml", outside},
    };
    for (const Case& c : cases) {
        std::string source, why;
        EXPECT_FALSE(config_load_source(c.requested, config, &source, &why)) << c.requested;
        EXPECT_EQ(why, c.why) << c.requested;
    }
}

// A foreground start keeps the -c path as typed, relative to the working
// directory; the load form is prefilled with it.
TEST_F(ConfigPathsTest, ARelativeConfigurationPathLoadsAsPrefilled) {
    char previous[4096];
    ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
    ASSERT_EQ(chdir(root.c_str()), 0);
    struct Case {
        std::string requested;
        std::string source; // "" when refused
    };
    const Case cases[] = {
        {"etc/kestrivan.xml", root + "/etc/kestrivan.xml"}, // the prefilled path itself
        {"./etc/other.xml", root + "/etc/other.xml"},
        {"other.xml", root + "/etc/other.xml"},              // in the directory first
        {"etc/more/deep.xml", root + "/etc/more/deep.xml"},
        {"outside.xml", ""},                                 // found, but not under it
        {"etcetera/beside.xml", ""},
        {"etc/escape.xml", ""},
        {"etc/missing.xml", ""},
    };
    for (const Case& c : cases) {
        std::string source, why;
        bool allowed = config_load_source(c.requested, "etc/kestrivan.xml", &source, &why);
        EXPECT_EQ(allowed, !c.source.empty()) << c.requested << ": " << why;
        if (allowed) {
            EXPECT_EQ(source, c.source) << c.requested;
        }
    }
    ASSERT_EQ(chdir(previous), 0);
}

TEST_F(ConfigPathsTest, AConfigurationUrlIsTheOnlyUrlLoadedAndNoFile) {
    const std::string url = "http://127.0.0.1:8080/kestrivan.xml";
    std::string source, why;
    EXPECT_TRUE(config_load_source(url, url, &source, &why));
    EXPECT_EQ(source, url);
    EXPECT_FALSE(config_load_source("http://127.0.0.1:8080/other.xml", url, &source, &why));
    EXPECT_FALSE(config_load_source(config, url, &source, &why));
    EXPECT_FALSE(config_load_source(config, "", &source, &why));
}

// The pages show a configuration URL with its password masked, and that
// text names the configuration URL, which loads with its credentials.
TEST_F(ConfigPathsTest, AConfigurationUrlIsNamedAsThePagesShowIt) {
    const std::string url = "http://admin:pa%3Ass@127.0.0.1:8080/kestrivan.xml";
    const std::string shown = "http://admin:***@127.0.0.1:8080/kestrivan.xml";
    for (const std::string& requested : {url, shown}) {
        std::string source, why;
        EXPECT_TRUE(config_load_source(requested, url, &source, &why)) << requested;
        EXPECT_EQ(source, url);
    }
    for (const std::string& other : {std::string("http://127.0.0.1:8080/other.xml"),
                                     std::string("http://admin:***@127.0.0.1:8080/other.xml")}) {
        std::string source, why;
        EXPECT_FALSE(config_load_source(other, url, &source, &why)) << other;
        EXPECT_EQ(why.find("pa%3Ass"), std::string::npos) << why;
        EXPECT_NE(why.find(shown), std::string::npos) << why;
    }
}

TEST_F(ConfigPathsTest, SaveWritesOnlyTheConfigurationFile) {
    std::string target, why;
    EXPECT_TRUE(config_save_target(config, config, &target, &why));
    EXPECT_EQ(target, config);
    EXPECT_TRUE(config_save_target(root + "/etc/alias.xml", config, &target, &why));
    EXPECT_EQ(target, config);
    for (const std::string& other :
         {root + "/etc/other.xml", root + "/etc/new.xml", std::string("/tmp/x.xml"),
          root + "/outside.xml", std::string("http://127.0.0.1/x")}) {
        EXPECT_FALSE(config_save_target(other, config, &target, &why)) << other;
        EXPECT_NE(why.find(config), std::string::npos) << why;
    }
    EXPECT_FALSE(config_save_target("http://h/x.xml", "http://h/x.xml", &target, &why));
    EXPECT_FALSE(config_save_target(config, "", &target, &why));
}

} // namespace
