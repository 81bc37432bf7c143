// The followers' window: the bytes it holds, what it gives back and when it
// lets them go.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cache/follow_window.h"
#include "core/misc_time.h"
#include "support/cache_test_support.h"
#include "support/net_test_support.h"

using cachetest::pattern;

namespace {

std::string copied(const FollowWindow& window, uint64_t from, size_t most) {
    std::string out(most, '\0');
    out.resize(window.copy(from, &out[0], most));
    return out;
}

} // namespace

TEST(FollowWindow, GivesBackEveryByteFromWhereItStartedAcrossItsPieces) {
    // Started in the middle of a body, then appended to in pieces of sizes
    // that do not line up with its own blocks.
    FollowWindow window(1 << 20, 5000, false);
    std::string first = pattern(100000, 5000);
    ASSERT_TRUE(window.append(first.data(), first.size()));
    std::string body = first;
    for (size_t piece : {size_t(1), size_t(65535), size_t(70000), size_t(3)}) {
        std::string more = pattern(piece, 5000 + body.size());
        ASSERT_TRUE(window.append(more.data(), more.size()));
        body += more;
    }
    EXPECT_EQ(window.low(), 5000u);
    EXPECT_EQ(window.high(), 5000u + body.size());
    EXPECT_EQ(window.held(), body.size());
    // Any range, across block boundaries, comes back as it went in.
    for (uint64_t from : {uint64_t(5000), uint64_t(5000 + 65535), uint64_t(5000 + 65536),
                          uint64_t(5000 + 130000), uint64_t(5000 + body.size() - 1)})
        EXPECT_TRUE(copied(window, from, 200000) == body.substr(from - 5000, 200000)) << from;
    // Nothing below its start or at its end.
    EXPECT_EQ(copied(window, 4999, 10), "");
    EXPECT_EQ(copied(window, window.high(), 10), "");
}

TEST(FollowWindow, LetsGoOfWholePiecesOnlyOnceEveryoneIsPastThem) {
    FollowWindow window(1 << 20, 0, false);
    std::string body = pattern(300000);
    ASSERT_TRUE(window.append(body.data(), body.size()));
    // Within the first block: nothing goes.
    window.let_go_below(65535);
    EXPECT_EQ(window.low(), 0u);
    // Past two blocks and into the third: the two go, the third stays whole.
    window.let_go_below(2 * 65536 + 10);
    EXPECT_EQ(window.low(), 2u * 65536);
    EXPECT_EQ(copied(window, 2 * 65536, 20), body.substr(2 * 65536, 20));
    EXPECT_EQ(copied(window, 65536, 20), "");
    // The last block, not yet full, stays however far everyone is.
    window.let_go_below(UINT64_MAX);
    EXPECT_EQ(window.low(), 4u * 65536);
    EXPECT_EQ(window.held(), 300000u - 4 * 65536);
    std::string more = pattern(100000, 300000);
    ASSERT_TRUE(window.append(more.data(), more.size()));
    EXPECT_TRUE(copied(window, 4 * 65536, 400000) == (body + more).substr(4 * 65536));
}

TEST(FollowWindow, AnEmptyStartAndEverythingLetGo) {
    FollowWindow window(4096, 777, false);
    ASSERT_TRUE(window.append(nullptr, 0));
    EXPECT_EQ(window.held(), 0u);
    EXPECT_EQ(window.capacity(), 4096u);
    // Up to the end of its first piece (pieces lie at multiples of PIECE):
    // a whole piece, which goes once everyone took it.
    std::string body = pattern(65536 - 777, 777);
    ASSERT_TRUE(window.append(body.data(), body.size()));
    window.let_go_below(UINT64_MAX);
    EXPECT_EQ(window.held(), 0u);
    EXPECT_EQ(window.low(), window.high());
    std::string more = pattern(10, 65536);
    ASSERT_TRUE(window.append(more.data(), more.size()));
    EXPECT_EQ(copied(window, 65536, 10), more);
}

