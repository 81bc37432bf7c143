// FTP directory listings: lines as real servers send them (vsftpd,
// pyftpdlib, ProFTPD, servers without a group column, links, odd names),
// unparsable and short lines, filtering and sorting.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/filebuf.h"
#include "ftp/ftp_list.h"
#include "support/log_test_support.h"

namespace {

class FtpListTest : public logtest::LogDirTest {
protected:
    void TearDown() override {
        dir_list_free(list);
        LogDirTest::TearDown();
    }

    dir_t* parse(const std::string& text) {
        Filebuf buffer;
        buffer.Add(text.data(), static_cast<unsigned>(text.size()));
        dir_list_free(list);
        list = dir_list_parse(&buffer);
        return list;
    }

    static std::vector<std::string> names(const dir_t* entry) {
        std::vector<std::string> all;
        for (; entry != nullptr; entry = entry->next)
            all.push_back(entry->name);
        return all;
    }

    // Names read backwards from the last entry, to check the prev links.
    static std::vector<std::string> names_backwards(const dir_t* entry) {
        std::vector<std::string> all;
        if (entry == nullptr)
            return all;
        while (entry->next != nullptr)
            entry = entry->next;
        for (; entry != nullptr; entry = entry->prev)
            all.insert(all.begin(), entry->name);
        return all;
    }

    std::vector<std::string> unparsable_lines() const {
        std::vector<std::string> found;
        const std::string marker = "FTP: unparsable ftp dir entry: ";
        for (const std::string& line : logtest::file_lines(log_path)) {
            std::string::size_type at = line.find(marker);
            if (at != std::string::npos)
                found.push_back(line.substr(at + marker.size()));
        }
        return found;
    }

    static struct tm local_day(int days_from_now) {
        time_t when = time(nullptr) + days_from_now * 86400;
        struct tm local;
        localtime_r(&when, &local);
        return local;
    }

    // The year of the last day `month`/`day` that is not ahead of tomorrow:
    // the year a date listed without one must have.
    static int recent_year(int month, int day) {
        struct tm tomorrow = local_day(1);
        bool ahead =
            month > tomorrow.tm_mon || (month == tomorrow.tm_mon && day > tomorrow.tm_mday);
        return tomorrow.tm_year - (ahead ? 1 : 0);
    }

    dir_t* list = nullptr;
};

struct LineCase {
    const char* server;
    const char* line;
    int is_dir;
    unsigned mode;
    const char* owner;
    const char* group;
    uint64_t size;
    int month; // tm_mon
    int day;
    int year; // tm_year, or -1 for the year of the last such day (no year given)
    int hour;
    int minute;
    const char* name;
};

const LineCase LINES[] = {
    {"vsftpd file", "-rw-r--r--    1 1000     1000           12 Dec 10 14:50 hello.txt", 0, 0x1a4,
     "1000", "1000", 12, 11, 10, -1, 14, 50, "hello.txt"},
    {"vsftpd directory", "drwxr-xr-x    2 0        0            4096 Jan 01  2020 pub", 1, 0x1ed,
     "0", "0", 4096, 0, 1, 120, 0, 0, "pub/"},
    {"vsftpd link", "lrwxrwxrwx    1 0        0               7 Mar 05  2019 bin -> usr/bin", 0,
     0x1ff, "0", "0", 7, 2, 5, 119, 0, 0, "bin"},
    {"pyftpdlib file", "-rw-rw-r--   1 alice    staff       10240 Feb 28 09:05 report.pdf", 0,
     0x1b4, "alice", "staff", 10240, 1, 28, -1, 9, 5, "report.pdf"},
    {"pyftpdlib directory", "drwxrwxr-x   3 alice    staff        4096 Nov 30  2021 archive", 1,
     0x1fd, "alice", "staff", 4096, 10, 30, 121, 0, 0, "archive/"},
    {"ProFTPD file over 4 GiB", "-rw-r--r--   1 ftp      ftp      5368709120 Jul 04  2022 disk.img",
     0, 0x1a4, "ftp", "ftp", 5368709120ull, 6, 4, 122, 0, 0, "disk.img"},
    {"name with doubled and trailing blanks",
     "-rw-r--r--   1 ftp      ftp             5 Jul 04  2022 my  notes .txt", 0, 0x1a4, "ftp", "ftp",
     5, 6, 4, 122, 0, 0, "my  notes .txt"},
    {"name with leading blanks",
     "-rw-r--r--   1 ftp      ftp             5 Jul 04  2022   lead .txt", 0, 0x1a4, "ftp", "ftp",
     5, 6, 4, 122, 0, 0, "  lead .txt"},
    {"set-id and sticky bits", "-rwsr-Sr-t   1 root     wheel           0 Aug 15  2018 odd", 0,
     0xfed, "root", "wheel", 0, 7, 15, 118, 0, 0, "odd"},
    {"link whose name starts with an arrow",
     "lrwxrwxrwx   1 ftp      ftp             3 Aug 15  2018 ->x -> y", 0, 0x1ff, "ftp", "ftp", 3,
     7, 15, 118, 0, 0, "->x"},
    {"CR LF line end", "-rw-r--r--   1 ftp      ftp            42 Sep 09  2017 dos.txt\r", 0, 0x1a4,
     "ftp", "ftp", 42, 8, 9, 117, 0, 0, "dos.txt"},
    {"tab separated", "-rw-r--r--\t1\tftp\tftp\t42\tSep\t09\t2017\ttabbed", 0, 0x1a4, "ftp", "ftp",
     42, 8, 9, 117, 0, 0, "tabbed"},
    {"no group column (eight columns)", "-rw-r--r--   1 owner        1024 Mar 11  2019 nogroup.txt",
     0, 0x1a4, "owner", "unknown", 1024, 2, 11, 119, 0, 0, "nogroup.txt"},
};

} // namespace

