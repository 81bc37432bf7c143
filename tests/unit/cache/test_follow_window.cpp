// The followers' window: the bytes it holds, what it gives back and when it
// lets them go.
#include <gtest/gtest.h>

#include <string>

#include "cache/follow_window.h"
#include "support/cache_test_support.h"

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
    FollowWindow window(1 << 20);
    std::string first = pattern(100000, 5000);
    ASSERT_TRUE(window.start(5000, first.data(), first.size()));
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
    FollowWindow window(1 << 20);
    std::string body = pattern(300000);
    ASSERT_TRUE(window.start(0, body.data(), body.size()));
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
    FollowWindow window(4096);
    ASSERT_TRUE(window.start(777, nullptr, 0));
    EXPECT_EQ(window.held(), 0u);
    EXPECT_EQ(window.capacity(), 4096u);
    std::string body = pattern(65536, 777);
    ASSERT_TRUE(window.append(body.data(), body.size()));
    window.let_go_below(UINT64_MAX);
    EXPECT_EQ(window.held(), 0u);
    EXPECT_EQ(window.low(), window.high());
    std::string more = pattern(10, 777 + 65536);
    ASSERT_TRUE(window.append(more.data(), more.size()));
    EXPECT_EQ(copied(window, 777 + 65536, 10), more);
}
