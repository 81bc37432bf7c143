#include <gtest/gtest.h>

#include <signal.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "core/access_log.h"
#include "core/daemon.h"
#include "core/misc_time.h"
#include "support/log_test_support.h"

namespace {

using logtest::file_lines;
using logtest::list_dir;
using logtest::read_file;

std::string legend_native() {
    return access_legend;
}

std::string legend_extended() {
    return apache_legend;
}

TEST(LogEntryCodes, EveryCodeHasItsWordAndUnknownCodesFallBack) {
    const char* cache_words[] = {
        "UNSPECIFIED", "TCP_HIT", "TCP_MISS", "TCP_REFRESH_HIT", "TCP_REF_FAIL_HIT",
        "TCP_REFRESH_MISS", "TCP_CLIENT_REFRESH", "TCP_IMS_HIT", "TCP_IMS_MISS", "TCP_DENIED",
        "UDP_HIT", "UDP_MISS", "UDP_HIT_OBJ", "UDP_DENIED", "UDP_INVALID",
        "UNSPECIFIED", "UNSPECIFIED", "UNSPECIFIED", "UNSPECIFIED"}; // 15..18
    const char* peer_words[] = {
        "NONE", "DIRECT", "FIREWALL_IP_DIRECT", "FIRST_PARENT_MISS", "FIRST_UP_PARENT",
        "LOCAL_IP_DIRECT", "SIBLING_HIT", "NO_DIRECT_FAIL", "NO_PARENT_DIRECT", "PARENT_HIT",
        "SINGLE_PARENT", "SOURCE_FASTEST", "PARENT_UDP_HIT_OBJ", "SIBLING_UDP_HIT_OBJ",
        "PASSTHROUGH_PARENT", "SSL_PARENT_MISS", "DEFAULT_PARENT", "ROUNDROBIN_PARENT",
        "CLOSEST_PARENT_MISS", "CLOEST_DIRECT", "NONE", "NONE"}; // 20, 21
    LogEntry entry;
    for (uint32_t code = 0; code < sizeof cache_words / sizeof *cache_words; code++)
        EXPECT_EQ(entry.set_cachecode(code)->cachecode(), cache_words[code]) << code;
    for (uint32_t code = 0; code < sizeof peer_words / sizeof *peer_words; code++)
        EXPECT_EQ(entry.set_peercode(code)->peercode(), peer_words[code]) << code;
    EXPECT_EQ(entry.set_cachecode(0xFFFFFFFFu)->cachecode(), "UNSPECIFIED");
    EXPECT_EQ(entry.set_peercode(0xFFFFFFFFu)->peercode(), "NONE");
    EXPECT_EQ(entry.set_cachecode(CACHECODE_TCP_DENIED), &entry);
}

TEST(LogEntryRecord, LegendsNameTheFieldsAsAnalysersExpect) {
    EXPECT_STREQ(access_legend,
                 "#start_time_in_seconds.milliseconds elapsed_time client cachecode/status size "
                 "method url username peercode/peer mime\n");
    EXPECT_STREQ(apache_legend,
                 "#\"record_id\" elapsed_time client \"username\" \"client_id\" [date] "
                 "\"HTTP_method proto://url\" status size \"http_referer\" \"useragent\" mime "
                 "\"filter_name filtering_reason\" \"comma_separated_list_of_applied_profiles\" "
                 "\"interface_ip:interface_port\"\n");
}

TEST(LogEntryRecord, FreshRecordPrintsDefaults) {
    LogEntry entry;
    entry.start_time = {1000, 7000};
    std::string record = entry.Build();
    long long elapsed = static_cast<long long>(timeval_diff_ms(&entry.start_time, &entry.end_time));
    // The method is empty: two blanks in a row.
    EXPECT_EQ(record, "1000.007 " + std::to_string(elapsed) + " - UNSPECIFIED/0 0  - - NONE/- -\n");
}

// A record filled as the road fills it, with the response over 4 GiB.
LogEntry filled_entry() {
    LogEntry entry;
    entry.client = "10.1.2.3";
    entry.client_id = 77;
    entry.method = "GET";
    entry.url = "http://www.example.com/big.iso";
    entry.username = "alice";
    entry.peer = "www.example.com";
    entry.mime = "application/octet-stream";
    entry.useragent = "Mozilla/5.0 (X11)";
    entry.referer = "http://www.example.com/";
    entry.filter_name = "keyword";
    entry.filtering_reason = "score 120";
    entry.profiles = "staff,night";
    entry.interface_ip = "127.0.0.1";
    entry.interface_port = "8080";
    entry.set_cachecode(CACHECODE_TCP_MISS)->set_peercode(PEERCODE_DIRECT);
    entry.status = 200;
    entry.size = 5000000000LL;
    entry.start_time.tv_usec = 45000;
    return entry;
}

TEST(LogEntryRecord, NativeRecordFieldsInOrder) {
    LogEntry entry = filled_entry();
    std::string record = entry.Build();
    long long elapsed = static_cast<long long>(timeval_diff_ms(&entry.start_time, &entry.end_time));
    EXPECT_EQ(record, std::to_string(entry.start_time.tv_sec) + ".045 " +
                          std::to_string(elapsed) +
                          " 10.1.2.3 TCP_MISS/200 5000000000 GET http://www.example.com/big.iso "
                          "alice DIRECT/www.example.com application/octet-stream\n");
}

TEST(LogEntryRecord, ExtendedRecordFieldsInOrder) {
    LogEntry entry = filled_entry();
    std::string record = entry.apache_Build();
    long long elapsed = static_cast<long long>(timeval_diff_ms(&entry.start_time, &entry.end_time));
    char date[64];
    time_t seconds = entry.end_time.tv_sec;
    struct tm local;
    localtime_r(&seconds, &local);
    strftime(date, sizeof date, "[%d/%b/%Y:%H:%M:%S]", &local);
    std::string start = std::to_string(entry.start_time.tv_sec) + ".045";
    EXPECT_EQ(record, "\"" + start + "-77-127.0.0.1-8080\" " + std::to_string(elapsed) +
                          " 10.1.2.3 \"alice\" \"77\" " + date +
                          " \"GET http://www.example.com/big.iso\" 200 5000000000 "
                          "\"http://www.example.com/\" \"Mozilla/5.0 (X11)\" "
                          "application/octet-stream \"keyword score 120\" \"staff,night\" "
                          "\"127.0.0.1:8080\"\n");
}

// No record shows the password of a URL's user part, in the URL or the
// Referer; the user name stays, and so does every URL without a password.
TEST(LogEntryRecord, AUrlsPasswordNeverReachesARecord) {
    const struct {
        const char* url;
        const char* shown;
    } cases[] = {
        {"ftp://alice:s3cret@ftp.example:21/pub/", "ftp://alice:***@ftp.example:21/pub/"},
        {"http://bob:p%40ss@h/x@y?z=1", "http://bob:***@h/x@y?z=1"},
        {"ftp://u:p@ss@[::1:21/", "ftp://u:***@[::1:21/"},
        // As a refused request line gives it, cut before its path.
        {"ftp://u:pw@h", "ftp://u:***@h"},
        {"ftp://alice@h/", "ftp://alice@h/"},
        {"http://h:8080/a:b@c", "http://h:8080/a:b@c"},
        {"/x?u=http://a:b@c", "/x?u=http://a:b@c"},
        {"-", "-"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        LogEntry entry = filled_entry();
        entry.url = c.url;
        entry.referer = c.url;
        std::string native = entry.Build();
        std::string extended = entry.apache_Build();
        EXPECT_NE(native.find(std::string(" GET ") + c.shown + " alice "), std::string::npos)
            << native;
        EXPECT_NE(extended.find(std::string("\"GET ") + c.shown + "\" 200 5000000000 \"" +
                                c.shown + "\""),
                  std::string::npos)
            << extended;
        // The field itself is left as it was.
        EXPECT_EQ(entry.url, c.url);
    }
    // Hidden, then escaped: a password holding a blank hides it too.
    LogEntry entry = filled_entry();
    entry.url = "ftp://u:a b@h/\n";
    EXPECT_NE(entry.Build().find(" GET ftp://u:***@h/\\x0A alice "), std::string::npos);
}

TEST(LogEntryRecord, ResetKeepsConnectionFieldsAndClearsRequestFields) {
    LogEntry entry = filled_entry();
    entry.start_time = {5, 0};
    entry.Reset();
    EXPECT_GT(entry.start_time.tv_sec, 5);
    EXPECT_EQ(entry.cache_code, 0u);
    EXPECT_EQ(entry.peer_code, 0u);
    EXPECT_EQ(entry.status, 0);
    EXPECT_EQ(entry.size, 0);
    for (const std::string* reset : {&entry.url, &entry.peer, &entry.mime, &entry.filter_name,
                                     &entry.filtering_reason, &entry.profiles})
        EXPECT_EQ(*reset, "-");
    EXPECT_EQ(entry.client, "10.1.2.3");
    EXPECT_EQ(entry.method, "GET");
    EXPECT_EQ(entry.username, "alice");
    EXPECT_EQ(entry.useragent, "Mozilla/5.0 (X11)");
    EXPECT_EQ(entry.referer, "http://www.example.com/");
    EXPECT_EQ(entry.interface_ip, "127.0.0.1");
    EXPECT_EQ(entry.interface_port, "8080");
    EXPECT_EQ(entry.client_id, 77u);
}

// The record of the next request on a connection: nothing the earlier
// request named (its user, agent, Referer, method, client name) stays with
// it; the connection's own fields do. Written at once, a fresh record's
// words stand for them.
TEST(LogEntryRecord, StartRequestKeepsNothingTheEarlierRequestNamed) {
    LogEntry entry = filled_entry();
    entry.start_time = {5, 0};
    entry.StartRequest("127.0.0.9");
    EXPECT_GT(entry.start_time.tv_sec, 5);
    EXPECT_EQ(entry.cache_code, 0u);
    EXPECT_EQ(entry.status, 0);
    EXPECT_EQ(entry.size, 0);
    for (const std::string* reset : {&entry.url, &entry.peer, &entry.mime, &entry.filter_name,
                                     &entry.filtering_reason, &entry.profiles,
                                     &entry.username, &entry.useragent, &entry.referer})
        EXPECT_EQ(*reset, "-");
    EXPECT_EQ(entry.method, "");
    EXPECT_EQ(entry.client, "127.0.0.9");
    EXPECT_EQ(entry.interface_ip, "127.0.0.1");
    EXPECT_EQ(entry.interface_port, "8080");
    EXPECT_EQ(entry.client_id, 77u);
    std::string extended = entry.apache_Build();
    EXPECT_NE(extended.find(" 127.0.0.9 \"-\" \"77\" "), std::string::npos) << extended;
    EXPECT_NE(extended.find(" 0 0 \"-\" \"-\" - "), std::string::npos) << extended;
}

// Neither a line of its own nor a field of its own: control characters, and
// the blanks and quotes that would end a field early, are written as \xHH.
TEST(LogEntryRecord, ControlCharactersCannotForgeRecords) {
    LogEntry entry = filled_entry();
    entry.username = "bob\n1.000 0 6.6.6.6 TCP_HIT/200";
    entry.useragent = "agent\r\x7f \"x\"";
    entry.client = "<script>x</script> \"quoted\" 1.2.3.4";
    std::string native = entry.Build();
    std::string extended = entry.apache_Build();
    for (const std::string& record : {native, extended})
        EXPECT_EQ(record.find('\n'), record.size() - 1) << record;
    EXPECT_NE(native.find(" <script>x</script>\\x20\"quoted\"\\x201.2.3.4 TCP_MISS/200 "),
              std::string::npos)
        << native;
    EXPECT_NE(native.find(" bob\\x0A1.000\\x200\\x206.6.6.6\\x20TCP_HIT/200 DIRECT/"),
              std::string::npos)
        << native;
    EXPECT_NE(extended.find(" <script>x</script>\\x20\\x22quoted\\x22\\x201.2.3.4 \""),
              std::string::npos)
        << extended;
    EXPECT_NE(extended.find("\"bob\\x0A1.000 0 6.6.6.6 TCP_HIT/200\""), std::string::npos)
        << extended;
    EXPECT_NE(extended.find("\"agent\\x0D\\x7F \\x22x\\x22\""), std::string::npos) << extended;
}

TEST(LogEntryRecord, OverlongMethodIsCutAtTheEndOfTheArea) {
    LogEntry entry;
    entry.method = std::string(5000, 'M'); // not counted in the extended area
    std::string record = entry.apache_Build();
    size_t texts = entry.client.size() + entry.username.size() + entry.url.size() +
                   entry.useragent.size() + entry.referer.size() + entry.mime.size() +
                   entry.filter_name.size() + entry.filtering_reason.size() +
                   entry.profiles.size();
    EXPECT_EQ(record.size(), texts + 1023 - 1 + 1); // the cut record keeps its line end
    EXPECT_EQ(record.compare(0, 1, "\""), 0);
    EXPECT_EQ(record.back(), '\n');
}

// Both access logs in a private directory, with the error log beside them.
class AccessLogFiles : public logtest::LogDirTest {
protected:
    std::string native_path;
    std::string extended_path;

    void SetUp() override {
        LogDirTest::SetUp();
        native_path = dir + "/access.log";
        extended_path = dir + "/extended.log";
        snprintf(slogfile, sizeof slogfile, "%s", native_path.c_str());
        snprintf(elogfile, sizeof elogfile, "%s", extended_path.c_str());
        slogfd = elogfd = -1;
        slogsize = elogsize = 0;
    }

    void TearDown() override {
        for (int* fd : {&slogfd, &elogfd})
            if (*fd != -1) {
                close(*fd);
                *fd = -1;
            }
        slogfile[0] = elogfile[0] = '\0';
        LogDirTest::TearDown();
    }

    static void write_both(LogEntry& entry) {
        entry.Write();
        entry.apache_Write();
    }
};

TEST_F(AccessLogFiles, NewFilesStartWithLegendThenOneRecordPerLine) {
    LogEntry entry = filled_entry();
    write_both(entry);
    entry.url = "http://second.example/";
    write_both(entry);

    std::string native = read_file(native_path);
    ASSERT_EQ(native.compare(0, legend_native().size(), legend_native()), 0);
    std::vector<std::string> lines = file_lines(native_path);
    ASSERT_EQ(lines.size(), 3u); // legend, two records
    EXPECT_NE(lines[1].find(" http://www.example.com/big.iso "), std::string::npos);
    EXPECT_NE(lines[2].find(" http://second.example/ "), std::string::npos);
    EXPECT_EQ(native.back(), '\n'); // the newest record is whole
    EXPECT_EQ(slogsize, static_cast<int64_t>(native.size()));

    std::string extended = read_file(extended_path);
    ASSERT_EQ(extended.compare(0, legend_extended().size(), legend_extended()), 0);
    EXPECT_EQ(file_lines(extended_path).size(), 3u);
    EXPECT_EQ(elogsize, static_cast<int64_t>(extended.size()));
}

TEST_F(AccessLogFiles, AnExistingFileGoesOnOnALineOfItsOwn) {
    // A file written by an earlier version ends without its last line end
    // (its records began with one): the line end comes first. The legend
    // goes only into an empty file.
    const struct {
        const char* what;
        const char* before; // NULL: no file
        const char* kept;   // what precedes the new record
    } cases[] = {
        {"no file", nullptr, nullptr},
        {"empty file", "", nullptr},
        {"written the old way", "#legend\n\n1.000 0 a TCP_MISS/200 0 GET u - DIRECT/x -",
         "#legend\n\n1.000 0 a TCP_MISS/200 0 GET u - DIRECT/x -\n"},
        {"whole lines", "#legend\n1.000 0 a TCP_MISS/200 0 GET u - DIRECT/x -\n",
         "#legend\n1.000 0 a TCP_MISS/200 0 GET u - DIRECT/x -\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        unlink(native_path.c_str());
        if (c.before != nullptr)
            std::ofstream(native_path) << c.before;
        LogEntry entry = filled_entry();
        entry.Write();
        std::string record = read_file(native_path);
        std::string head = c.kept != nullptr ? c.kept : legend_native();
        ASSERT_EQ(record.compare(0, head.size(), head), 0) << record;
        record = record.substr(head.size());
        EXPECT_EQ(record.find('\n'), record.size() - 1) << record;
        EXPECT_NE(record.find(" http://www.example.com/big.iso "), std::string::npos) << record;
        EXPECT_EQ(slogsize, static_cast<int64_t>(read_file(native_path).size()));
        close(slogfd);
        slogfd = -1;
    }
}

// logrotate's copytruncate empties the file under the open log: the next
// records start the file again, without a hole where the copied ones were,
// and the log is not taken for full by the bytes it wrote before.
TEST_F(AccessLogFiles, ALogEmptiedUnderItGoesOnFromItsStart) {
    PROCESS_OLD_LOGS = 0;
    LOG_SIZE_LIMIT = 1500;
    LogEntry entry = filled_entry();
    entry.start_time.tv_sec -= 1000000; // records of one length: ten digits of elapsed time
    for (int i = 0; i < 6; i++)
        entry.Write();
    size_t record = file_lines(native_path)[1].size() + 1;
    ASSERT_LT(legend_native().size() + 6 * record, 1500u);
    ASSERT_EQ(truncate(native_path.c_str(), 0), 0);
    for (int i = 0; i < 6; i++) // counted past the limit, but the file is not full
        entry.Write();
    std::string text = read_file(native_path);
    EXPECT_EQ(text.size(), 6 * record);
    EXPECT_EQ(text.find('\0'), std::string::npos);
    EXPECT_EQ(file_lines(native_path).size(), 6u);
    EXPECT_NE(slogfd, -1);
    while (read_file(native_path).size() + record < 1500)
        entry.Write();
    entry.Write(); // the record that fills it: written, then the log deleted
    EXPECT_EQ(slogfd, -1);
    EXPECT_EQ(list_dir(dir), std::vector<std::string>{});
}

TEST_F(AccessLogFiles, EmptyPathWritesNothing) {
    slogfile[0] = elogfile[0] = '\0';
    LogEntry entry;
    write_both(entry);
    EXPECT_EQ(slogfd, -1);
    EXPECT_EQ(elogfd, -1);
    EXPECT_EQ(list_dir(dir), std::vector<std::string>{});
}

TEST_F(AccessLogFiles, OpenFailureIsLoggedPerRecordAndTheNextRecordTriesAgain) {
    std::string missing = dir + "/no-such-dir";
    snprintf(slogfile, sizeof slogfile, "%s/access.log", missing.c_str());
    snprintf(elogfile, sizeof elogfile, "%s/extended.log", missing.c_str());
    LogEntry entry;
    write_both(entry);
    write_both(entry);
    std::vector<std::string> lines = file_lines(log_path);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(logtest::after_stamp(lines[0]),
              " [0] error: [system: open64:2:No such file or directory], in Write, unable to open "
              "logfile " + missing + "/access.log");
    EXPECT_EQ(logtest::after_stamp(lines[1]),
              " [0] error: [system: s_open64:2:No such file or directory], in apache_Write, unable "
              "to open file " + missing + "/extended.log");

    ASSERT_EQ(mkdir(missing.c_str(), 0755), 0);
    write_both(entry);
    EXPECT_EQ(file_lines(slogfile).size(), 2u); // legend, record
    EXPECT_EQ(file_lines(log_path).size(), 4u);
}

TEST_F(AccessLogFiles, RotationDeletesWhenAskedTo) {
    LOG_SIZE_LIMIT = 200;
    PROCESS_OLD_LOGS = 0;
    LogEntry entry = filled_entry();
    entry.Write(); // legend and record pass 200 bytes: written, then deleted
    EXPECT_EQ(slogfd, -1);
    EXPECT_EQ(list_dir(dir), std::vector<std::string>{});
    LOG_SIZE_LIMIT = 52428800;
    entry.Write(); // a new file, legend first
    EXPECT_EQ(read_file(native_path).compare(0, legend_native().size(), legend_native()), 0);
    EXPECT_EQ(file_lines(native_path).size(), 2u);
}

TEST_F(AccessLogFiles, RotationKeepsEveryMovedLogAndQueuesItForCompression) {
    for (int mode : {1, 2}) {
        SCOPED_TRACE(mode);
        zip_list.clear();
        PROCESS_OLD_LOGS = mode;
        LOG_SIZE_LIMIT = 300;
        LogEntry entry = filled_entry();
        for (int i = 0; i < 3; i++) { // three rotations, most likely in one second
            entry.url = "http://example.com/record-" + std::to_string(i);
            entry.apache_Write();
        }
        std::vector<std::string> rotated;
        for (const std::string& name : list_dir(dir))
            if (std::regex_match(name, std::regex("[0-9]{14}-extended\\.log(\\.[0-9]+)?")))
                rotated.push_back(name);
        ASSERT_EQ(rotated.size(), 3u);
        std::string all;
        for (const std::string& name : rotated) {
            std::string content = read_file(dir + "/" + name);
            EXPECT_EQ(content.compare(0, legend_extended().size(), legend_extended()), 0);
            all += content;
        }
        for (int i = 0; i < 3; i++)
            EXPECT_NE(all.find("record-" + std::to_string(i) + "\""), std::string::npos);
        EXPECT_EQ(zip_list.size(), mode == 1 ? 3u : 0u);
        for (const std::string& name : rotated)
            unlink((dir + "/" + name).c_str());
    }
}

// `writers` threads each write `records` native records, the URL of record
// r of thread w being "http://w<w>.example/<r>".
void write_from_threads(int writers, int records) {
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; w++)
        threads.emplace_back([w, records] {
            LogEntry entry = filled_entry();
            for (int r = 0; r < records; r++) {
                entry.url = "http://w" + std::to_string(w) + ".example/" + std::to_string(r);
                entry.Write();
            }
        });
    for (std::thread& t : threads)
        t.join();
}

// Records of several threads leave in shared writes; the log still rotates
// after the record that fills it: with a limit of one byte every kept log
// holds its legend and exactly one record.
TEST_F(AccessLogFiles, SharedWritesRotateAfterTheRecordThatFillsTheLog) {
    PROCESS_OLD_LOGS = 2;
    LOG_SIZE_LIMIT = 1;
    const int writers = 4, records = 30;
    size_t descriptors = logtest::open_descriptors();
    write_from_threads(writers, records);
    // Each full log is closed once the log's mutex is let go.
    EXPECT_LE(logtest::open_descriptors(), descriptors + 2);
    size_t kept = 0;
    for (const std::string& name : list_dir(dir)) {
        if (!std::regex_match(name, std::regex("[0-9]{14}-access\\.log(\\.[0-9]+)?")))
            continue;
        kept++;
        std::vector<std::string> lines = file_lines(dir + "/" + name);
        ASSERT_EQ(lines.size(), 2u) << name; // legend, one record
        EXPECT_NE(lines[1].find("http://w"), std::string::npos) << name;
    }
    EXPECT_EQ(kept, static_cast<size_t>(writers * records));
}

TEST_F(AccessLogFiles, ConcurrentWritersNeverMixRecords) {
    const int writers = 8, records = 200;
    write_from_threads(writers, records);
    std::vector<std::string> lines = file_lines(native_path);
    ASSERT_EQ(lines.size(), 1u + writers * records);
    std::regex record(
        "[0-9]+\\.045 -?[0-9]+ 10\\.1\\.2\\.3 TCP_MISS/200 5000000000 GET "
        "http://w[0-9]\\.example/[0-9]+ alice DIRECT/www\\.example\\.com application/octet-stream");
    for (size_t i = 1; i < lines.size(); i++)
        ASSERT_TRUE(std::regex_match(lines[i], record)) << lines[i];
}

// ---- A log on a full disk ------------------------------------------------------
//
// The file-size limit (RLIMIT_FSIZE) stands for the disk: a write past it is
// cut at the exact byte and then fails (EFBIG), as on a full file system
// (ENOSPC); raising it again is room coming back.

class DiskLimit {
public:
    DiskLimit() {
        signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &saved_);
    }
    ~DiskLimit() { room(); }
    void full_at(off_t bytes) {
        struct rlimit limit = saved_;
        limit.rlim_cur = static_cast<rlim_t>(bytes);
        EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    }
    void room() { setrlimit(RLIMIT_FSIZE, &saved_); }

private:
    struct rlimit saved_;
};

off_t size_of(const std::string& path) {
    struct stat status;
    return stat(path.c_str(), &status) == 0 ? status.st_size : 0;
}

struct WhichLog {
    const char* name;
    bool extended;
};

const WhichLog BOTH_LOGS[] = {{"native", false}, {"extended", true}};

// One access log on a full disk; what the error log says is read from the
// log buffer (the error log's file would meet the same limit).
class FullDisk : public AccessLogFiles {
protected:
    bool extended = false;

