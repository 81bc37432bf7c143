/*
 * Keeps each follower's cursor on a ladder of rungs, so the lowest position among many cursors is
 * found without walking them all. A CursorLadder holds a deque of list heads, one per rung from
 * `base_` on. `link` grows that deque at either end, `unlink` finds a cursor's rung from its
 * current `taken`, and `trim` drops empty end rungs, so the floor is simply `base_ * RUNG`.
 * FollowerSet picks the pacing or the other ladder by `paces_fill` and counts the cursors
 * registered and those holding a reference.
 */
#include "cache/follower_set.h"

void CursorLadder::link(FollowCursor* cursor, uint64_t rung) {
    if (rungs_.empty()) {
        base_ = rung;
        rungs_.push_back(nullptr);
    }
    // Grows one rung at a time: with base_ 5, linking at rung 3 pushes twice and leaves base_ at
    // 3.
    while (rung < base_) {
        rungs_.push_front(nullptr);
        base_--;
    }
    while (rung >= base_ + rungs_.size())
        rungs_.push_back(nullptr);
    FollowCursor*& head = rungs_[static_cast<size_t>(rung - base_)];
    cursor->rung_prev = nullptr;
    cursor->rung_next = head;
    if (head != nullptr)
        head->rung_prev = cursor;
    head = cursor;
}

void CursorLadder::unlink(FollowCursor* cursor) {
    if (cursor->rung_prev != nullptr) {
        cursor->rung_prev->rung_next = cursor->rung_next;
    } else {
        // The head is found from `taken`, so `taken` must still name the rung the cursor was
        // linked at; that is why move relinks before it updates `taken`.
        FollowCursor*& head = rungs_[static_cast<size_t>(cursor->taken / RUNG - base_)];
        head = cursor->rung_next;
    }
    if (cursor->rung_next != nullptr)
        cursor->rung_next->rung_prev = cursor->rung_prev;
    cursor->rung_prev = cursor->rung_next = nullptr;
}

void CursorLadder::trim() {
    while (!rungs_.empty() && rungs_.front() == nullptr) {
        rungs_.pop_front();
        base_++;
    }
    while (!rungs_.empty() && rungs_.back() == nullptr)
        rungs_.pop_back();
}

void CursorLadder::add(FollowCursor* cursor) {
    link(cursor, cursor->taken / RUNG);
    cursor->on_ladder = true;
    cursors_++;
}

void CursorLadder::remove(FollowCursor* cursor) {
    unlink(cursor);
    cursor->on_ladder = false;
    cursors_--;
    trim();
}

void CursorLadder::move(FollowCursor* cursor, uint64_t taken) {
    uint64_t from = cursor->taken / RUNG;
    uint64_t to = taken / RUNG;
    if (to != from) {
        unlink(cursor); // where its old `taken` says it stands
        link(cursor, to);
    }
    cursor->taken = taken;
    // A move within one rung empties no rung, so trimming is needed only when the rung changed.
    if (to != from)
        trim();
}

uint64_t CursorLadder::floor() const {
    return rungs_.empty() ? UINT64_MAX : base_ * RUNG;
}

void FollowerSet::join(FollowCursor* cursor) {
    count_++;
    if (cursor->holds_reference)
        holding_++;
    // A cursor joining already let go is counted but stands on no ladder.
    if (!cursor->let_go)
        ladder_of(cursor).add(cursor);
}

void FollowerSet::leave(FollowCursor* cursor) {
    count_--;
    if (cursor->holds_reference)
        holding_--;
    if (cursor->on_ladder)
        ladder_of(cursor).remove(cursor);
}

bool FollowerSet::moved(FollowCursor* cursor, uint64_t taken) {
    if (!cursor->on_ladder) {
        cursor->taken = taken;
        return false;
    }
    if (!cursor->paces_fill) {
        others_.move(cursor, taken);
        return false;
    }
    uint64_t before = pacing_.floor();
    pacing_.move(cursor, taken);
    return pacing_.floor() != before;
}

void FollowerSet::let_go(FollowCursor* cursor) {
    cursor->let_go = true;
    if (cursor->on_ladder)
        ladder_of(cursor).remove(cursor);
}

void FollowerSet::stop(FollowCursor* cursor) {
    if (cursor->on_ladder)
        ladder_of(cursor).remove(cursor);
}

uint64_t FollowerSet::release_floor() const {
    uint64_t pacing = pacing_.floor();
    uint64_t others = others_.floor();
    return pacing < others ? pacing : others;
}