TEST_F(FtpListTest, RealServerLinesGiveEveryColumn) {
    for (const LineCase& c : LINES) {
        SCOPED_TRACE(c.server);
        ASSERT_NE(parse(std::string(c.line) + "\n"), nullptr);
        const dir_t& e = *list;
        EXPECT_EQ(e.next, nullptr);
        EXPECT_EQ(e.is_dir, c.is_dir);
        EXPECT_EQ(e.is_link, c.line[0] == 'l' ? 1 : 0);
        EXPECT_EQ(e.mode, c.mode);
        EXPECT_STREQ(e.owner, c.owner);
        EXPECT_STREQ(e.group, c.group);
        EXPECT_EQ(e.size, c.size);
        EXPECT_EQ(e.tm.tm_mon, c.month);
        EXPECT_EQ(e.tm.tm_mday, c.day);
        EXPECT_EQ(e.tm.tm_year, c.year == -1 ? recent_year(c.month, c.day) : c.year);
        EXPECT_EQ(e.tm.tm_hour, c.hour);
        EXPECT_EQ(e.tm.tm_min, c.minute);
        struct tm expected = e.tm;
        EXPECT_EQ(e.time, timegm(&expected));
        EXPECT_STREQ(e.name, c.name);
    }
    EXPECT_TRUE(unparsable_lines().empty());
}

// A date listed without a year is of the last months: never one that lies
// months ahead (December's files listed in January are last year's).
TEST_F(FtpListTest, ADateWithoutYearIsNeverMonthsAhead) {
    static const char* const MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const struct {
        int days_from_now;
        int years_back; // from the year of that day
    } cases[] = {{0, 0}, {-1, 0}, {-150, 0}, {10, 1}, {100, 1}, {300, 1}};
    for (const auto& c : cases) {
        struct tm day = local_day(c.days_from_now);
        char line[128];
        snprintf(line, sizeof line, "-rw-r--r-- 1 ftp ftp 1 %s %02d 12:00 f\n", MONTHS[day.tm_mon],
                 day.tm_mday);
        SCOPED_TRACE(line);
        ASSERT_NE(parse(line), nullptr);
        EXPECT_EQ(list->tm.tm_mon, day.tm_mon);
        EXPECT_EQ(list->tm.tm_mday, day.tm_mday);
        EXPECT_EQ(list->tm.tm_year, day.tm_year - c.years_back);
        EXPECT_LE(list->time, time(nullptr) + 2 * 86400);
    }
}