    void SetUp() override {
        AccessLogFiles::SetUp();
        logfile[0] = '\0';
    }

    const std::string& path() const { return extended ? extended_path : native_path; }
    const char* writer() const { return extended ? "apache_Write" : "Write"; }
    std::string legend() const { return extended ? legend_extended() : legend_native(); }

    void write_one(LogEntry& entry, int n) {
        entry.url = "http://www.example.com/record-" + std::to_string(n);
        if (extended)
            entry.apache_Write();
        else
            entry.Write();
    }

    // The numbers of the records in the log, in order; every line must be
    // the legend or a whole record.
    std::vector<int> records_in_log() {
        std::string text = read_file(path());
        EXPECT_TRUE(text.empty() || text.back() == '\n') << text;
        std::vector<std::string> lines = file_lines(path());
        std::vector<int> numbers;
        std::regex native_record("[0-9]+\\.045 -?[0-9]+ 10\\.1\\.2\\.3 TCP_MISS/200 5000000000 GET "
                                 "http://www\\.example\\.com/record-([0-9]+) alice "
                                 "DIRECT/www\\.example\\.com application/octet-stream");
        std::regex extended_record("\"[0-9]+\\.045-77-127\\.0\\.0\\.1-8080\" -?[0-9]+ 10\\.1\\.2\\.3 "
                                   "\"alice\" \"77\" \\[[^\\]]+\\] \"GET "
                                   "http://www\\.example\\.com/record-([0-9]+)\" 200 5000000000 .*"
                                   "\"127\\.0\\.0\\.1:8080\"");
        const std::regex& record = extended ? extended_record : native_record;
        for (size_t i = 0; i < lines.size(); i++) {
            if (i == 0) {
                EXPECT_EQ(lines[0] + "\n", legend());
                continue;
            }
            std::smatch match;
            if (!std::regex_match(lines[i], match, record)) {
                ADD_FAILURE() << "not a whole record: " << lines[i];
                continue;
            }
            numbers.push_back(std::stoi(match[1]));
        }
        return numbers;
    }

