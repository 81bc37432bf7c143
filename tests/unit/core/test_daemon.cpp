// Command-line reading, the PID file probe, rlimit texts and client ids.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/daemon.h"
#include "core/log.h"
#include "core/signals.h"

namespace {

// Runs parse_options over a vector of words (argv[0] is added).
options_result parse(std::vector<std::string> words) {
    // parse_options reads argv[0] as the program's own name, so a name goes in front of the words.
    // The pointers in argv point into `words`, which is this function's own copy and stays alive
    // until parse_options returns. The trailing nullptr ends argv in the usual way.
    words.insert(words.begin(), "kestrivan");
    std::vector<char*> argv;
    for (auto& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    // Refused options print usage text on stderr. It is captured here and dropped on the next
    // line, so it does not fill the test output; the result code is all the tests check.
    testing::internal::CaptureStderr();
    options_result result = parse_options(static_cast<int>(words.size()), argv.data());
    testing::internal::GetCapturedStderr();
    return result;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace

TEST(Options, FilesAndModuleDirectory) {
    ASSERT_EQ(parse({"-c", "/etc/k.xml", "-s", "/etc/s.xml", "-m", "/tmp/mods", "-p", "/run/k.pid"}),
              OPTIONS_RUN);
    EXPECT_STREQ(configfile, "/etc/k.xml");
    EXPECT_STREQ(sectionfile, "/etc/s.xml");
    // A module directory given without a trailing slash gets one. The second parse shows that a
    // slash already there is not doubled.
    EXPECT_STREQ(moduledir, "/tmp/mods/");
    EXPECT_STREQ(pidfile, "/run/k.pid");
    ASSERT_EQ(parse({"-m", "/tmp/mods/"}), OPTIONS_RUN);
    EXPECT_STREQ(moduledir, "/tmp/mods/");
}

TEST(Options, FeedFileFollowsAccessLogWhateverTheOrder) {
    ASSERT_EQ(parse({"-l", "/var/log/error.log", "-a", "/var/log/access.log"}), OPTIONS_RUN);
    // The feed file name is the access log path with ".vantorifeed" appended. It is set here
    // although -l comes before -a on the command line.
    EXPECT_STREQ(vantorifeed, "/var/log/access.log.vantorifeed");
}

TEST(Options, NoFeedFileWithoutErrorLog) {
    ASSERT_EQ(parse({"-a", "/var/log/access.log"}), OPTIONS_RUN);
    EXPECT_STREQ(vantorifeed, "");
}

TEST(Options, ListenAddress) {
    ASSERT_EQ(parse({"-L", "127.0.0.1:8080"}), OPTIONS_RUN);
    EXPECT_STREQ(listenip, "127.0.0.1");
    EXPECT_EQ(listenport, 8080);
    // An address with no colon has no host part and is refused.
    EXPECT_EQ(parse({"-L", "8080"}), OPTIONS_EXIT_USAGE);
    // Sixteen characters before the colon are one too many for the host.
    EXPECT_EQ(parse({"-L", "1234567890123456:80"}), OPTIONS_EXIT_USAGE);
    // 15 characters still fit.
    ASSERT_EQ(parse({"-L", "123.123.123.123:81"}), OPTIONS_RUN);
    EXPECT_STREQ(listenip, "123.123.123.123");
}

TEST(Options, MasterMakesSlave) {
    // A master without its port would leave the daemon running on its own,
    // unsynchronised, without a word: refused.
    for (const char* refused : {"nohost", "admin:pw@nohost", "master:0", "master:", ":80"}) {
        EXPECT_EQ(parse({"-M", refused}), OPTIONS_EXIT_USAGE) << refused;
        // No refused form sets slave, so a bad -M value cannot leave the daemon half set up as a
        // slave.
        EXPECT_EQ(slave, 0) << refused;
    }
    ASSERT_EQ(parse({"-M", "master.example:3128", "-S", "general,ftp", "-E", "cache", "-I", "30"}),
              OPTIONS_RUN);
    EXPECT_EQ(slave, 1);
    EXPECT_STREQ(masterhost, "master.example");
    EXPECT_EQ(masterport, 3128);
    EXPECT_STREQ(syncsections, "general,ftp");
    EXPECT_STREQ(nosyncsections, "cache");
    EXPECT_EQ(syncinterval, 30);
}

TEST(Options, PasswordCache) {
    struct Case {
        const char* arg;
        options_result result;
        unsigned size;
        int age;
        // Expected state after the case: the result code, the cache size and expiry, and whether
        // authflag was set.
        int flag;
    } cases[] = {
        {"100:30", OPTIONS_RUN, 100, 30, 0},
        {"0:0", OPTIONS_RUN, 8111, 600, 1},
        {"100", OPTIONS_EXIT_USAGE, 8111, 600, 0},
        {"0:600", OPTIONS_EXIT_USAGE, 8111, 600, 0},
        {"500:0", OPTIONS_RUN, 500, 0, 0},
        {"-1:600", OPTIONS_EXIT_USAGE, 8111, 600, 0},
        {"100:-5", OPTIONS_EXIT_USAGE, 8111, 600, 0},
        {"-1:-1", OPTIONS_EXIT_USAGE, 8111, 600, 0},
        {"many:600", OPTIONS_EXIT_USAGE, 8111, 600, 0},
    };
    for (const Case& c : cases) {
        // The globals keep their values from one parse to the next, so each case starts from the
        // same known values. That shows whether a case changed them. Example: "0:0" leaves 8111
        // and 600 as they were and only sets authflag, while "0:600" is refused.
        password_cachesize = 8111;
        password_cachexpire = 600;
        authflag = 0;
        EXPECT_EQ(parse({"-P", c.arg}), c.result) << c.arg;
        EXPECT_EQ(password_cachesize, c.size) << c.arg;
        EXPECT_EQ(password_cachexpire, c.age) << c.arg;
        EXPECT_EQ(authflag, c.flag) << c.arg;
    }
}

TEST(Options, ThreadsStackAndTimeouts) {
    ASSERT_EQ(parse({"-t", "64", "-z", "21", "-T", "5", "-C", "3", "-o", "2"}), OPTIONS_RUN);
    EXPECT_EQ(MAXTHREADS, 64);
    // -z 21 is a power of two: 2^21 = 2097152, and it is stored in both stack settings.
    EXPECT_EQ(max_opt_stack, 2097152);
    EXPECT_EQ(opt_stack, 2097152);
    EXPECT_EQ(THREAD_TIMEOUT, 5);
    EXPECT_EQ(CLIENT_POOL_TIMEOUT, 3);
    EXPECT_EQ(overload_factor, 2);
    // A thread count of 20000, and below it one of 0, is accepted without error but leaves
    // MAXTHREADS at the 64 set by the first parse. The check depends on that earlier call.
    ASSERT_EQ(parse({"-t", "20000"}), OPTIONS_RUN);
    EXPECT_EQ(MAXTHREADS, 64);
    ASSERT_EQ(parse({"-t", "0"}), OPTIONS_RUN);
    EXPECT_EQ(MAXTHREADS, 64);
}

TEST(Options, SocketBuffersAndKeepAlive) {
    ASSERT_EQ(parse({"-b", "16384:4096"}), OPTIONS_RUN);
    EXPECT_EQ(SND_BUF, 16384);
    EXPECT_EQ(RCV_BUF, 4096);
    // BLOCKSIZE takes the larger of the two buffers in both cases shown: 16384 here and 32768
    // below.
    EXPECT_EQ(BLOCKSIZE, 16384u);
    ASSERT_EQ(parse({"-b", ":32768"}), OPTIONS_RUN);
    // An empty send field keeps the send buffer from the previous parse.
    EXPECT_EQ(SND_BUF, 16384);
    EXPECT_EQ(RCV_BUF, 32768);
    EXPECT_EQ(BLOCKSIZE, 32768u);
    ASSERT_EQ(parse({"-k", "::4"}), OPTIONS_RUN);
    // Empty idle and interval fields leave 900 and 75 as they were; only the count is read from
    // "::4".
    EXPECT_EQ(TCP_KEEPIDLE_TIME, 900);
    EXPECT_EQ(TCP_KEEPINTVL_TIME, 75);
    EXPECT_EQ(TCP_KEEPCNT_COUNTS, 4);
    ASSERT_EQ(parse({"-k", "60:10"}), OPTIONS_RUN);
    EXPECT_EQ(TCP_KEEPIDLE_TIME, 60);
    EXPECT_EQ(TCP_KEEPINTVL_TIME, 10);
}

TEST(Options, LoggingSettings) {
    ASSERT_EQ(parse({"-J", "1000", "-j", "1", "-d", "0x3", "-f", "-r", "/tmp/p.log"}), OPTIONS_RUN);
    EXPECT_EQ(LOG_SIZE_LIMIT, 1000);
    EXPECT_EQ(PROCESS_OLD_LOGS, 1);
    // "0x3" is read as hexadecimal, giving 3.
    EXPECT_EQ(loglevel, 3);
    EXPECT_EQ(daemonize, 0);
    EXPECT_STREQ(plogfile, "/tmp/p.log");
}

TEST(Options, OverlongValuesAreCutNotOverrun) {
    std::string longpath(1000, 'x');
    ASSERT_EQ(parse({"-c", longpath}), OPTIONS_RUN);
    // A 1000-character path is cut to 255 characters rather than written past the end of the
    // fixed-size field.
    EXPECT_EQ(strlen(configfile), 255u);
}

TEST(Options, HelpAndVersionEndTheRun) {
    EXPECT_EQ(parse({"-h"}), OPTIONS_EXIT_OK);
    testing::internal::CaptureStdout();
    // Only the -v output is captured and compared; -h is checked for its result code alone.
    EXPECT_EQ(parse({"-v"}), OPTIONS_EXIT_OK);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              std::string("Kestrivan - VERSION - ") + KESTRIVAN_VERSION + " - BUILD - 20120127\n");
}

TEST(PidCheck, LiveStaleAndGarbage) {
    // mkdtemp replaces the trailing X's in place, so `dir` holds the real directory name
    // afterwards.
    char dir[] = "/tmp/pidcheckXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string path = std::string(dir) + "/k.pid";

    // A live process recorded in the file wins and the file stays.
    pid_t child = fork();
    if (child == 0) {
        // The child waits in pause() so that its pid names a live process until SIGKILL ends it.
        pause();
        _exit(0);
    }
    {
        // The temporary stream closes at the end of this block, so the pid is on disk before
        // pid_check reads it.
        std::ofstream(path) << child << "\n";
    }
    EXPECT_EQ(pid_check(path.c_str()), static_cast<unsigned>(child));
    EXPECT_EQ(read_file(path), std::to_string(child) + "\n");
    kill(child, SIGKILL);
    // Reaping the child leaves no zombie behind, so the recorded pid no longer names any process.
    waitpid(child, nullptr, 0);

    // The same pid, now gone, is replaced by ours.
    EXPECT_EQ(pid_check(path.c_str()), 0u);
    EXPECT_EQ(read_file(path), std::to_string(getpid()) + "\n");

    {
        // Content that is not a number is handled like a stale pid: the file is rewritten with
        // this process's pid, and 0 is returned.
        std::ofstream(path) << "garbage\n";
    }
    EXPECT_EQ(pid_check(path.c_str()), 0u);
    EXPECT_EQ(read_file(path), std::to_string(getpid()) + "\n");

    // A path in a directory that does not exist cannot be written, and pid_check returns 1.
    EXPECT_EQ(pid_check((std::string(dir) + "/missing/k.pid").c_str()), 1u);
    unlink(path.c_str());
    rmdir(dir);
}

TEST(PrintRlimit, AllForms) {
    struct Case {
        long current, maximum;
        const char* text;
    } cases[] = {
        {1024, 4096, "current: 1024  maximum: 4096"},
        {-1, -1, "current: unlimited  maximum: unlimited"},
        {-1, 10, "current: unlimited  maximum: 10"},
        {10, -1, "current: 10  maximum: unlimited"},
    };
    for (const Case& c : cases) {
        // print_rlimit returns an allocated string, which the caller frees. A value of -1 is
        // printed as "unlimited".
        char* text = print_rlimit(c.current, c.maximum);
        EXPECT_STREQ(text, c.text);
        free(text);
    }
}

TEST(ClientId, WrapsAfterTheLastValidId) {
    // Start at 2^32 - 3. Each call returns the current id and then moves on. After 4294967294 the
    // next value is 1, so 4294967295 and 0 are never handed out.
    clientid = 4294967293u;
    EXPECT_EQ(next_clientid(), 4294967293u);
    EXPECT_EQ(next_clientid(), 4294967294u);
    EXPECT_EQ(next_clientid(), 1u);
    EXPECT_EQ(next_clientid(), 2u);
}

// The build number matches the one printed by -v above.
TEST(ReleaseBuild, Number) { EXPECT_EQ(get_my_release_build(), 20120127); }