TEST_F(FtpListTest, AWholeListingKeepsItsOrderAndSkipsTotalAndEmptyLines) {
    parse("total 24\r\n"
          "drwxr-xr-x    2 1000     1000         4096 Dec 10 14:50 sub\r\n"
          "\r\n"
          "-rw-r--r--    1 1000     1000           12 Dec 10 14:50 hello.txt\r\n"
          "TOTAL 3\n"
          "lrwxrwxrwx    1 1000     1000            9 Dec 10 14:50 link -> hello.txt\r\n"
          "-rw-r--r--    1 1000     1000            0 Dec 10 14:50 last"); // no final newline
    std::vector<std::string> expected{"sub/", "hello.txt", "link", "last"};
    EXPECT_EQ(names(list), expected);
    EXPECT_EQ(names_backwards(list), expected);
    EXPECT_EQ(list->prev, nullptr);
    EXPECT_TRUE(unparsable_lines().empty());
}

// The layout is fixed by the first line; a later line too short for it is
// logged and skipped, the lines after it are still read.
TEST_F(FtpListTest, LinesShorterThanTheFirstAreSkippedNotHalfRead) {
    parse("lrwxrwxrwx    1 0        0               7 Mar 05  2019 bin -> usr/bin\n"
          "-rw-r--r--    1 0        0              12 Mar 05  2019\n"
          "-rw-r--r--    1 0        12 Mar 05  2019 eight\n"
          "drwx\n"
          "-rw-r--r--    1 0        0              12 Mar 05  2019 kept\n");
    EXPECT_EQ(names(list), (std::vector<std::string>{"bin", "kept"}));
    EXPECT_EQ(unparsable_lines(),
              (std::vector<std::string>{"-rw-r--r--    1 0        0              12 Mar 05  2019",
                                        "-rw-r--r--    1 0        12 Mar 05  2019 eight",
                                        "drwx"}));
}