    // What the error log said, oldest first, without time stamps.
    // Whether a line is the record of request n (its URL ends at a blank in
    // the native record, at a quote in the extended one).
    static bool names_record(const std::string& line, int n) {
        std::string url = "/record-" + std::to_string(n);
        size_t at = line.find(url);
        return at != std::string::npos && at + url.size() < line.size() &&
               (line[at + url.size()] == ' ' || line[at + url.size()] == '"');
    }

    std::vector<std::string> error_lines() {
        std::vector<std::string> lines;
        for (const std::string& line : logtest::buffered(log_buffer))
            lines.insert(lines.begin(), logtest::after_stamp(line));
        return lines;
    }

    std::string failure_line() {
        return " [0] error: [system: write:" + std::to_string(EFBIG) +
               ":File too large], in " + writer() + ", unable to write logfile " + path() +
               ": its records wait until it can be written";
    }

    std::string resumed_line(size_t lost) {
        return " [0] error: logfile " + path() + " written again, " + std::to_string(lost) +
               " records lost";
    }
};

class AccessLogOnAFullDisk : public FullDisk, public ::testing::WithParamInterface<WhichLog> {
protected:
    void SetUp() override {
        FullDisk::SetUp();
        extended = GetParam().extended;
    }
};

// The log, and how many bytes of the next record fit before the disk is
// full.
class AccessLogCutByAFullDisk : public FullDisk,
                                public ::testing::WithParamInterface<std::tuple<WhichLog, int>> {
protected:
    void SetUp() override {
        FullDisk::SetUp();
        extended = std::get<0>(GetParam()).extended;
    }
};

// Wherever the disk fills up, records are neither cut nor spliced: those
// that do not fit wait, whole, and go in, in order, once there is room.
// The error log says once that the log cannot be written and why, and once
// that it is written again.
TEST_P(AccessLogCutByAFullDisk, RecordsWaitWholeAndGoInOnceThereIsRoom) {
    int cut_at = std::get<1>(GetParam());
    LogEntry entry = filled_entry();
    DiskLimit disk;
    int n = 0;
    for (; n < 3; n++)
        write_one(entry, n);
    disk.full_at(size_of(path()) + cut_at);
    for (; n < 8; n++)
        write_one(entry, n);
    EXPECT_EQ(records_in_log(), (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(error_lines(), std::vector<std::string>{failure_line()});

    disk.room();
    write_one(entry, n++);
    EXPECT_EQ(records_in_log(), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(error_lines(), (std::vector<std::string>{failure_line(), resumed_line(0)}));

    // Failing again is said again.
    disk.full_at(size_of(path()) + cut_at);
    write_one(entry, n++);
    EXPECT_EQ(error_lines(),
              (std::vector<std::string>{failure_line(), resumed_line(0), failure_line()}));
    EXPECT_EQ(records_in_log().size(), 9u);
}

INSTANTIATE_TEST_SUITE_P(EachLogAndCut, AccessLogCutByAFullDisk,
                         ::testing::Combine(::testing::ValuesIn(BOTH_LOGS),
                                            ::testing::Values(0, 1, 37, 80)),
                         [](const ::testing::TestParamInfo<std::tuple<WhichLog, int>>& info) {
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    std::to_string(std::get<1>(info.param));
                         });

// A new file on a full disk gets its legend, whole, before its first
// record; an old file whose last line has no line end gets it before the
// first record, not a record spliced onto that line.
TEST_P(AccessLogOnAFullDisk, WhatANewOrOldFileLacksGoesInFirst) {
    for (const char* before : {"", "cut by a crash"}) {
        SCOPED_TRACE(before);
        std::string file = dir + "/" + (before[0] == '\0' ? "new.log" : "old.log");
        snprintf(extended ? elogfile : slogfile, sizeof slogfile, "%s", file.c_str());
        if (before[0] != '\0') {
            FILE* old = fopen(file.c_str(), "w");
            ASSERT_NE(old, nullptr);
            fputs(before, old);
            fclose(old);
        }
        LogEntry entry = filled_entry();
        DiskLimit disk;
        disk.full_at(size_of(file) + (before[0] == '\0' ? 5 : 0));
        write_one(entry, 0);
        EXPECT_EQ(read_file(file), before);
        disk.room();
        write_one(entry, 1);
        std::vector<std::string> lines = file_lines(file);
        ASSERT_EQ(lines.size(), 3u) << read_file(file);
        EXPECT_EQ(lines[0], before[0] == '\0' ? legend().substr(0, legend().size() - 1)
                                              : std::string(before));
        EXPECT_TRUE(names_record(lines[1], 0)) << lines[1];
        EXPECT_TRUE(names_record(lines[2], 1)) << lines[2];
        // The next file is opened anew.
        int* fd = extended ? &elogfd : &slogfd;
        close(*fd);
        *fd = -1;
    }
}

// What waits is bounded: the records beyond the bound are lost whole, and
// counted when the log is written again; the oldest waited.
TEST_P(AccessLogOnAFullDisk, TheBacklogIsBoundedAndItsLossCounted) {
    LogEntry entry = filled_entry();
    entry.useragent = std::string(2000, 'u'); // 2 to 4 KiB a record
    entry.username = std::string(2000, 'n');
    DiskLimit disk;
    write_one(entry, 0);
    disk.full_at(size_of(path()));
    const int total = 1 + static_cast<int>(2 * ACCESS_LOG_BACKLOG_BYTES / 2000);
    for (int n = 1; n < total; n++)
        write_one(entry, n);
    disk.room();
    write_one(entry, total);
    std::vector<std::string> lines = file_lines(path());
    ASSERT_EQ(read_file(path()).back(), '\n');
    size_t in_file = lines.size() - 1; // after the legend
    EXPECT_GT(in_file, ACCESS_LOG_BACKLOG_BYTES / 5000);
    EXPECT_LT(in_file, static_cast<size_t>(total) / 2 + 10);
    for (size_t i = 1; i + 1 < lines.size(); i++)
        ASSERT_TRUE(names_record(lines[i], static_cast<int>(i) - 1)) << i;
    EXPECT_TRUE(names_record(lines.back(), total));
    EXPECT_EQ(error_lines().back(), resumed_line(static_cast<size_t>(total) + 1 - in_file));
}

// At the end of the process what still waits is lost, and said so; nothing
// reaches the file afterwards.
TEST_P(AccessLogOnAFullDisk, WhatStillWaitsAtTheEndIsCountedAsLost) {
    LogEntry entry = filled_entry();
    DiskLimit disk;
    write_one(entry, 0);
    disk.full_at(size_of(path()) + 10);
    for (int n = 1; n < 5; n++)
        write_one(entry, n);
    access_logs_close(1000);
    disk.room();
    EXPECT_EQ(error_lines().back(),
              " [0] error: [system: write:" + std::to_string(EFBIG) + ":File too large], in " +
                  writer() + ", unable to write logfile " + path() + ": 4 records lost at exit");
    write_one(entry, 5);
    EXPECT_EQ(records_in_log(), std::vector<int>{0});
}

INSTANTIATE_TEST_SUITE_P(EachLog, AccessLogOnAFullDisk, ::testing::ValuesIn(BOTH_LOGS),
                         [](const ::testing::TestParamInfo<WhichLog>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