TEST(FollowWindow, MovesItsOldestPiecesOutOnlyBeyondItsCapacityAndKeepsThemUntilDone) {
    FollowWindow window(3 * FollowWindow::PIECE, 0, false);
    std::string body = pattern(5 * FollowWindow::PIECE + 100);
    ASSERT_TRUE(window.append(body.data(), 3 * FollowWindow::PIECE));
    uint64_t at = 0;
    size_t length = 0;
    // Within the capacity, and with room for what comes: nothing to move.
    EXPECT_EQ(window.spill_candidate(0, &at, &length), nullptr);
    // What comes next would pass it: the oldest full piece goes.
    const char* first = window.spill_candidate(1, &at, &length);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(at, 0u);
    EXPECT_EQ(length, FollowWindow::PIECE);
    EXPECT_EQ(std::string(first, length), body.substr(0, length));
    // Only one at a time; and while it is on its way it stays, readable,
    // whatever the followers took.
    EXPECT_EQ(window.spill_candidate(1, &at, &length), nullptr);
    window.let_go_below(2 * FollowWindow::PIECE);
    EXPECT_EQ(copied(window, 10, 20), body.substr(10, 20));
    window.spill_written();
    EXPECT_EQ(window.memory_low(), FollowWindow::PIECE);
    EXPECT_EQ(window.memory_held(), 2 * FollowWindow::PIECE);
    // What everyone took is let go now that nothing is on its way.
    window.let_go_below(2 * FollowWindow::PIECE);
    EXPECT_EQ(window.low(), 2 * FollowWindow::PIECE);
    EXPECT_EQ(window.memory_low(), 2 * FollowWindow::PIECE);
}

TEST(FollowWindow, APieceThatCannotBeWrittenStaysAndNothingHeldIsLost) {
    const uint64_t P = FollowWindow::PIECE;
    FollowWindow window(P, 1000, false);
    std::string body = pattern(4 * P);
    ASSERT_TRUE(window.append(body.data(), P));
    uint64_t at = 0;
    size_t length = 0;
    // Its first piece, from 1000 to the end of its block, goes to the file.
    ASSERT_NE(window.spill_candidate(1, &at, &length), nullptr);
    EXPECT_EQ(at, 1000u);
    EXPECT_EQ(length, P - 1000);
    window.spill_written();
    ASSERT_TRUE(window.append(body.data() + P, 2 * P));
    ASSERT_NE(window.spill_candidate(0, &at, &length), nullptr);
    EXPECT_EQ(at, P);
    window.spill_failed();
    // The file's bytes stay where they were, the piece stays in memory, and
    // nothing more goes to the file, however full memory is.
    EXPECT_TRUE(window.spill_broken());
    EXPECT_EQ(window.low(), 1000u);
    EXPECT_EQ(window.memory_low(), P);
    EXPECT_EQ(window.memory_held(), 1000 + 3 * P - P);
    EXPECT_TRUE(copied(window, P, 10) == body.substr(P - 1000, 10));
    ASSERT_TRUE(window.append(body.data() + 3 * P, P));
    EXPECT_EQ(window.spill_candidate(0, &at, &length), nullptr);
    // Memory lets go of what everyone took, as before.
    window.let_go_below(1000 + 3 * P);
    EXPECT_EQ(window.memory_low(), 3 * P);
    EXPECT_EQ(window.low(), 3 * P);
    EXPECT_TRUE(copied(window, 3 * P, 10) == body.substr(3 * P - 1000, 10));
}

TEST(FollowWindow, ASharedPieceOutlivesItsPlaceInTheWindow) {
    // A follower writes straight from the window's memory, without its
    // lock: the piece it was shared stays whole while it holds it, though
    // everyone else took it and the window let it go, and more bytes come
    // after what it was shared.
    FollowWindow window(0, 0, false);
    std::string body = pattern(3 * FollowWindow::PIECE);
    ASSERT_TRUE(window.append(body.data(), 100));
    std::shared_ptr<char[]> hold;
    const char* data = nullptr;
    ASSERT_EQ(window.share(10, 1000, &hold, &data), 90u); // as far as its piece holds
    ASSERT_TRUE(window.append(body.data() + 100, body.size() - 100));
    EXPECT_EQ(window.share(FollowWindow::PIECE - 5, 1000, &hold, &data), 5u);
    EXPECT_TRUE(std::string(data, 5) == body.substr(FollowWindow::PIECE - 5, 5));
    window.let_go_below(2 * FollowWindow::PIECE);
    EXPECT_EQ(window.memory_low(), 2 * FollowWindow::PIECE);
    EXPECT_TRUE(std::string(data, 5) == body.substr(FollowWindow::PIECE - 5, 5));
    EXPECT_EQ(window.share(FollowWindow::PIECE, 10, &hold, &data), 0u); // let go
    EXPECT_EQ(window.share(body.size(), 10, &hold, &data), 0u);       // not there yet
    ASSERT_EQ(window.share(2 * FollowWindow::PIECE + 1, 10, &hold, &data), 10u);
    EXPECT_TRUE(std::string(data, 10) == body.substr(2 * FollowWindow::PIECE + 1, 10));
}

