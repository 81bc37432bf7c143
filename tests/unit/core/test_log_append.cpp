// Whole lines on a disk that fills up: the file-size limit (RLIMIT_FSIZE)
// stands for a full disk, cutting a write at an exact byte as ENOSPC does,
// and raising it again is room coming back. A pipe stands for a file whose
// cut cannot be taken back.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>

#include "core/log_append.h"
#include "support/log_test_support.h"

namespace {

// Writes beyond `bytes` fail with EFBIG (the signal is ignored, as the
// daemon does) until lift().
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &saved_);
        struct rlimit limit = saved_;
        limit.rlim_cur = bytes;
        EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    }
    ~FileSizeLimit() { lift(); }
    void lift() { setrlimit(RLIMIT_FSIZE, &saved_); }

private:
    struct rlimit saved_;
};

class LogAppendTest : public logtest::LogDirTest {
protected:
    int open_log(const std::string& name) {
        int fd = open((dir + "/" + name).c_str(), O_RDWR | O_CREAT | O_APPEND, 0600);
        EXPECT_NE(fd, -1);
        return fd;
    }
};

// Where the disk fills up decides nothing: the file ends with the last
// line written whole, and the rest goes in whole once there is room.
TEST_F(LogAppendTest, ACutLineIsTakenBackAndTheRestGoesInWholeLater) {
    const std::string lines = "first line\nsecond line\nthird line\n";
    for (size_t limit = 0; limit <= lines.size(); limit++) {
        std::string name = "log-" + std::to_string(limit);
        int fd = open_log(name);
        FileSizeLimit full(limit);
        LogAppend put = log_append_lines(fd, lines.data(), lines.size(), 0);
        size_t whole = 0; // after the last line end within the limit
        for (size_t i = 0; i < limit; i++)
            if (lines[i] == '\n')
                whole = i + 1;
        EXPECT_EQ(put.written, whole) << limit;
        EXPECT_EQ(put.owed, 0u) << limit;
        EXPECT_EQ(put.error, limit == lines.size() ? 0 : EFBIG) << limit;
        EXPECT_EQ(logtest::read_file(dir + "/" + name), lines.substr(0, whole)) << limit;

        full.lift();
        LogAppend rest = log_append_lines(fd, lines.data() + put.written,
                                          lines.size() - put.written, 0);
        EXPECT_EQ(rest.error, 0);
        EXPECT_EQ(logtest::read_file(dir + "/" + name), lines) << limit;
        close(fd);
    }
}

// Nothing that is not ours is taken back: a file that changed under the
// log (emptied by copytruncate, written by another) keeps what it holds,
// and the rest of the cut line is owed, to be written first.
TEST_F(LogAppendTest, ACutThatCannotBeTakenBackIsOwedAndCompletedFirst) {
    int pipe_ends[2];
    ASSERT_EQ(pipe2(pipe_ends, O_NONBLOCK), 0);
    int capacity = fcntl(pipe_ends[1], F_SETPIPE_SZ, 4096);
    ASSERT_GE(capacity, 4096);
    std::string lines;
    for (int i = 0; lines.size() < static_cast<size_t>(capacity) + 100; i++)
        lines += "line number " + std::to_string(i) + " of the batch\n";

    LogAppend put = log_append_lines(pipe_ends[1], lines.data(), lines.size(), 0);
    EXPECT_EQ(put.error, EAGAIN);
    EXPECT_EQ(put.written, static_cast<size_t>(capacity));
    size_t line_end = lines.find('\n', put.written);
    EXPECT_EQ(put.owed, line_end + 1 - put.written);

    std::string read_back(capacity, '\0');
    ASSERT_EQ(read(pipe_ends[0], &read_back[0], read_back.size()), capacity);
    // The owed bytes go first, then the lines after them.
    LogAppend rest = log_append_lines(pipe_ends[1], lines.data() + put.written,
                                      lines.size() - put.written, put.owed);
    EXPECT_EQ(rest.error, 0);
    EXPECT_EQ(rest.owed, 0u);
    std::string tail(lines.size() - put.written, '\0');
    ASSERT_EQ(read(pipe_ends[0], &tail[0], tail.size()), static_cast<ssize_t>(tail.size()));
    EXPECT_EQ(read_back + tail, lines);

    // Owed bytes a failed write did not reach stay owed.
    std::string filler(capacity, 'f');
    ASSERT_EQ(write(pipe_ends[1], filler.data(), filler.size()), capacity);
    LogAppend none = log_append_lines(pipe_ends[1], "owed part\nnext\n", 15, 10);
    EXPECT_EQ(none.written, 0u);
    EXPECT_EQ(none.owed, 10u);
    close(pipe_ends[0]);
    close(pipe_ends[1]);
}

TEST(LogAppend, CountsLines) {
    EXPECT_EQ(log_lines_in("", 0), 0u);
    EXPECT_EQ(log_lines_in("a\nb\nc", 5), 2u);
}

} // namespace
