// Filebuf: growth, editing, line lists, files, and gzip/deflate checked
// against the gzip command-line tool.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/filebuf.h"
#include "support/filebuf_test_support.h"
#include "core/log.h"

namespace {

using namespace filebuftest;

uint32_t le32(const std::string& bytes, size_t at) {
    // Reading through unsigned char stops bytes above 0x7f from being sign-extended. The four
    // bytes are combined least significant first, the order in which the gzip trailer stores its
    // CRC-32 and length.
    const unsigned char* p = (const unsigned char*)bytes.data() + at;
    return p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

// A process that ended with a non-zero status (every fatal state does).
bool failed_exit(int status) {
    // A death by signal fails this check because WIFEXITED is false; only an ordinary exit with a
    // non-zero status matches.
    return WIFEXITED(status) && WEXITSTATUS(status) != 0;
}

// Inside a death test: the fatal sequence's lines, echoed on standard output
// in the foreground, reach the stream the death test matches against.
void echo_log_to_stderr() {
    dup2(2, 1);
    // Unbuffered stdout means every line of the fatal sequence is already written to stderr when
    // the child exits, before the death test reads it.
    setvbuf(stdout, NULL, _IONBF, 0);
    daemonize = 0;
}

using FilebufFiles = FilesTest;
using FilebufLog = EchoedLogTest;

// ---------------------------------------------------------------- growth

TEST(FilebufGrowth, AddAllocatesOneStepAndShortenFitsTheData) {
    Filebuf buffer;
    EXPECT_EQ(buffer.size, 0u);
    EXPECT_EQ(buffer.capacity, 0u);
    // A new buffer owns no block until something is added.
    EXPECT_EQ(buffer.data, nullptr);
    EXPECT_EQ(buffer.content_type, nullptr);

    char* copy = buffer.Add("0123456789", 10);
    EXPECT_EQ(copy, buffer.data);
    EXPECT_EQ(buffer.size, 10u);
    // The first Add allocates one whole 64 KiB step, even for 10 bytes.
    EXPECT_EQ(buffer.capacity, 65536u);
    // Shorten reallocates the block to exactly the bytes held.
    buffer.Shorten();
    EXPECT_EQ(buffer.capacity, 10u);
    EXPECT_EQ(contents(buffer), "0123456789");

    char* tail = buffer.Add("ab", 2);
    // Add returns the address where the new bytes were placed, here offset 10. Growing past the
    // shortened block goes back to whole steps.
    EXPECT_EQ(tail, buffer.data + 10);
    EXPECT_EQ(contents(buffer), "0123456789ab");
    EXPECT_EQ(buffer.capacity, 65536u);
}

TEST(FilebufGrowth, ResizeGrowsGeometricallyAndShrinksLate) {
    struct Case {
        int first, second;
        unsigned capacity;
    } cases[] = {
        {65536, 65536, 65536},      // fits exactly: stays
        {65536, 65537, 131072},     // one byte over: twice the block
        {196608, 196609, 393216},   // twice the block, not the next step
        {65536, 300000, 327680},    // more than twice: the size, in steps
        {262144, 65536, 262144},    // four times the size: stays
        {262144, 100, 262144},      // four times the size in steps: stays
        {327680, 65536, 65536},     // more than four times: shrinks to the size
        {1048576, 200000, 1048576}, // four times the size in steps: stays
        {2097152, 200000, 262144},  // in steps
        {1, 200000, 262144},        // a first block is the size, in steps
    };
    for (const Case& c : cases) {
        Filebuf buffer;
        buffer.Resize(c.first);
        // A marker byte written before the second Resize shows that a reallocation kept the
        // contents.
        buffer.data[0] = 'k';
        buffer.Resize(c.second);
        EXPECT_EQ(buffer.size, (unsigned)c.second) << c.first << " -> " << c.second;
        EXPECT_EQ(buffer.capacity, c.capacity) << c.first << " -> " << c.second;
        EXPECT_EQ(buffer.data[0], 'k') << "contents survive a reallocation";
    }
}

TEST(FilebufGrowth, ResizeToZeroKeepsTheBlock) {
    Filebuf buffer;
    buffer.Add("abc", 3);
    char* block = buffer.data;
    buffer.Resize(0);
    EXPECT_EQ(buffer.size, 0u);
    // Resize(0) only sets the size to zero; the block and its capacity stay for the next Add.
    EXPECT_EQ(buffer.data, block);
    EXPECT_EQ(buffer.capacity, 65536u);
    buffer.Add("xy", 2);
    EXPECT_EQ(contents(buffer), "xy");

    Filebuf never_filled;
    // On a buffer that never had a block, Resize(0) allocates nothing, and Shorten has nothing to
    // do.
    never_filled.Resize(0);
    EXPECT_EQ(never_filled.data, nullptr);
    EXPECT_EQ(never_filled.size, 0u);
    never_filled.Shorten(); // nothing to fit, nothing to fail
    EXPECT_EQ(never_filled.data, nullptr);
}

// A small start holds nothing and grows by the step rule with its contents
// intact; a buffer that already has a block is left as it is.
TEST(FilebufGrowth, SmallStartGrowsByStepsAndLeavesABlockAlone) {
    Filebuf header;
    header.StartSmall();
    EXPECT_EQ(header.size, 0u);
    // StartSmall gives a capacity of 1 with no bytes held, so the first Add takes the normal step
    // rule (65536 here).
    EXPECT_EQ(header.capacity, 1u);
    header.Add("HTTP/1.1 200 OK\r\n", 17);
    header.Add("\r\n", 2);
    EXPECT_EQ(contents(header), "HTTP/1.1 200 OK\r\n\r\n");
    EXPECT_EQ(header.capacity, 65536u);

    Filebuf used;
    used.Add("abc", 3);
    char* block = used.data;
    // On a buffer that already owns a block, StartSmall keeps both the block and its bytes.
    used.StartSmall();
    EXPECT_EQ(used.data, block);
    EXPECT_EQ(contents(used), "abc");
}

TEST(FilebufGrowth, AddOfItsOwnBytesSurvivesTheBlockMoving) {
    Filebuf buffer;
    std::string half = random_bytes(50000, 1);
    fill(buffer, half);
    // The source of this Add is buffer.data itself. Growing from 50000 to 100000 bytes passes
    // 65536 and may move the block. The expected doubled content shows the source bytes still
    // arrive whole.
    buffer.Add(buffer.data, buffer.size); // needs a second 64 KiB step
    EXPECT_EQ(contents(buffer), half + half);
}

TEST(FilebufGrowth, AddfFormatsTextsOfAnyLengthWhole) {
    Filebuf buffer;
    buffer.Addf("%s=%d;", "answer", 42);
    buffer.Addf("%05u", 7u);
    EXPECT_EQ(contents(buffer), "answer=42;00007");

    // A row of a page around a long escaped URL keeps its closing markup.
    Filebuf row;
    std::string big(40000, 'z');
    row.Add("<", 1);
    // A 40000-character argument is far larger than a small formatting area, and the closing
    // "</td>" must still be there.
    row.Addf("<td>%s</td>", big.c_str());
    EXPECT_EQ(contents(row), "<<td>" + big + "</td>");

    // Either side of the small first area and of the 16 KiB area Addf once
    // cut at, and a text taken from the buffer itself.
    for (size_t length : {511u, 512u, 513u, 16383u, 16384u, 16385u}) {
        Filebuf sized;
        std::string text(length, 'q');
        // Making the last character 'e' means a result cut short by even one character fails the
        // comparison.
        text[length - 1] = 'e';
        sized.Addf("[%s]", text.c_str());
        EXPECT_EQ(contents(sized), "[" + text + "]") << length;
    }
    Filebuf own;
    own.Add(std::string(600, 'o').c_str(), 600);
    // The argument is the buffer's own data. Appending 601 bytes to 600 can move the block while
    // Addf formats, and the result must still hold both copies.
    own.Addf("%.*s|", static_cast<int>(own.size), own.data);
    EXPECT_EQ(contents(own), std::string(1200, 'o') + "|");
}

TEST(FilebufGrowth, TrimDropsTheFront) {
    Filebuf buffer;
    fill(buffer, "header|body");
    buffer.Trim(7);
    EXPECT_EQ(contents(buffer), "body");
    // Trim(0) changes nothing.
    buffer.Trim(0);
    EXPECT_EQ(contents(buffer), "body");

    Filebuf large;
    large.Resize(200000);
    // Trimming the whole size leaves an empty buffer.
    large.Trim(200000);
    EXPECT_EQ(large.size, 0u);
}

TEST(FilebufGrowth, SwapMovesTheBlockAndDupCopiesIt) {
    Filebuf a, b;
    fill(a, "first");
    fill(b, "second");
    a.content_type = strdup("text/html");
    char* block_b = b.data;
    // Swap gives `a` the block of `b` and leaves `b` with no block, size 0 and capacity 0. Content
    // types stay with their own buffers.
    a.Swap(&b);
    EXPECT_EQ(contents(a), "second");
    EXPECT_EQ(a.data, block_b);
    EXPECT_EQ(b.data, nullptr);
    EXPECT_EQ(b.size, 0u);
    EXPECT_EQ(b.capacity, 0u);
    EXPECT_STREQ(a.content_type, "text/html") << "content types stay";

    a.Swap(&a);
    EXPECT_EQ(contents(a), "second") << "swapping with itself changes nothing";

    Filebuf* copy = a.Dup();
    EXPECT_EQ(contents(*copy), "second");
    // Dup makes a new buffer with its own exact-size block and no content type; the caller deletes
    // it.
    EXPECT_EQ(copy->capacity, copy->size);
    EXPECT_NE(copy->data, a.data);
    EXPECT_EQ(copy->content_type, nullptr);
    delete copy;

    // Swapping with NULL leaves `a` empty.
    a.Swap(NULL);
    EXPECT_EQ(a.data, nullptr);
    EXPECT_EQ(a.size, 0u);

    Filebuf* empty = a.Dup();
    EXPECT_EQ(empty->size, 0u);
    EXPECT_EQ(empty->data, nullptr);
    delete empty;
}

TEST(FilebufGrowth, ImpossibleSizesEndInTheFatalSequence) {
    // Each block runs in a child process. The child must end through an assertion, whose message
    // names the source file and the function. The cases are: trimming 4 bytes from 3, resizing to
    // -1, and an Add whose new size would pass INT_MAX.
    EXPECT_EXIT(
        {
            echo_log_to_stderr();
            Filebuf buffer;
            buffer.Add("abc", 3);
            buffer.Trim(4);
        },
        failed_exit, "ASSERTION: src/filebuf:[0-9]+ in function Trim");
    EXPECT_EXIT(
        {
            echo_log_to_stderr();
            Filebuf buffer;
            buffer.Resize(-1);
        },
        failed_exit, "ASSERTION: src/filebuf:[0-9]+ in function Resize");
    EXPECT_EXIT(
        {
            echo_log_to_stderr();
            Filebuf buffer;
            buffer.size = INT_MAX - 10; // as if filled: no block is needed to refuse
            buffer.Add("0123456789abcdef", 16);
        },
        failed_exit, "ASSERTION: src/filebuf:[0-9]+ in function Add");
}

// ---------------------------------------------------------------- Replace

TEST(FilebufReplace, ReplacesTheRangeByTheText) {
    struct Case {
        int start, end;
        const char* text;
        const char* expected;
    } cases[] = {
        {2, 5, "ab", "01ab56789"},         // shorter
        {2, 5, "abcdef", "01abcdef56789"}, // longer
        {2, 5, "abc", "01abc56789"},       // same length
        {0, 0, "x", "x0123456789"},        // insert at the front
        {10, 10, "end", "0123456789end"},  // append
        {0, 10, "", ""},                   // delete all
        {3, 3, "", "0123456789"},          // nothing
    };
    for (const Case& c : cases) {
        Filebuf buffer;
        fill(buffer, "0123456789");
        // The half-open range [start, end) is replaced by the C string. Example: 2,5,"ab" keeps
        // "01", replaces "234" with "ab", and keeps "56789".
        buffer.Replace(c.start, c.end, c.text);
        EXPECT_EQ(contents(buffer), c.expected) << c.start << "," << c.end << " " << c.text;
    }
}

TEST(FilebufReplace, MovesTheTailAcrossABlockStep) {
    std::string original = random_bytes(65530, 2);
    std::string text(100, 'R');
    Filebuf buffer;
    fill(buffer, original);
    // 65530 bytes with one byte swapped for 100 gives 65629, past one step, so capacity doubles to
    // 131072.
    buffer.Replace(10, 11, text.c_str());
    EXPECT_EQ(contents(buffer), original.substr(0, 10) + text + original.substr(11));
    EXPECT_EQ(buffer.capacity, 131072u);
    // Back down to 65529 bytes: 131072 is not more than four times the rounded size of 65536, so
    // no reallocation happens.
    buffer.Replace(10, 110, "");
    EXPECT_EQ(contents(buffer), original.substr(0, 10) + original.substr(11));
    EXPECT_EQ(buffer.capacity, 131072u) << "a step back and forth reallocates nothing";
    std::string whole = contents(buffer);
    buffer.Replace(0, (int)buffer.size - 10, "");
    EXPECT_EQ(contents(buffer), whole.substr(whole.size() - 10));
    // Inserting 300000 bytes grows the block to 300010 rounded up to steps, 327680, which is more
    // than double 131072.
    buffer.Replace(0, 0, std::string(300000, 'x').c_str());
    EXPECT_EQ(buffer.size, 300010u);
    buffer.Replace(0, 299000, "");
    EXPECT_EQ(contents(buffer), std::string(1000, 'x') + whole.substr(whole.size() - 10));
    // 1010 bytes round up to 65536. 327680 is more than four times that, so the block shrinks,
    // following the same rule as the Resize table above.
    EXPECT_EQ(buffer.capacity, 65536u) << "a buffer far larger than its data gives it back";
}

// The body of a large upload read in socket-sized pieces: the block is
// reallocated a number of times logarithmic in the size, and the bytes the
// reallocations may copy (all that was held at each) stay within a small
// multiple of the body, where a fixed step copied the held bytes once per
// step (some 4.8 GB for 24 MB in 64 KiB pieces).
TEST(FilebufGrowth, AppendingABodyReallocatesLogarithmically) {
    struct Case {
        unsigned total, piece;
    } cases[] = {{24u << 20, 65536}, {24u << 20, 8192}, {3u << 20, 1000}, {100000, 7}};
    for (const Case& c : cases) {
        Filebuf buffer;
        std::string piece(c.piece, 'b');
        unsigned reallocations = 0;
        uint64_t could_copy = 0;
        unsigned capacity = 0;
        while (buffer.size < c.total) {
            // These are the bytes held before the Add, which is all a reallocation at that point
            // might have to copy.
            unsigned held = buffer.size;
            buffer.Add(piece.data(), piece.size());
            if (buffer.capacity != capacity) {
                reallocations++;
                could_copy += held;
                capacity = buffer.capacity;
            }
        }
        // steps is the body in 64 KiB steps, rounded up. logarithm is the smallest power of two
        // that covers it. For 24 MiB: 384 steps give 9, so at most 10 reallocations (65536 doubled
        // nine times is 32 MiB).
        unsigned steps = (c.total + 65535) / 65536;
        unsigned logarithm = 0;
        while ((1u << logarithm) < steps)
            logarithm++;
        EXPECT_LE(reallocations, logarithm + 1) << c.total << " in " << c.piece;
        EXPECT_LE(could_copy, 2 * (uint64_t)c.total) << c.total << " in " << c.piece;
        // Capacity stays a whole number of steps and at most about twice the data.
        EXPECT_LE(buffer.capacity, 2u * buffer.size + 65536) << "at most twice what it holds";
        EXPECT_EQ(buffer.capacity % 65536, 0u);
    }
}

// Reading into a buffer as the relays do, with the bound of a body's
// limit: it grows geometrically but never past the limit, and a body at
// the limit is held in the limit rounded up to a step.
TEST(FilebufGrowth, ABoundKeepsGrowthWithinTheLimit) {
    const uint64_t limit = 5000000;
    Filebuf buffer;
    unsigned reallocations = 0, capacity = 0;
    while (buffer.size <= limit) {
        unsigned old_size = buffer.size;
        unsigned want = 16384;
        // The last read is cut short so that the size lands exactly one byte past the limit,
        // enough to show that the body exceeds it.
        if (old_size + want > limit + 1)
            want = (unsigned)(limit + 1 - old_size);
        // The second argument caps how far Resize may grow the block, so doubling stops at the
        // bound.
        buffer.Resize((int)(old_size + want), limit + 1);
        memset(buffer.data + old_size, 'r', want);
        if (buffer.capacity != capacity) {
            reallocations++;
            capacity = buffer.capacity;
        }
        // With limit + 1 = 5000001 the cap is 77 steps, 5046272 bytes.
        ASSERT_LE(buffer.capacity, (limit + 1 + 65535) / 65536 * 65536);
    }
    EXPECT_EQ(buffer.size, limit + 1);
    EXPECT_LE(reallocations, 8u);
    // The finished data: no room kept ahead.
    buffer.Resize((int)limit, limit);
    EXPECT_EQ(buffer.capacity, (limit + 65535) / 65536 * 65536);
    EXPECT_EQ(buffer.data[limit - 1], 'r');
}

// CapacityAfterResize tells what Resize will do, whatever the block.
TEST(FilebufGrowth, CapacityAfterResizeTellsWhatResizeDoes) {
    const unsigned firsts[] = {0, 1, 65536, 131072, 393216, 1048576};
    const unsigned seconds[] = {0, 1, 65535, 65536, 65537, 262144, 300000, 2000000};
    // The bounds include FILEBUF_MAX_SIZE, a middle value, and 1, which is smaller than every
    // non-zero requested size.
    const uint64_t bounds[] = {FILEBUF_MAX_SIZE, 100000, 1};
    for (unsigned first : firsts)
        for (unsigned second : seconds)
            for (uint64_t most : bounds) {
                Filebuf buffer;
                if (first > 0)
                    buffer.Resize((int)first);
                uint64_t told = buffer.CapacityAfterResize(second, most);
                buffer.Resize((int)second, most);
                EXPECT_EQ(buffer.capacity, told) << first << " -> " << second << " within " << most;
                // Whatever the bound, the block still holds the requested size.
                EXPECT_GE(buffer.capacity, second);
            }
}

TEST(FilebufReplace, TextTakenFromTheBufferItself) {
    Filebuf buffer;
    fill(buffer, std::string("abc") + '\0' + std::string(70000, '.'));
    // The text is buffer.data, which reads as "abc" up to the embedded '\0'. The replaced range
    // runs from 3 to 70004, the end of the buffer, so the text lies inside the bytes being
    // replaced and moved.
    buffer.Replace(3, 3 + 70001, buffer.data); // "abc" replaces the rest
    EXPECT_EQ(contents(buffer), "abcabc");
}

TEST(FilebufReplace, RangesOutsideTheBufferAreRefused) {
    struct Case {
        int start, end;
        const char* text;
    } cases[] = {{-1, 2, "x"}, {5, 4, "x"}, {0, 11, "x"}, {11, 11, "x"}, {0, 1, NULL}};
    for (const Case& c : cases) {
        EXPECT_EXIT(
            {
                echo_log_to_stderr();
                Filebuf buffer;
                fill(buffer, "0123456789");
                buffer.Replace(c.start, c.end, c.text);
            },
            failed_exit, "ASSERTION: src/filebuf:[0-9]+ in function Replace")
            << c.start << "," << c.end;
    }
}

// ---------------------------------------------------------------- lines

std::vector<std::string> lines_of(STACK_T* first) {
    std::vector<std::string> lines;
    STACK_T* previous = NULL;
    for (STACK_T* line = first; line != NULL; line = line->next) {
        // Each line's prev must point back to the line visited before it, so the list is checked
        // in both directions.
        EXPECT_EQ(line->prev, previous);
        lines.push_back(line->text);
        previous = line;
    }
    return lines;
}

TEST(FilebufLines, SplitsAtNewlines) {
    struct Case {
        std::string text;
        std::vector<std::string> lines;
    } cases[] = {
        {"a\nb", {"a", "b"}},
        {"a\n", {"a"}},
        {"\n\n", {"", ""}},
        {"one\ntwo\n", {"one", "two"}},
        {"x", {"x"}},
        {"\r\nlast", {"\r", "last"}},
    };
    for (const Case& c : cases) {
        Filebuf buffer;
        fill(buffer, c.text);
        STACK_T* first = buffer.to_stack();
        EXPECT_EQ(lines_of(first), c.lines) << c.text;
        stack_free(first);
    }

    Filebuf never_filled;
    // A buffer with no block gives no list at all.
    EXPECT_EQ(never_filled.to_stack(), nullptr);

    Filebuf emptied;
    fill(emptied, "gone");
    emptied.Resize(0);
    STACK_T* single = emptied.to_stack();
    // A buffer with a block but no bytes gives one empty line, unlike a buffer that never had a
    // block.
    EXPECT_EQ(lines_of(single), std::vector<std::string>{""});
    stack_free(single);
}

TEST(FilebufLines, StackFreeStartsFromAnyLine) {
    Filebuf buffer;
    fill(buffer, "one\ntwo\nthree");
    STACK_T* first = buffer.to_stack();
    ASSERT_NE(first->next, nullptr);
    stack_free(first->next->next); // the leak checker of a sanitizer build sees the rest
    // stack_free accepts NULL.
    stack_free(NULL);

    EXPECT_EXIT(
        {
            echo_log_to_stderr();
            STACK_T* lines = buffer.to_stack();
            free(lines->next->text);
            lines->next->text = NULL;
            stack_free(lines);
        },
        failed_exit, "ASSERTION: src/misc:[0-9]+ in function stack_free");
}

// ---------------------------------------------------------------- files

TEST_F(FilebufFiles, SaveReplacesALongerFileWhole) {
    write_file(path("conf.xml"), std::string(5000, 'o') + "old tail");
    Filebuf buffer;
    fill(buffer, "<new/>");
    // Save returns the bytes written. The old 5008-byte file leaves no tail behind the 6 new
    // bytes.
    EXPECT_EQ(buffer.Save(path("conf.xml").c_str()), 6);
    EXPECT_EQ(read_file(path("conf.xml")), "<new/>");
    // Counting the directory entries other than conf.xml must give zero.
    EXPECT_EQ(run("ls -A '" + dir + "' | grep -v '^conf.xml$' | wc -l | grep -qx 0"), 0)
        << "no temporary file is left behind";
}

TEST_F(FilebufFiles, SaveKeepsModeAndLinksAndMakesNewFiles) {
    Filebuf buffer;
    fill(buffer, "payload");

    write_file(path("private"), "old");
    chmod(path("private").c_str(), 0600);
    EXPECT_EQ(buffer.Save(path("private").c_str()), 7);
    struct stat st;
    ASSERT_EQ(stat(path("private").c_str(), &st), 0);
    // Replacing an existing file keeps its permission bits.
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    ASSERT_EQ(symlink("private", path("link").c_str()), 0);
    fill(buffer, "through the link");
    EXPECT_EQ(buffer.Save(path("link").c_str()), 16);
    ASSERT_EQ(lstat(path("link").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link stays a link";
    // Saving through a symbolic link writes the file the link points to.
    EXPECT_EQ(read_file(path("private")), "through the link");

    // umask can only be read by setting it, so it is set and restored at once. A new file gets
    // 0644 minus this mask.
    mode_t mask = umask(022);
    umask(mask);
    EXPECT_EQ(buffer.Save(path("fresh").c_str()), 16);
    ASSERT_EQ(stat(path("fresh").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u & ~mask);

    Filebuf empty;
    // An empty buffer writes an empty file and returns 0.
    EXPECT_EQ(empty.Save(path("empty").c_str()), 0);
    EXPECT_EQ(read_file(path("empty")), "");

    // A directory that does not exist gives -1.
    EXPECT_EQ(buffer.Save(path("no/such/dir/file").c_str()), -1);
}

TEST_F(FilebufFiles, SaveWritesDevicesInPlace) {
    Filebuf buffer;
    fill(buffer, "discarded");
    // A character device is written to where it is, not replaced by a regular file.
    EXPECT_EQ(buffer.Save("/dev/null"), 9);
    struct stat st;
    ASSERT_EQ(stat("/dev/null", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
}

// The file-size limit makes the disk "full" after 100000 bytes.
static void limit_file_size() {
    // Ignoring SIGXFSZ makes a write past the limit fail with an error instead of ending the
    // process.
    signal(SIGXFSZ, SIG_IGN);
    // The 100000-byte limit is half of the 200000 bytes the child writes, so both saves run into
    // it.
    struct rlimit limit = {100000, 100000};
    setrlimit(RLIMIT_FSIZE, &limit);
}

TEST_F(FilebufFiles, AFailedSaveIsReportedAndKeepsTheOldFile) {
    write_file(path("keep"), "old contents");
    std::string target = path("keep");
    std::string dir_copy = dir;
    EXPECT_EXIT(
        {
            echo_log_to_stderr();
            limit_file_size();
            Filebuf buffer;
            buffer.Resize(200000);
            memset(buffer.data, 'n', buffer.size);
            int by_path = buffer.Save(target.c_str());
            int fd = open((dir_copy + "/direct").c_str(), O_WRONLY | O_CREAT, 0644);
            int by_descriptor = buffer.Save(fd);
            _exit(by_path == -1 && by_descriptor == -1 ? 0 : 3);
        },
        ::testing::ExitedWithCode(0), "failed to write file");
    // The failed save by path left the old file as it was.
    EXPECT_EQ(read_file(target), "old contents");
    EXPECT_EQ(run("ls -A '" + dir + "' | grep -v -e '^keep$' -e '^direct$' | wc -l | grep -qx 0"), 0)
        << "the temporary file is removed";
}

// Interrupts the writer again and again while it writes into a pipe that is
// drained slowly: every interrupted write that moved some bytes returns short.
static void on_signal(int) {}

struct PipeReader {
    // Read end of the pipe; the thread to interrupt; the bytes read so far.
    int fd;
    pthread_t writer;
    std::string received;
};

static void* drain_pipe(void* argument) {
    PipeReader* reader = (PipeReader*)argument;
    char piece[4096];
    for (;;) {
        // The writer is signalled before every read, so its blocking writes keep being cut off
        // after moving only part of their bytes.
        pthread_kill(reader->writer, SIGUSR1);
        ssize_t got = read(reader->fd, piece, sizeof(piece));
        // read returns 0 once the test closes the write end after Save, which ends the loop.
        if (got <= 0)
            break;
        reader->received.append(piece, (size_t)got);
    }
    return NULL;
}

TEST(FilebufSave, DescriptorWritesContinueAfterShortWrites) {
    struct sigaction action;
    memset(&action, 0, sizeof(action));
    action.sa_handler = on_signal; // no SA_RESTART: writes return early
    sigaction(SIGUSR1, &action, NULL);

    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    // 4 MiB is far more than a pipe holds at once, so Save has to write many times.
    std::string payload = random_bytes(4 << 20, 3);
    Filebuf buffer;
    fill(buffer, payload);
    PipeReader reader{ends[0], pthread_self(), {}};
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, NULL, drain_pipe, &reader), 0);
    EXPECT_EQ(buffer.Save(ends[1]), (int)payload.size());
    close(ends[1]);
    pthread_join(thread, NULL);
    close(ends[0]);
    // The handler is reset so that later tests do not run with it installed.
    signal(SIGUSR1, SIG_DFL);
    EXPECT_TRUE(reader.received == payload) << "received " << reader.received.size() << " bytes";
}

TEST_F(FilebufFiles, ReadAppendsTheWholeFile) {
    std::string big = random_bytes(300001, 4);
    write_file(path("big"), big);
    Filebuf buffer;
    fill(buffer, "prefix:");
    // Read appends after the bytes already held and returns the number of bytes it read.
    EXPECT_EQ(buffer.Read(path("big").c_str()), 300001);
    EXPECT_TRUE(contents(buffer) == "prefix:" + big);
    EXPECT_LE(buffer.capacity, buffer.size + 65536) << "a whole file keeps no room ahead";

    write_file(path("empty"), "");
    // An empty file returns 0 and leaves the 7 + 300001 bytes as they were.
    EXPECT_EQ(buffer.Read(path("empty").c_str()), 0);
    EXPECT_EQ(buffer.size, 7u + 300001u);

    // A file whose size the system does not know beforehand.
    Filebuf status;
    // Files under /proc report a size of 0, so the whole content comes only from reading until the
    // end of the file.
    EXPECT_GT(status.Read("/proc/self/status"), 0);
    EXPECT_NE(contents(status).find("Pid:"), std::string::npos);
}

TEST_F(FilebufFiles, ReadFailuresLeaveTheBufferAlone) {
    Filebuf buffer;
    fill(buffer, "kept");
    EXPECT_EQ(buffer.Read(path("missing").c_str()), -1);
    EXPECT_EQ(contents(buffer), "kept");
    // open succeeds on a directory, but read on it fails, so -1 is returned with the buffer
    // unchanged.
    EXPECT_EQ(buffer.Read(dir.c_str()), -1) << "a directory opens but cannot be read";
    EXPECT_EQ(contents(buffer), "kept");
}

// ---------------------------------------------------------------- zlib

// Wraps a raw deflate stream into a gzip member, as the gzip tool expects.
std::string gzip_member(const std::string& deflated, const std::string& clear) {
    // The same fixed ten-byte header the tests compare against, followed by the raw deflate
    // stream.
    std::string member("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10);
    member += deflated;
    uint32_t crc = (uint32_t)crc32(0L, (const Bytef*)clear.data(), (uInt)clear.size());
    uint32_t length = (uint32_t)clear.size();
    // The CRC-32 and then the length of the clear text, each as four bytes, least significant
    // first.
    for (uint32_t value : {crc, length})
        for (int i = 0; i < 4; i++)
            member += (char)(value >> (8 * i));
    return member;
}

TEST(FilebufZlib, GzipOfAbcHasTheFixedFraming) {
    Filebuf buffer;
    fill(buffer, "abc");
    ASSERT_EQ(buffer.Compress(FILEBUF_GZIP), 1);
    std::string packed = contents(buffer);
    // 18 bytes are the ten-byte header plus the eight-byte trailer, so anything shorter cannot be
    // a member.
    ASSERT_GE(packed.size(), 18u);
    EXPECT_EQ(packed.substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10));
    EXPECT_EQ(le32(packed, packed.size() - 8), (uint32_t)crc32(0L, (const Bytef*)"abc", 3));
    EXPECT_EQ(le32(packed, packed.size() - 4), 3u);
    ASSERT_EQ(buffer.Uncompress(FILEBUF_GZIP), 1);
    EXPECT_EQ(contents(buffer), "abc");
}

TEST(FilebufZlib, RoundTripsInBothModes) {
    for (int mode : {FILEBUF_DEFLATE, FILEBUF_GZIP}) {
        for (const auto& sample : coding_samples()) {
            Filebuf buffer;
            fill(buffer, sample.second);
            ASSERT_EQ(buffer.Compress(mode), 1) << sample.first;
            EXPECT_EQ(buffer.capacity % 65536, 0u);
            // After compressing, the block is fitted to within one step of the data.
            EXPECT_LE(buffer.capacity, buffer.size + 65536) << sample.first;
            if (sample.second.empty() && mode == FILEBUF_DEFLATE) {
                // An empty body compresses to a two-byte raw stream.
                EXPECT_EQ(contents(buffer), std::string("\x03\x00", 2)) << "an empty stream";
                continue; // an empty raw stream decodes to nothing: refused below
            }
            ASSERT_EQ(buffer.Uncompress(mode), 1) << sample.first << " mode " << mode;
            EXPECT_TRUE(contents(buffer) == sample.second) << sample.first << " mode " << mode;
        }
    }
}

TEST_F(FilebufFiles, GzipToolReadsWhatCompressWrites) {
    for (const auto& sample : coding_samples()) {
        Filebuf buffer;
        fill(buffer, sample.second);
        ASSERT_EQ(buffer.Compress(FILEBUF_GZIP), 1);
        ASSERT_EQ(buffer.Save(path("body.gz").c_str()), (int)buffer.size);
        // The gzip tool must decode what Compress wrote, byte for byte.
        ASSERT_EQ(run("gzip -dc '" + path("body.gz") + "' > '" + path("body") + "'"), 0) << sample.first;
        EXPECT_TRUE(read_file(path("body")) == sample.second) << sample.first;

        // The raw stream, framed by the test, must satisfy the gzip tool too.
        fill(buffer, sample.second);
        ASSERT_EQ(buffer.Compress(FILEBUF_DEFLATE), 1);
        write_file(path("raw.gz"), gzip_member(contents(buffer), sample.second));
        ASSERT_EQ(run("gzip -dc '" + path("raw.gz") + "' > '" + path("raw") + "'"), 0) << sample.first;
        EXPECT_TRUE(read_file(path("raw")) == sample.second) << sample.first;
    }
}

TEST_F(FilebufFiles, UncompressReadsWhatTheGzipToolWrites) {
    for (const auto& sample : coding_samples()) {
        write_file(path("page.html"), sample.second);
        // Stored with its file name: the header carries the FNAME field.
        ASSERT_EQ(run("gzip -9 -c '" + path("page.html") + "' > '" + path("named.gz") + "'"), 0);
        Filebuf buffer;
        ASSERT_EQ(buffer.Read(path("named.gz").c_str()), (int)read_file(path("named.gz")).size());
        // Byte 3 holds the header flags; 0x08 is the one the tool sets when it stores a file name.
        ASSERT_EQ((unsigned char)buffer.data[3] & 0x08, 0x08) << "FNAME flag set by the tool";
        ASSERT_EQ(buffer.Uncompress(FILEBUF_GZIP), 1) << sample.first;
        EXPECT_TRUE(contents(buffer) == sample.second) << sample.first;

        // Without a name the header is the fixed 10 bytes: what lies between
        // it and the trailer is the raw deflate stream.
        ASSERT_EQ(run("gzip -n -c < '" + path("page.html") + "' > '" + path("plain.gz") + "'"), 0);
        std::string plain = read_file(path("plain.gz"));
        ASSERT_EQ(plain[3], 0) << "no flags";
        // Dropping the 10-byte header and the 8-byte trailer leaves the raw deflate stream.
        fill(buffer, plain.substr(10, plain.size() - 18));
        ASSERT_EQ(buffer.Uncompress(FILEBUF_DEFLATE), 1) << sample.first;
        EXPECT_TRUE(contents(buffer) == sample.second) << sample.first;
    }
}

TEST_F(FilebufFiles, ConsecutiveGzipMembersFormOneBody) {
    write_file(path("a"), "first part, ");
    write_file(path("b"), compressible_text(100000));
    ASSERT_EQ(run("cd '" + dir + "' && gzip -c a > ab.gz && gzip -c b >> ab.gz"), 0);
    std::string expected = read_file(path("a")) + read_file(path("b"));
    ASSERT_EQ(run("gzip -dc '" + path("ab.gz") + "' > '" + path("ab") + "'"), 0);
    ASSERT_TRUE(read_file(path("ab")) == expected) << "the tool reads both members";
    Filebuf buffer;
    ASSERT_GT(buffer.Read(path("ab.gz").c_str()), 0);
    // Uncompress goes on past the first member's trailer and joins the two bodies.
    ASSERT_EQ(buffer.Uncompress(FILEBUF_GZIP), 1);
    EXPECT_TRUE(contents(buffer) == expected);

    // Bytes after the last member that are no member are ignored.
    fill(buffer, read_file(path("ab.gz")) + "\r\n\r\n");
    ASSERT_EQ(buffer.Uncompress(FILEBUF_GZIP), 1);
    EXPECT_TRUE(contents(buffer) == expected);
}

TEST_F(FilebufLog, CorruptGzipIsRefusedAndLeavesTheDataAlone) {
    std::string clear = compressible_text(50000);
    write_file(path("clear"), clear);
    ASSERT_EQ(run("gzip -n -c < '" + path("clear") + "' > '" + path("good.gz") + "'"), 0);
    std::string good = read_file(path("good.gz"));

    struct Case {
        const char* what;
        size_t at;         // byte to change, counted from the end when from_end
        bool from_end;
        unsigned char xor_with;
        const char* message;
    } cases[] = {
        {"CRC-32", 8, true, 0x01, "zlib: data error"},
        {"length", 4, true, 0x01, "zlib: data error"},
        {"method", 2, false, 0x01, "zlib: data error"},
        {"reserved flag", 3, false, 0x20, "zlib: data error"},
        {"deflate data", 500, false, 0xff, "zlib: data error"},
    };
    for (const Case& c : cases) {
        std::string bad = good;
        // The byte to flip is counted from the end for the trailer fields and from the start for
        // the header and the data.
        size_t at = c.from_end ? bad.size() - c.at : c.at;
        bad[at] = (char)(bad[at] ^ c.xor_with);
        write_file(path("bad.gz"), bad);
        // gzip -t refuses each damaged file, which confirms that it really is corrupt.
        EXPECT_NE(run("gzip -t '" + path("bad.gz") + "' 2>/dev/null"), 0) << c.what << ": the tool refuses it too";
        Filebuf buffer;
        fill(buffer, bad);
        EXPECT_EQ(buffer.Uncompress(FILEBUF_GZIP), 0) << c.what;
        // A refused body stays byte for byte as it came.
        EXPECT_TRUE(contents(buffer) == bad) << c.what;
    }

    // A header CRC (FHCRC) that does not match the header.
    std::string with_header_crc = good;
    // This sets only the flag that announces a header CRC. The two inserted bytes after the
    // ten-byte header are not the header's CRC.
    with_header_crc[3] = 0x02;
    with_header_crc.insert(10, "\x12\x34", 2);
    Filebuf header_crc;
    fill(header_crc, with_header_crc);
    EXPECT_EQ(header_crc.Uncompress(FILEBUF_GZIP), 0);

    // Cut short: the stream ends before its end.
    Filebuf truncated;
    // Half a stream runs out of input, which zlib reports as a buffer error rather than a data
    // error.
    fill(truncated, good.substr(0, good.size() / 2));
    EXPECT_EQ(truncated.Uncompress(FILEBUF_GZIP), 0);
    EXPECT_EQ(truncated.size, good.size() / 2);

    std::string lines = log();
    size_t data_errors = 0;
    for (size_t at = lines.find("zlib: data error"); at != std::string::npos;
         at = lines.find("zlib: data error", at + 1))
        data_errors++;
    // Six data errors: the five flipped bytes plus the bad header CRC.
    EXPECT_EQ(data_errors, 6u) << lines;
    EXPECT_NE(lines.find("zlib: buffer error"), std::string::npos) << lines;
}

TEST_F(FilebufLog, ShortAndEmptyInputs) {
    Filebuf seventeen;
    // 17 bytes are one short of the 18-byte minimum.
    fill(seventeen, std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\x03\x00\x00\x00\x00\x00\x00", 17));
    EXPECT_EQ(seventeen.Uncompress(FILEBUF_GZIP), 0);
    EXPECT_EQ(seventeen.size, 17u);
    // Input this short is refused before zlib runs, so nothing is logged.
    EXPECT_EQ(log(), "") << "17 bytes are refused without a word";

    testing::internal::CaptureStdout();
    capturing = true;
    Filebuf empty;
    // An empty buffer fails with code 0, which has no word of its own.
    EXPECT_EQ(empty.Uncompress(FILEBUF_DEFLATE), 0);
    EXPECT_NE(log().find("zlib: unknown error 0"), std::string::npos);

    testing::internal::CaptureStdout();
    capturing = true;
    Filebuf garbage;
    fill(garbage, "this is not deflate data at all");
    EXPECT_EQ(garbage.Uncompress(FILEBUF_DEFLATE), 0);
    // Garbage is refused and left as it was.
    EXPECT_EQ(contents(garbage), "this is not deflate data at all");
    EXPECT_NE(log().find("zlib: data error"), std::string::npos);

    // The smallest gzip member of an empty body decodes to nothing.
    Filebuf empty_member;
    ASSERT_EQ(empty_member.Compress(FILEBUF_GZIP), 1);
    // Twenty bytes: the 18-byte framing around the two-byte empty deflate stream.
    EXPECT_EQ(empty_member.size, 20u);
    EXPECT_EQ(empty_member.Uncompress(FILEBUF_GZIP), 1);
    EXPECT_EQ(empty_member.size, 0u);
}

TEST_F(FilebufLog, ZlibErrorsInWords) {
    struct Case {
        int code;
        const char* line;
    } cases[] = {
        {Z_NEED_DICT, "error: zlib: dictionary error\n"}, {Z_BUF_ERROR, "error: zlib: buffer error\n"},
        {Z_MEM_ERROR, "error: zlib: memory error\n"},     {Z_DATA_ERROR, "error: zlib: data error\n"},
        {Z_STREAM_ERROR, "error: zlib: stream error\n"},  {Z_ERRNO, "error: zlib: unknown error -1\n"},
        {0, "error: zlib: unknown error 0\n"},
    };
    // Codes with a name are written in words; any other code appears as "unknown error" followed
    // by its number, such as -1 and 0.
    for (const Case& c : cases)
        zlib_error(c.code);
    std::string lines = log();
    size_t from = 0;
    for (const Case& c : cases) {
        // Searching from just past the previous match also checks that the lines come in this
        // order.
        size_t at = lines.find(c.line, from);
        EXPECT_NE(at, std::string::npos) << c.line << " in order, in\n" << lines;
        if (at != std::string::npos)
            from = at + 1;
    }
}

// ---------------------------------------------------------------- codings

TEST(FilebufCodings, AcceptEncodingWeights) {
    struct Case {
        const char* accept;
        const char* coding;
        int accepted;
    } cases[] = {
        {"gzip", "gzip", 1},
        {"deflate, gzip", "gzip", 1},
        {"GZIP", "gzip", 1},
        {"x-gzip", "gzip", 1},
        {"gzip;q=0", "gzip", 0},
        {"gzip ; Q = 0.000, deflate", "gzip", 0},
        {"gzip ; Q = 0.000, deflate", "deflate", 1},
        {"gzip;q=0.001", "gzip", 1},
        {"gzip;q=1.0", "gzip", 1},
        {"gzip;level=1;q=0", "gzip", 0},
        {"gzip;q=abc", "gzip", 0},
        {"deflate;q=0.5,gzip;q=0", "gzip", 0},
        {"br, deflate;q=0.1", "deflate", 1},
        {"identity", "gzip", 0},
        {"gzipped", "gzip", 0},
        // "*" stands for every coding not named (RFC 9110, 12.5.3).
        {"*", "gzip", 1},
        {"*", "br", 1},
        {"*;q=0", "gzip", 0},
        {"gzip;q=0, *", "gzip", 0},
        {"*, gzip;q=0", "gzip", 0},
        {"br, *;q=0", "zstd", 0},
        {"br, *;q=0", "br", 1},
        {"", "deflate", 0},
        {NULL, "gzip", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(content_coding_accepted(c.accept, c.coding), c.accepted)
            << (c.accept ? c.accept : "NULL") << " / " << c.coding;
}

// A Content-Encoding value that names no coding but "identity" leaves the
// body as it is; any other name, known or not, is a coding.
TEST(FilebufCoding, IdentityNamesNoCoding) {
    const struct {
        const char* value;
        bool none;
    } cases[] = {
        {NULL, true},         {"", true},           {" ,\t", true},
        {"identity", true},   {"IDENTITY", true},   {"identity, identity", true},
        {" identity ", true}, {"gzip", false},      {"identity, gzip", false},
        {"x-unknown", false}, {"identityx", false}, {"br", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(content_coding_none(c.value), c.none) << (c.value ? c.value : "NULL");
}

TEST_F(FilebufLog, EncodePrefersGzipAndHonoursRefusals) {
    std::string body = compressible_text(30000);
    struct Case {
        const char* accept;
        const char* coding; // NULL: left alone
        const char* line;
    } cases[] = {
        {"deflate, gzip", "gzip", "debug: gzip encoded file"},
        {"gzip;q=0, deflate", "deflate", "debug: deflate encoded file"},
        {"gzip;q=0", NULL, NULL},
        {"br", NULL, NULL},
    };
    for (const Case& c : cases) {
        Filebuf buffer;
        fill(buffer, body);
        const char* applied = buffer.EncodeContent(c.accept);
        if (c.coding == NULL) {
            EXPECT_EQ(applied, nullptr) << c.accept;
            EXPECT_TRUE(contents(buffer) == body) << c.accept;
            continue;
        }
        ASSERT_NE(applied, nullptr) << c.accept;
        EXPECT_STREQ(applied, c.coding);
        // The coding name EncodeContent returns can be passed straight to DecodeContent to get the
        // body back.
        ASSERT_EQ(buffer.DecodeContent(applied), 1);
        EXPECT_TRUE(contents(buffer) == body) << c.accept;
    }
    std::string lines = log();
    EXPECT_NE(lines.find("debug: gzip encoded file"), std::string::npos) << lines;
    EXPECT_NE(lines.find("debug: deflate encoded file"), std::string::npos) << lines;
    EXPECT_NE(lines.find("debug: decompressed gzip encoded file"), std::string::npos) << lines;
    EXPECT_NE(lines.find("debug: decompressed deflate encoded file"), std::string::npos) << lines;
}

TEST_F(FilebufLog, DecodeFailuresAndUnknownCodings) {
    Filebuf gzip_body;
    fill(gzip_body, "not gzip at all, but long enough");
    // Both "x-gzip" and "Deflate" are recognised. A failed decode returns 0, leaves the body
    // unchanged, and logs an error.
    EXPECT_EQ(gzip_body.DecodeContent("x-gzip"), 0);
    EXPECT_EQ(contents(gzip_body), "not gzip at all, but long enough");

    Filebuf deflate_body;
    fill(deflate_body, "not deflate");
    EXPECT_EQ(deflate_body.DecodeContent("Deflate"), 0);

    Filebuf other;
    fill(other, "compress");
    // An unknown coding and a NULL coding both return 0; the unknown one also logs a warning.
    EXPECT_EQ(other.DecodeContent("compress"), 0);
    EXPECT_EQ(other.DecodeContent(NULL), 0);
    EXPECT_EQ(contents(other), "compress");

    std::string lines = log();
    EXPECT_NE(lines.find("error: failed to decompress gzip encoded content"), std::string::npos) << lines;
    EXPECT_NE(lines.find("error: failed to decompress deflate encoded content"), std::string::npos) << lines;
    EXPECT_NE(lines.find("warning: unhandled content encoding: compress\n"), std::string::npos) << lines;
}

} // namespace

TEST(FilebufGrowth, ExactCopyGrowsByStepsWhenAddedTo) {
    // The literal holds 18 characters; 19 also copies its terminating '\0', which is why "\0more"
    // follows. The copy is exact size until the first Add, which takes whole steps.
    Filebuf text("GET / HTTP/1.1\r\n\r\n", 19);
    EXPECT_EQ(text.size, 19u);
    EXPECT_EQ(text.capacity, 19u);
    text.Add("more", 4);
    EXPECT_EQ(std::string(text.data, text.size), std::string("GET / HTTP/1.1\r\n\r\n\0more", 23));
    EXPECT_EQ(text.capacity % FILEBUF_STEP, 0u);
    // Zero bytes give no block.
    Filebuf empty("", 0);
    EXPECT_EQ(empty.data, nullptr);
}

// What servers send as "deflate": the zlib-wrapped stream the coding names,
// and the bare stream many send instead; "identity" is no coding at all.
TEST_F(FilebufLog, DeflateInEitherFormAndIdentityDecode) {
    std::string text = compressible_text(40000);
    auto zlib_wrapped = [](const std::string& data, int level) {
        uLongf length = compressBound((uLong)data.size());
        // compressBound gives the largest size compress2 can produce, and the string is then cut
        // to the real length.
        std::string out(length, '\0');
        EXPECT_EQ(compress2((Bytef*)&out[0], &length, (const Bytef*)data.data(), (uLong)data.size(),
                            level),
                  Z_OK);
        out.resize(length);
        return out;
    };
    auto raw = [](const std::string& data) {
        Filebuf buffer;
        fill(buffer, data);
        EXPECT_EQ(buffer.Compress(FILEBUF_DEFLATE), 1);
        return contents(buffer);
    };
    std::string wrapped = zlib_wrapped(text, 9);
    std::string damaged_check = wrapped;
    // The last byte of a zlib stream belongs to its Adler-32 trailer, so flipping it leaves the
    // deflate data intact but fails the check.
    damaged_check[damaged_check.size() - 1] ^= 0x01; // Adler-32
    struct Case {
        const char* what;
        const char* coding;
        std::string sent;
        int result;
        std::string decoded; // what the buffer holds afterwards
    } cases[] = {
        {"zlib-wrapped, best", "deflate", wrapped, 1, text},
        {"zlib-wrapped, fastest", "Deflate", zlib_wrapped(text, 1), 1, text},
        {"zlib-wrapped, stored", "deflate", zlib_wrapped("abc", 0), 1, "abc"},
        {"raw stream", "deflate", raw(text), 1, text},
        {"raw stream of a short text", "deflate", raw("hello"), 1, "hello"},
        {"zlib wrapper with a wrong Adler-32", "deflate", damaged_check, 0, damaged_check},
        {"cut zlib stream", "deflate", wrapped.substr(0, wrapped.size() / 2), 0,
         wrapped.substr(0, wrapped.size() / 2)},
        {"identity", "identity", "as it was", 1, "as it was"},
        {"identity in any case, listed", "Identity , IDENTITY", "as it was", 1, "as it was"},
        {"identity beside an unknown coding", "identity, x-unknown", "as it was", 0, "as it was"},
        {"an empty value is no identity", "", "as it was", 0, "as it was"},
    };
    for (const Case& c : cases) {
        Filebuf buffer;
        fill(buffer, c.sent);
        EXPECT_EQ(buffer.DecodeContent(c.coding), c.result) << c.what;
        EXPECT_TRUE(contents(buffer) == c.decoded) << c.what;
    }

    // The limit holds for the wrapped form as for the bare one.
    for (const std::string& sent : {wrapped, raw(text)}) {
        Filebuf buffer;
        fill(buffer, sent);
        // A limit one byte below the text refuses the decode with -1 and leaves the coded body. A
        // limit of exactly the text size succeeds.
        EXPECT_EQ(buffer.DecodeContent("deflate", text.size() - 1), -1);
        EXPECT_TRUE(contents(buffer) == sent);
        fill(buffer, sent);
        EXPECT_EQ(buffer.DecodeContent("deflate", text.size()), 1);
        EXPECT_TRUE(contents(buffer) == text);
    }
}

// The text a coded body yields before its coding fails, for checks to see.
TEST(FilebufCodings, LeadingTextOfABodyThatDoesNotDecodeWhole) {
    std::string text = compressible_text(200000);
    Filebuf coded;
    fill(coded, text);
    ASSERT_EQ(coded.Compress(FILEBUF_GZIP), 1);
    std::string gzip_body = contents(coded);
    fill(coded, text);
    ASSERT_EQ(coded.Compress(FILEBUF_DEFLATE), 1);
    std::string raw_body = contents(coded);
    struct Case {
        const char* what;
        const char* coding;
        std::string sent;
        uint64_t limit;
        int result;
        // A lower bound on how much of the text's start must come back.
        size_t at_least; // leading bytes of the text expected
    } cases[] = {
        {"gzip cut in half", "gzip", gzip_body.substr(0, gzip_body.size() / 2), INT_MAX, 1, 1000},
        {"gzip without its trailer", "gzip", gzip_body.substr(0, gzip_body.size() - 8), INT_MAX, 1,
         text.size()},
        {"gzip beyond the limit", "gzip", gzip_body, 5000, 1, 5000},
        {"raw deflate cut", "deflate", raw_body.substr(0, raw_body.size() / 2), INT_MAX, 1, 1000},
        {"not gzip at all", "gzip", "plain text, not gzip", INT_MAX, 0, 0},
        {"unknown coding", "x-unknown", gzip_body, INT_MAX, 0, 0},
        {"no coding", nullptr, gzip_body, INT_MAX, 0, 0},
    };
    for (const Case& c : cases) {
        Filebuf buffer;
        fill(buffer, c.sent);
        // DecodeLeading returns 1 with some start of the text when anything decodes, capped at the
        // limit. It returns 0 and leaves the body as it came when nothing can be decoded.
        EXPECT_EQ(buffer.DecodeLeading(c.coding, c.limit), c.result) << c.what;
        if (c.result == 0) {
            EXPECT_TRUE(contents(buffer) == c.sent) << c.what;
            continue;
        }
        std::string got = contents(buffer);
        EXPECT_GE(got.size(), c.at_least) << c.what;
        EXPECT_LE(got.size(), c.limit) << c.what;
        EXPECT_TRUE(text.compare(0, got.size(), got) == 0) << c.what;
    }
}

// A Content-Encoding value that lists codings applied one after the other:
// each comes off, the last first, or none does and the body stays as it
// came; what can be seen of it runs through the known codings from the last.
TEST(FilebufCodings, CodingsAppliedInTurnComeOffInReverse) {
    std::string text = compressible_text(50000);
    auto coded = [](const std::string& data, int mode) {
        Filebuf buffer;
        fill(buffer, data);
        EXPECT_EQ(buffer.Compress(mode), 1);
        return contents(buffer);
    };
    auto zlib_wrapped = [](const std::string& data) {
        uLongf length = compressBound((uLong)data.size());
        std::string out(length, '\0');
        EXPECT_EQ(compress2((Bytef*)&out[0], &length, (const Bytef*)data.data(),
                            (uLong)data.size(), 9),
                  Z_OK);
        out.resize(length);
        return out;
    };
    // Deflate is applied first and gzip second, so the header names them in that order and
    // decoding removes gzip first.
    std::string deflate_then_gzip = coded(zlib_wrapped(text), FILEBUF_GZIP);
    std::string gzip_twice = coded(coded(text, FILEBUF_GZIP), FILEBUF_GZIP);
    std::string gzip_then_raw = coded(coded(text, FILEBUF_GZIP), FILEBUF_DEFLATE);
    std::string gzip_only = coded(text, FILEBUF_GZIP);
    std::string gzip_ten = text;
    // eleven_named starts with one "gzip" and gains ten more, so it names eleven codings against
    // the ten of ten_named and gzip_ten.
    std::string ten_named, eleven_named = "gzip";
    for (int i = 0; i < 10; i++) {
        gzip_ten = coded(gzip_ten, FILEBUF_GZIP);
        ten_named += i == 0 ? "gzip" : ", gzip";
        eleven_named += ", gzip";
    }
    struct Case {
        const char* what;
        std::string coding;
        std::string sent;
        int result;
        std::string decoded;  // the buffer afterwards
        int leading;          // DecodeLeading of what was sent, unlimited (-1: not asked)
        std::string seen;     // the leading text
    } cases[] = {
        {"deflate, then gzip", "deflate, gzip", deflate_then_gzip, 1, text, 1, text},
        {"gzip twice", "GZIP,gzip", gzip_twice, 1, text, 1, text},
        {"gzip, then raw deflate", "gzip , deflate", gzip_then_raw, 1, text, 1, text},
        // Chromium decodes no list but one of codings alone: with
        // "identity" or an empty element in it the body is shown as it
        // came; the text other browsers decode is what can be seen.
        {"identity between them", "deflate, identity, x-gzip", deflate_then_gzip, 0,
         deflate_then_gzip, 1, text},
        {"identity after them", "gzip, identity", gzip_only, 0, gzip_only, 1, text},
        {"an empty element", "gzip,, gzip", gzip_twice, 0, gzip_twice, 1, text},
        {"an empty element first", " , gzip", gzip_only, 0, gzip_only, 1, text},
        {"a trailing comma", "gzip,", gzip_only, 0, gzip_only, 1, text},
        {"two codings in one element", "gzip gzip", gzip_twice, 0, gzip_twice, 1, text},
        {"listed in the wrong order", "gzip, deflate", deflate_then_gzip, 0, deflate_then_gzip,
         -1, ""},
        {"an unknown coding under gzip", "x-unknown, gzip", gzip_only, 0, gzip_only, 1, text},
        {"an unknown coding over gzip", "gzip, x-unknown", gzip_only, 0, gzip_only, 1, text},
        {"one coding named, two applied", "gzip", gzip_twice, 1, gzip_only, 1, gzip_only},
        {"more codings named than applied", "gzip, gzip, gzip", gzip_only, 0, gzip_only, 1, text},
        {"ten codings, what a browser decodes", ten_named, gzip_ten, 1, text, 1, text},
        {"more codings than a browser decodes", eleven_named, gzip_ten, 0, gzip_ten, 0,
         gzip_ten},
    };
    for (const Case& c : cases) {
        Filebuf buffer;
        fill(buffer, c.sent);
        Filebuf leading;
        EXPECT_EQ(buffer.DecodeContent(c.coding.c_str(), INT_MAX, &leading), c.result) << c.what;
        EXPECT_TRUE(contents(buffer) == c.decoded) << c.what;
        if (c.leading < 0)
            continue;
        // The text the one pass yields is the text a second pass would.
        EXPECT_EQ(leading.data != NULL, c.leading == 1 && c.result != 1) << c.what;
        if (c.result != 1 && c.leading == 1) {
            EXPECT_TRUE(contents(leading) == c.seen) << c.what;
        }
        fill(buffer, c.sent);
        EXPECT_EQ(buffer.DecodeLeading(c.coding.c_str()), c.leading) << c.what;
        EXPECT_TRUE(contents(buffer) == c.seen) << c.what;
    }

    // Every stage keeps to the limit: the inner text does not fit, and the
    // body stays as it came.
    Filebuf buffer;
    fill(buffer, deflate_then_gzip);
    // With the limit one byte below the text, the inner deflate stage goes over it, so the whole
    // decode returns -1 even though the gzip stage fits.
    EXPECT_EQ(buffer.DecodeContent("deflate, gzip", text.size() - 1), -1);
    EXPECT_TRUE(contents(buffer) == deflate_then_gzip);
    EXPECT_EQ(buffer.DecodeLeading("deflate, gzip", 1000), 1);
    // With a limit of 1000, DecodeLeading goes through both stages and keeps the first 1000 bytes
    // of the text.
    EXPECT_TRUE(contents(buffer) == text.substr(0, 1000));
}