TEST(FollowWindow, GivesBackTheFilesBlocksBelowWhatEveryoneTookInSteps) {
    FollowWindow window(0, 0, false);
    std::string body = pattern(64 * FollowWindow::PIECE);
    ASSERT_TRUE(window.append(body.data(), body.size()));
    uint64_t from = 0, to = 0;
    // Without a file there is nothing to give back.
    EXPECT_FALSE(window.punch_range(&from, &to));
    window.set_spill_fd(dup(0));
    for (int i = 0; i < 40; i++) {
        uint64_t at;
        size_t length;
        ASSERT_NE(window.spill_candidate(0, &at, &length), nullptr);
        window.spill_written();
    }
    window.let_go_below(1024 * 1024 - 1);
    EXPECT_FALSE(window.punch_range(&from, &to)); // not a whole step yet
    window.let_go_below(2 * 1024 * 1024 + 5);
    ASSERT_TRUE(window.punch_range(&from, &to));
    EXPECT_EQ(from, 0u);
    EXPECT_EQ(to, 2u * 1024 * 1024);
    EXPECT_FALSE(window.punch_range(&from, &to)); // once
    window.let_go_below(40 * FollowWindow::PIECE); // 2.5 MiB: half a step more
    EXPECT_FALSE(window.punch_range(&from, &to));
    window.let_go_below(3 * 1024 * 1024);
    ASSERT_TRUE(window.punch_range(&from, &to));
    EXPECT_EQ(from, 2u * 1024 * 1024);
    EXPECT_EQ(to, 3u * 1024 * 1024);
}

TEST(FollowWindow, AKeptCopysWindowHoldsItsNewestBytesAndOnLetGoTakesTheRestFromTheCopy) {
    // While the copy is kept, the window holds no more than its capacity
    // of the newest bytes (the copy holds them all). Let go, it holds from
    // where its slowest follower stands: the bytes below its memory put
    // back in front of it from the copy, and those the writer stored but
    // had not handed it yet appended, each once.
    const uint64_t P = FollowWindow::PIECE;
    std::string body = pattern(1000 + 6 * P + 300);
    FollowWindow window(2 * P, 1000, true);
    for (uint64_t at = 1000; at < 1000 + 5 * P; at += 10000) {
        uint64_t n = std::min<uint64_t>(10000, 1000 + 5 * P - at);
        ASSERT_TRUE(window.append_at(at, body.data() + at, n));
        // The writer and a let-go may both bring the same bytes.
        ASSERT_TRUE(window.append_at(at, body.data() + at, n));
        window.trim_kept();
        EXPECT_LE(window.memory_held(), 2 * P + P);
        EXPECT_EQ(window.low(), window.memory_low());
    }
    EXPECT_TRUE(window.kept());
    EXPECT_EQ(window.high(), 1000 + 5 * P);
    EXPECT_GT(window.memory_low(), 1500u);
    EXPECT_EQ(window.spill_candidate(0, nullptr, nullptr), nullptr); // kept: no file
    std::shared_ptr<char[]> hold;
    const char* data = nullptr;
    uint64_t shared_at = window.memory_low();
    ASSERT_GT(window.share(shared_at, 100, &hold, &data), 0u);

    uint64_t stored = body.size();
    ASSERT_TRUE(window.let_go(1500, body.data(), stored));
    EXPECT_FALSE(window.kept());
    EXPECT_EQ(window.low(), 1500u);
    EXPECT_EQ(window.memory_low(), 1500u);
    EXPECT_EQ(window.high(), stored);
    EXPECT_TRUE(copied(window, 1500, stored) == body.substr(1500)) << window.held();
    // What a follower was shared before stays as it was.
    EXPECT_TRUE(std::string(data, 100) == body.substr(shared_at, 100));
    // Pieces lie at multiples of PIECE: the one put in front ends at one.
    EXPECT_EQ(window.share(1500, 10 * P, &hold, &data), P - 1500);

    // A kept copy's window that could not take bytes holds nothing up to
    // them: its followers take those from the copy.
    FollowWindow skipping(P, 0, true);
    ASSERT_TRUE(skipping.append_at(0, body.data(), 5000));
    skipping.skip_to(9000);
    EXPECT_EQ(skipping.memory_held(), 0u);
    EXPECT_EQ(skipping.high(), 9000u);
    EXPECT_EQ(skipping.memory_low(), 9000u);
    char byte;
    EXPECT_EQ(skipping.copy(100, &byte, 1), 0u);
}

