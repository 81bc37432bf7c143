// The followers of a copy: the floors below which everything was taken, the
// slowest of them, and a step whose cost does not depend on how many there
// are.
#include <gtest/gtest.h>

#include <stdint.h>

#include <algorithm>
#include <random>
#include <set>
#include <vector>

#include "cache/follower_set.h"

namespace {

const uint64_t RUNG = CursorLadder::RUNG;

// The least `taken` of the cursors on the ladder, rounded down to its rung,
// found the slow way.
uint64_t floor_by_walk(const std::vector<FollowCursor>& cursors, bool pacing_only) {
    uint64_t least = UINT64_MAX;
    for (const FollowCursor& cursor : cursors)
        if (!cursor.let_go && (cursor.paces_fill || !pacing_only) && cursor.taken < least)
            least = cursor.taken;
    return least == UINT64_MAX ? least : least / RUNG * RUNG;
}

} // namespace

TEST(FollowerSet, FloorsAreTheSlowestCursorsRungWhateverTheOrderOfTheSteps) {
    // Cursors that join at the start, in the middle and far ahead (the
    // filler's own client, which its relay serves, among them), take steps
    // of up to a rung in random order, now and then a long one, some let go
    // and some leave: after every step both floors are what a walk over all
    // of them finds, and the pace floor rose exactly when moved said so.
    for (unsigned seed : {1u, 2u, 3u}) {
        std::mt19937_64 random(seed);
        std::vector<FollowCursor> cursors(300);
        FollowerSet set;
        for (size_t i = 0; i < cursors.size(); i++) {
            cursors[i].taken = i % 3 == 0 ? 0 : (i % 3 == 1 ? random() % (64 * RUNG) : 200 * RUNG);
            cursors[i].paces_fill = i % 50 != 7;
            cursors[i].holds_reference = cursors[i].paces_fill;
            set.join(&cursors[i]);
        }
        EXPECT_EQ(set.count(), 300);
        EXPECT_EQ(set.holding(), 294);
        std::set<size_t> gone;
        for (int step = 0; step < 20000; step++) {
            size_t i = random() % cursors.size();
            if (gone.count(i) != 0)
                continue;
            FollowCursor& cursor = cursors[i];
            if (step % 997 == 0) {
                set.let_go(&cursor);
            } else if (step % 1499 == 0) {
                set.leave(&cursor);
                gone.insert(i);
                cursor.let_go = true; // out of the walk's count
            } else {
                uint64_t length = step % 101 == 0 ? 5 * RUNG + random() % RUNG : random() % (RUNG + 1);
                uint64_t before = set.pace_floor();
                bool rose = set.moved(&cursor, cursor.taken + length);
                ASSERT_EQ(rose, set.pace_floor() != before) << step;
            }
            ASSERT_EQ(set.pace_floor(), floor_by_walk(cursors, true)) << seed << " " << step;
            ASSERT_EQ(set.release_floor(), floor_by_walk(cursors, false)) << seed << " " << step;
        }
        for (size_t i = 0; i < cursors.size(); i++)
            if (gone.count(i) == 0)
                set.leave(&cursors[i]);
        EXPECT_EQ(set.count(), 0);
        EXPECT_EQ(set.holding(), 0);
        EXPECT_EQ(set.release_floor(), UINT64_MAX);
        EXPECT_EQ(set.pace_floor(), UINT64_MAX);
    }
}

TEST(FollowerSet, TheOwnClientHoldsTheReleaseButNeverPacesTheFill) {
    FollowerSet set;
    FollowCursor own, follower;
    own.paces_fill = false;
    own.holds_reference = false;
    own.taken = 10;
    follower.taken = 5 * RUNG + 3;
    set.join(&own);
    set.join(&follower);
    EXPECT_EQ(set.release_floor(), 0u);
    EXPECT_EQ(set.pace_floor(), 5 * RUNG);
    EXPECT_FALSE(set.moved(&own, 9 * RUNG));
    EXPECT_EQ(set.release_floor(), 5 * RUNG);
    EXPECT_TRUE(set.moved(&follower, 6 * RUNG));
    EXPECT_EQ(set.release_floor(), 6 * RUNG);
    // A cursor let go holds nothing, and moves no floor.
    set.let_go(&follower);
    EXPECT_TRUE(follower.let_go);
    EXPECT_EQ(set.pace_floor(), UINT64_MAX);
    EXPECT_EQ(set.release_floor(), 9 * RUNG);
    EXPECT_FALSE(set.moved(&follower, 20 * RUNG));
    EXPECT_EQ(follower.taken, 20 * RUNG);
    set.leave(&follower);
    set.leave(&own);
    EXPECT_EQ(set.count(), 0);
}

TEST(FollowerSet, TheSlowestAreFoundWithoutLookingAtTheOthers) {
    // The fill that waits for room looks only at the cursors more than its
    // room behind: those on rungs below an offset, lowest first.
    FollowerSet set;
    std::vector<FollowCursor> cursors(1000);
    for (size_t i = 0; i < cursors.size(); i++) {
        cursors[i].taken = i < 3 ? i * RUNG + 17 : 50 * RUNG + i;
        set.join(&cursors[i]);
    }
    std::vector<uint64_t> seen;
    set.visit_pacing_below(3 * RUNG, [&](FollowCursor* cursor) { seen.push_back(cursor->taken); });
    EXPECT_EQ(seen, (std::vector<uint64_t>{17, RUNG + 17, 2 * RUNG + 17}));
    seen.clear();
    set.visit_pacing_below(2 * RUNG + 1, [&](FollowCursor* cursor) { seen.push_back(cursor->taken); });
    EXPECT_EQ(seen, (std::vector<uint64_t>{17, RUNG + 17, 2 * RUNG + 17}));
    seen.clear();
    set.visit_pacing_below(2 * RUNG, [&](FollowCursor* cursor) { seen.push_back(cursor->taken); });
    EXPECT_EQ(seen.size(), 2u);
    for (size_t i = 0; i < cursors.size(); i++)
        set.leave(&cursors[i]);
}
