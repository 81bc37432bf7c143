// The followers of one copy being filled: where each of them stands, so
// that the bytes all of them have taken can be let go and the slowest of
// them found, at a cost per step that does not grow with their number. A
// thousand clients of one popular download move a thousand cursors; a walk
// over all of them at every step would cost the square of their number.
//
// Contract:
// - FollowCursor is one follower's place (body bytes it has taken). It is
//   registered with the set of its copy (join) while it follows it, and
//   withdrawn (leave) before it goes; the set links it, it never owns it.
// - Cursors stand on rungs of RUNG bytes (their taken / RUNG). Each rung
//   lists the cursors on it; only the rungs from the lowest occupied to
//   the highest exist. A move of at most RUNG bytes (every follower takes
//   at most that much at a time) costs a constant; a longer one, or a
//   join far from the others, costs one step per rung it crosses.
// - Floors are the first byte of the lowest occupied rung: never above
//   what any of its cursors took, at most RUNG - 1 below the least of
//   them. UINT64_MAX without such cursors.
// - Two ladders: the cursors that pace the fill (paces_fill) and the others
//   (the filler's own client, which its relay serves itself). The release
//   floor counts both; the pace floor only the first. A cursor let go
//   stands on neither: nothing is held for it any more.
// - Not thread-safe: the cache's section mutex guards the set of a copy
//   that is kept; once the copy has a window (follow_window.h), the
//   window's lock guards the ladders, and join and leave take both, so
//   count() and holding() may be read under either.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <deque>

class FollowWindow;

struct FollowCursor {
    uint64_t taken = 0; // body bytes it has taken (copied out) so far
    // It holds a reference of its own to the copy (a follower's); false for
    // the filler's own client, which shares its request's.
    bool holds_reference = true;
    // Should the copy's window run out of room, the fill waits for it
    // (false for the filler's own client: its relay waits for it instead).
    bool paces_fill = true;
    // What it had not taken could not be held for it: it ends cut.
    bool let_go = false;
    // The window of the copy it follows, set when it joins (under the
    // cache's mutex): what it takes its bytes from without that mutex.
    FollowWindow* window = nullptr;

    // The set's links: neighbours on its rung.
    FollowCursor* rung_prev = nullptr;
    FollowCursor* rung_next = nullptr;
    bool on_ladder = false;
};

// Cursors by the rung they stand on.
class CursorLadder {
public:
    static constexpr uint64_t RUNG = 65536;

    CursorLadder() = default;
    CursorLadder(const CursorLadder&) = delete;
    CursorLadder& operator=(const CursorLadder&) = delete;

    // The cursor joins at its `taken`, or leaves.
    void add(FollowCursor* cursor);
    void remove(FollowCursor* cursor);
    // The cursor took up to `taken` (never less than before).
    void move(FollowCursor* cursor, uint64_t taken);
    bool empty() const { return cursors_ == 0; }
    size_t size() const { return cursors_; }
    uint64_t floor() const;
    // Calls visit(cursor) for each cursor on a rung that begins below
    // `offset`, lowest rung first. visit may not change the ladder.
    template <typename Visit> void visit_below(uint64_t offset, Visit visit) const {
        for (size_t i = 0; i < rungs_.size() && (base_ + i) * RUNG < offset; i++)
            for (FollowCursor* cursor = rungs_[i]; cursor != nullptr; cursor = cursor->rung_next)
                visit(cursor);
    }

private:
    void link(FollowCursor* cursor, uint64_t rung);
    void unlink(FollowCursor* cursor);
    // The empty rungs at either end go.
    void trim();

    // Heads of the rungs' lists, from rung base_ on.
    std::deque<FollowCursor*> rungs_;
    uint64_t base_ = 0;
    size_t cursors_ = 0;
};

class FollowerSet {
public:
    FollowerSet() = default;
    FollowerSet(const FollowerSet&) = delete;
    FollowerSet& operator=(const FollowerSet&) = delete;

    void join(FollowCursor* cursor);
    void leave(FollowCursor* cursor);
    // The cursor took bytes up to `taken`. True when the pace floor rose.
    bool moved(FollowCursor* cursor, uint64_t taken);
    // Nothing more is held for the cursor: marked, off the ladders.
    void let_go(FollowCursor* cursor);
    // Its follower takes nothing more (it is ending, for a cause of its
    // own): off the ladders, unmarked, counted until it leaves.
    void stop(FollowCursor* cursor);

    // Registered cursors, and those holding a reference of their own.
    int count() const { return count_; }
    int holding() const { return holding_; }
    // Below it every cursor not let go has taken everything.
    uint64_t release_floor() const;
    // The same for the cursors that pace the fill.
    uint64_t pace_floor() const { return pacing_.floor(); }
    // The pacing cursors on rungs that begin below `offset` (the slowest
    // ones), lowest first.
    template <typename Visit> void visit_pacing_below(uint64_t offset, Visit visit) const {
        pacing_.visit_below(offset, visit);
    }

private:
    CursorLadder& ladder_of(const FollowCursor* cursor) {
        return cursor->paces_fill ? pacing_ : others_;
    }

    CursorLadder pacing_;
    CursorLadder others_;
    int count_ = 0;
    int holding_ = 0;
};