// Lines the proxy cannot read before the first it can (a server's message,
// DOS-style lines, a line whose size is no number) decide no layout: they
// are logged and skipped, and every readable line after them is shown.
TEST_F(FtpListTest, UnreadableLinesBeforeTheFirstReadableOneAreSkipped) {
    const struct {
        const char* why;
        const char* text;
        std::vector<std::string> names;
        size_t logged;
    } cases[] = {
        {"a server's message first",
         "ls: cannot open\n-rw-r--r-- 1 ftp ftp 1 Jan 01 2020 a\n"
         "-rw-r--r-- 1 ftp ftp 2 Jan 01 2020 b\n",
         {"a", "b"}, 1},
        {"DOS-style lines among Unix ones",
         "01-15-24  10:30AM       <DIR>          pub\r\n"
         "drwxr-xr-x 2 ftp ftp 4096 Jan 01 2020 sub\r\n"
         "01-15-24  10:31AM                 1234 read me.txt\r\n"
         "-rw-r--r-- 1 ftp ftp 7 Jan 01 2020 kept file.txt\r\n",
         {"sub/", "kept file.txt"}, 2},
        {"nine words whose size is no number, then an eight-column listing",
         "this line has nine words and no size at all\n"
         "-rw-r--r-- 1 owner 5 Mar 11 2019 nogroup.txt\n",
         {"nogroup.txt"}, 1},
        {"the layout of the first readable line holds for the rest",
         "garbage\n"
         "-rw-r--r-- 1 ftp ftp 1 Jan 01 2020 nine\n"
         "-rw-r--r-- 1 ftp 1 Jan 01 2020 eight\n"
         "-rw-r--r-- 1 ftp ftp 3 Jan 01 2020 also nine\n",
         {"nine", "also nine"}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        size_t before = unparsable_lines().size();
        parse(c.text);
        EXPECT_EQ(names(list), c.names);
        EXPECT_EQ(names_backwards(list), c.names);
        EXPECT_EQ(unparsable_lines().size() - before, c.logged);
    }
}

TEST_F(FtpListTest, ListingsThatCannotBeReadGiveNothing) {
    const struct {
        const char* why;
        const char* text;
        size_t logged;
    } cases[] = {
        {"DOS-style lines only",
         "01-15-24  10:30AM       <DIR>          pub\r\n"
         "01-15-24  10:31AM                 1234 read me.txt\r\n", 2},
        {"a size that is not a number", "-rw-r--r-- 1 ftp ftp 1x Jan 01 2020 a\n", 1},
        {"a size beyond 64 bits", "-rw-r--r-- 1 ftp ftp 99999999999999999999 Jan 01 2020 a\n", 1},
        {"only a total line", "total 0\r\n", 0},
        {"an empty reply", "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        size_t before = unparsable_lines().size();
        EXPECT_EQ(parse(c.text), nullptr);
        EXPECT_EQ(unparsable_lines().size() - before, c.logged);
    }
    EXPECT_EQ(dir_list_parse(nullptr), nullptr);
}

// A listing comes in pieces cut anywhere: inside a word, between the CR and
// the LF of a line end, in the middle of a multi-byte name. Every way of
// cutting it reads as the whole does.
TEST_F(FtpListTest, AListingReadInPiecesOfAnySizeReadsAsTheWhole) {
    const std::string text =
        "total 3\r\n"
        "-rw-r--r--    1 ftp      ftp            12 Dec 10 14:50 hello.txt\r\n"
        "drwxr-xr-x    2 ftp      ftp          4096 Jan 01  2020 sub\r\n"
        "\r\n"
        "-rw-r--r--    1 ftp      ftp             5 Jan 01  2020 gr\xc3\xbc\xc3\x9f  e.txt\n"
        "lrwxrwxrwx    1 ftp      ftp             9 Jan 01  2020 link -> hello.txt\r\n"
        "-rw-r--r--    1 ftp      ftp             3 Jan 01  2020 last";
    const std::vector<std::string> expected{"hello.txt", "sub/", "gr\xc3\xbc\xc3\x9f  e.txt",
                                            "link", "last"};
    for (size_t step = 1; step <= text.size(); step++) {
        SCOPED_TRACE("pieces of " + std::to_string(step));
        DirListReader reader;
        for (size_t at = 0; at < text.size(); at += step)
            reader.Feed(text.data() + at, std::min(step, text.size() - at));
        reader.End(true);
        dir_list_free(list);
        list = reader.Take();
        ASSERT_EQ(names(list), expected);
        EXPECT_EQ(names_backwards(list), expected);
        EXPECT_EQ(list->next->next->size, 5u);
    }
    // A listing that broke off: its unended last line may be cut inside its
    // name ("last" of "last.txt"), and is left out.
    DirListReader cut;
    cut.Feed(text.data(), text.size());
    cut.End(false);
    dir_list_free(list);
    list = cut.Take();
    EXPECT_EQ(names(list), (std::vector<std::string>(expected.begin(), expected.end() - 1)));
    EXPECT_TRUE(unparsable_lines().empty());
}

// A file's entry is looked up in a listing of any size: only the first entry
// of exactly its name is kept, a directory's with its final "/", and once it
// is in, the rest of the listing is passed over.
TEST_F(FtpListTest, AWantedNameKeepsOnlyTheFirstEntryOfExactlyThatName) {
    const std::string text =
        "-rw-r--r-- 1 ftp ftp 11 Jan 01 2020 a\rb.txt\r\n"
        "-rw-r--r-- 1 ftp ftp 22 Jan 01 2020 a.txt \r\n"
        "-rw-r--r-- 1 ftp ftp 66 Jan 01 2020  a.txt\r\n"
        "drwxr-xr-x 2 ftp ftp 4096 Jan 01 2020 a.txt\r\n"
        "-rw-r--r-- 1 ftp ftp 33 Jan 01 2020 a.txt\r\n"
        "-rw-r--r-- 1 ftp ftp 44 Jan 01 2020 a.txt\r\n"
        "-rw-r--r-- 1 ftp ftp 55 Jan 01 2020 A.TXT\r\n";
    const struct {
        const char* wanted;
        int64_t size; // -1: not found
        int is_dir;
    } cases[] = {
        {"a.txt", 33, 0},    // not the names with a blank after or before it, nor the directory
        {" a.txt", 66, 0},
        {"a.txt/", 4096, 1}, // the directory
        {"a.txt ", 22, 0},
        {"a\rb.txt", 11, 0},
        {"a", -1, 0},        // the name before the CR is another name
        {"A.TXT", 55, 0},
        {"missing", -1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.wanted);
        DirListReader reader(c.wanted);
        reader.Feed(text.data(), text.size());
        EXPECT_EQ(reader.done(), c.size != -1);
        reader.End(true);
        dir_list_free(list);
        list = reader.Take();
        if (c.size == -1) {
            EXPECT_EQ(list, nullptr);
            continue;
        }
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(list->next, nullptr);
        EXPECT_STREQ(list->name, c.wanted);
        EXPECT_EQ(list->size, static_cast<uint64_t>(c.size));
        EXPECT_EQ(list->is_dir, c.is_dir);
    }
    // Once found, what follows is not read at all, however long.
    DirListReader reader("first");
    std::string first = "-rw-r--r-- 1 ftp ftp 1 Jan 01 2020 first\n";
    reader.Feed(first.data(), first.size());
    std::string endless(4 * DIR_LINE_MAX, 'x');
    for (int i = 0; i < 64; i++)
        reader.Feed(endless.data(), endless.size());
    reader.End(true);
    dir_list_free(list);
    list = reader.Take();
    ASSERT_NE(list, nullptr);
    EXPECT_STREQ(list->name, "first");
    EXPECT_TRUE(unparsable_lines().empty());
}

// A name cut short would stand for another file: a CR inside a name stays in
// it, and a line whose name cannot be had whole - it holds a NUL, its name
// is longer than any file system's, the line outgrows the line limit - is
// logged and skipped while the lines around it are read.
TEST_F(FtpListTest, NamesAreNeverCutIntoOtherNames) {
    const std::string prefix = "-rw-r--r-- 1 ftp ftp 7 Jan 01 2020 ";
    const std::string longest(2559, 'n');
    const struct {
        const char* why;
        std::string line;
        std::string name; // "": skipped and logged
    } cases[] = {
        {"a CR inside the name", prefix + "a\rb.txt\r\n", "a\rb.txt"},
        {"a CR ending the name before the line end", prefix + "cr\r\r\n", "cr\r"},
        {"a line feed alone ends the line", prefix + "lf.txt\n", "lf.txt"},
        {"the longest name kept", prefix + longest + "\r\n", longest},
        {"a NUL in the name", prefix + std::string("nul\0cut.txt\r\n", 13), ""},
        {"a name longer than that", prefix + longest + "n\r\n", ""},
        {"a line beyond the line limit", prefix + std::string(DIR_LINE_MAX, 'l') + "\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        size_t before = unparsable_lines().size();
        parse(prefix + "before\r\n" + c.line + prefix + "after\r\n");
        std::vector<std::string> expected{"before"};
        if (!c.name.empty())
            expected.push_back(c.name);
        expected.push_back("after");
        EXPECT_EQ(names(list), expected);
        EXPECT_EQ(unparsable_lines().size() - before, c.name.empty() ? 1u : 0u);
    }
}

TEST_F(FtpListTest, AddCopiesTheStringsAndMarksDirectories) {
    struct tm date = {};
    date.tm_year = 100;
    date.tm_mday = 1;
    char name[] = "dir";
    list = dir_list_add(nullptr, 1, 0755, "o", "g", 1, date, name);
    name[0] = 'X';
    dir_t* second = dir_list_add(list, 1, 0755, "o", "g", 2, date, "already/");
    dir_t* third = dir_list_add(list, 0, 0644, "o", "g", 3, date, "file");
    EXPECT_EQ(names(list), (std::vector<std::string>{"dir/", "already/", "file"}));
    EXPECT_EQ(third->prev, second);
    EXPECT_EQ(dir_list_find(list, "file"), third);
    EXPECT_EQ(dir_list_find(list, "fil"), nullptr);
    EXPECT_EQ(dir_list_find(list, "dir"), nullptr); // directories carry their "/"
    dir_list_free(third); // any entry frees the whole list
    list = nullptr;
    dir_list_free(nullptr);
}

namespace {

const char* const SORT_LISTING =
    "-rw-r--r--   1 ftp  ftp   300 Jan 03  2020 beta.txt\n"
    "drwxr-xr-x   2 ftp  ftp  4096 Jan 01  2020 Zeta\n"
    "-rw-r--r--   1 ftp  ftp    10 Jan 05  2020 alpha.txt\n"
    "drwxr-xr-x   2 ftp  ftp    64 Jan 04  2020 docs\n"
    "-rw-r--r--   1 ftp  ftp   300 Jan 02  2020 Gamma.txt\n";

} // namespace

TEST_F(FtpListTest, SortByEveryKeyAndOrder) {
    const struct {
        int order;
        int field;
        std::vector<std::string> expected;
    } cases[] = {
        {0, DIR_SORT_NAME, {"alpha.txt", "beta.txt", "docs/", "Gamma.txt", "Zeta/"}},
        {1, DIR_SORT_NAME, {"Zeta/", "Gamma.txt", "docs/", "beta.txt", "alpha.txt"}},
        // directories first; equal sizes keep the server's order
        {0, DIR_SORT_SIZE, {"docs/", "Zeta/", "alpha.txt", "beta.txt", "Gamma.txt"}},
        {1, DIR_SORT_SIZE, {"beta.txt", "Gamma.txt", "alpha.txt", "Zeta/", "docs/"}},
        {0, DIR_SORT_DATE, {"Zeta/", "Gamma.txt", "beta.txt", "docs/", "alpha.txt"}},
        {1, DIR_SORT_DATE, {"alpha.txt", "docs/", "beta.txt", "Gamma.txt", "Zeta/"}},
        {1, DIR_SORT_NONE, {"beta.txt", "Zeta/", "alpha.txt", "docs/", "Gamma.txt"}},
        {0, 7, {"beta.txt", "Zeta/", "alpha.txt", "docs/", "Gamma.txt"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "order " << c.order << " field " << c.field);
        parse(SORT_LISTING);
        list = dir_list_sort(list->next->next, c.order, c.field); // any entry will do
        EXPECT_EQ(names(list), c.expected);
        EXPECT_EQ(names_backwards(list), c.expected);
        EXPECT_EQ(list->prev, nullptr);
    }
    EXPECT_EQ(dir_list_sort(nullptr, 0, DIR_SORT_NAME), nullptr);
}

// A listing far too long for a quadratic sort: sorted and stable.
TEST_F(FtpListTest, LargeListingsSortStably) {
    const int count = 200000;
    struct tm date = {};
    date.tm_year = 120;
    date.tm_mday = 1;
    dir_t* last = nullptr;
    for (int i = 0; i < count; i++) {
        char name[32];
        snprintf(name, sizeof name, "f%06d", i);
        last = dir_list_add(last, 0, 0644, "o", "g", static_cast<uint64_t>((i * 7919) % 100), date,
                            name);
        if (list == nullptr)
            list = last;
    }
    list = dir_list_sort(list, 0, DIR_SORT_SIZE);
    int seen = 0;
    for (const dir_t* e = list; e != nullptr; e = e->next, seen++) {
        if (e->next == nullptr)
            continue;
        ASSERT_LE(e->size, e->next->size);
        if (e->size == e->next->size) {
            ASSERT_LT(strcmp(e->name, e->next->name), 0) << "equal sizes changed order";
        }
        ASSERT_EQ(e->next->prev, e);
    }
    EXPECT_EQ(seen, count);
}

TEST_F(FtpListTest, FilterRemovesMatchingNamesWithoutCase) {
    parse(SORT_LISTING);
    list = dir_list_filter(list, "\\.TXT$");
    EXPECT_EQ(names(list), (std::vector<std::string>{"Zeta/", "docs/"}));
    EXPECT_EQ(names_backwards(list), (std::vector<std::string>{"Zeta/", "docs/"}));

    list = dir_list_filter(list, "([");
    EXPECT_EQ(names(list), (std::vector<std::string>{"Zeta/", "docs/"})); // invalid: unchanged
    EXPECT_TRUE(logtest::read_file(log_path).find("failed to compile regular expression: ([") !=
                std::string::npos);

    list = dir_list_filter(list, "");
    EXPECT_EQ(list, nullptr); // matches everything
}