namespace {

// Followers waiting in their turn, each on a thread of its own, lined up in
// the order of their numbers. Each, once woken, notes its number and passes
// its turn on if `passing` says so by then.
class Line {
public:
    Line(FollowWindow* window, size_t count, int64_t wait_ms = 20000) : window_(window) {
        size_t ahead = in_line();
        for (size_t i = 0; i < count; i++) {
            threads_.emplace_back([this, i, wait_ms] {
                window_->lock();
                struct timespec deadline = monotonic_deadline_ms(wait_ms);
                bool woken = false;
                results_[i] = window_->wait_in_turn(&deadline, &woken);
                if (woken) {
                    order_.push_back(i);
                    if (passing)
                        window_->pass_turn();
                }
                window_->unlock();
            });
            // In line before the next one comes.
            EXPECT_TRUE(nettest::wait_until([&] { return in_line() == ahead + i + 1; }));
        }
    }
    ~Line() {
        for (std::thread& thread : threads_)
            thread.join();
    }
    size_t in_line() {
        window_->lock();
        size_t count = window_->in_line();
        window_->unlock();
        return count;
    }
    std::vector<size_t> woken() {
        window_->lock();
        std::vector<size_t> copy = order_;
        window_->unlock();
        return copy;
    }
    void join() {
        for (std::thread& thread : threads_)
            thread.join();
        threads_.clear();
    }
    int result(size_t i) const { return results_[i]; }

    std::atomic<bool> passing{false};

private:
    FollowWindow* window_;
    std::vector<std::thread> threads_;
    std::vector<size_t> order_;
    int results_[64] = {};
};

} // namespace

TEST(FollowWindowTurns, NewBytesWakeAFewAtATimeAndEachPassesItsTurnOnInTheOrderTheyCame) {
    // A thousand followers caught up with the fill must not all become
    // runnable at once for every piece: the filler wakes a few, and each
    // wakes the next once it has its share.
    FollowWindow window(1 << 20, 0, false);
    const size_t count = 12;
    Line line(&window, count);
    window.bytes_came();
    // Exactly the first few left the line, whatever they do next.
    EXPECT_EQ(line.in_line(), count - FollowWindow::TURNS_AT_ONCE);
    ASSERT_TRUE(nettest::wait_until([&] { return line.woken().size() == FollowWindow::TURNS_AT_ONCE; }));
    std::vector<size_t> first = line.woken();
    std::sort(first.begin(), first.end());
    for (size_t i = 0; i < FollowWindow::TURNS_AT_ONCE; i++)
        EXPECT_EQ(first[i], i);
    // Those did not pass their turns on: nobody else was woken.
    EXPECT_EQ(line.in_line(), count - FollowWindow::TURNS_AT_ONCE);
    // One turn passed on: the rest follow one another, in their order.
    line.passing = true;
    window.lock();
    window.pass_turn();
    window.unlock();
    line.join();
    std::vector<size_t> order = line.woken();
    ASSERT_EQ(order.size(), count);
    for (size_t i = FollowWindow::TURNS_AT_ONCE; i < count; i++)
        EXPECT_EQ(order[i], i);
    for (size_t i = 0; i < count; i++)
        EXPECT_EQ(line.result(i), 0) << i;
}

TEST(FollowWindowTurns, AWaitThatRunsOutLeavesTheLineAndTheTurnGoesToTheNext) {
    FollowWindow window(1 << 20, 0, false);
    Line early(&window, 1, 1000); // runs out before anything comes
    Line late(&window, 1);
    early.join();
    EXPECT_EQ(early.result(0), ETIMEDOUT);
    EXPECT_TRUE(early.woken().empty());
    EXPECT_EQ(late.in_line(), 1u);
    // One turn: the one still waiting gets it.
    window.lock();
    window.pass_turn();
    window.unlock();
    late.join();
    EXPECT_EQ(late.result(0), 0);
    EXPECT_EQ(late.woken().size(), 1u);
}

TEST(FollowWindowTurns, AnEventForEveryoneWakesTheWholeLineAtOnce) {
    // Followers let go must stop at once, not in their turn.
    FollowWindow window(1 << 20, 0, false);
    Line line(&window, 10);
    window.lock();
    window.everyone_wakes_locked();
    EXPECT_EQ(window.in_line(), 0u);
    window.unlock();
    line.join();
    EXPECT_EQ(line.woken().size(), 10u);
}
