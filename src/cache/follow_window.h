// The followers' window: the rest of the body of a copy that stopped being
// kept (it outgrew the largest object, its store or the memory cache had no
// room for it, or it was withdrawn or replaced) while other requests were
// following it as it was filled. New requests no longer find the copy, but
// those already following it get the whole body, as its filler does; what
// they have not all taken yet is held here instead of in the copy.
//
// Contract:
// - A window holds the body bytes from `low` (the least of what its
//   followers have taken when it was made, or later) to `high` (every
//   byte the fill has appended), in pieces. Bytes below what every follower
//   has taken are let go a whole piece at a time (let_go_below).
// - The fill is read no further ahead of the slowest follower that paces it
//   than `capacity` bytes (the download buffer of the filling request): the
//   filler waits for room before it appends (CacheSection::add, the one
//   wait), and a follower that takes nothing for the I/O time-out meanwhile
//   is let go (FollowCursor::let_go): it ends cut, the others go on.
// - FollowCursor is where one follower stands. Cursors are registered with
//   the copy (CACHEMAP::cursors) while they follow it, kept or not, so that
//   a window made later knows from where it must hold the bytes.
// - Not thread-safe by itself: the cache's section mutex guards a window
//   and the cursors of its copy (cache.h), as every other field of a copy.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <deque>
#include <memory>

// One follower of a copy being filled.
struct FollowCursor {
    uint64_t taken = 0; // body bytes it has taken (copied out) so far
    // The fill of a let-go copy waits for it to make room. False for the
    // filler's own client served from the copy, which its relay serves
    // itself and so never waits for from inside the fill.
    bool paces_fill = true;
    // It holds a reference of its own to the copy (a follower's); false for
    // the filler's own client, which shares its request's.
    bool holds_reference = true;
    // The fill gave up waiting for it: what it had not taken may be gone.
    bool let_go = false;
    FollowCursor* next = nullptr;
};

class FollowWindow {
public:
    explicit FollowWindow(uint64_t capacity) : capacity_(capacity) {}
    FollowWindow(const FollowWindow&) = delete;
    FollowWindow& operator=(const FollowWindow&) = delete;

    uint64_t capacity() const { return capacity_; }
    // The first body offset held, and the end of what was appended.
    uint64_t low() const { return low_; }
    uint64_t high() const { return high_; }
    // Bytes held now.
    uint64_t held() const { return high_ - low_; }

    // The window starts at body offset `from` with the bytes the copy held
    // from there (its end is from + length). Called once, on an empty window.
    // False when there is no memory for them.
    bool start(uint64_t from, const char* data, uint64_t length);
    // Appends bytes at `high`. False when there is no memory for them.
    bool append(const char* data, uint64_t length);
    // Copies up to `most` bytes from body offset `from` (at least low);
    // returns the count, 0 at or past high, or below low.
    size_t copy(uint64_t from, char* to, size_t most) const;
    // Lets go of the whole pieces that end at or below `offset`.
    void let_go_below(uint64_t offset);

    // The filler waits for room (the waiters on the copy's condition are
    // woken when a follower moves on).
    bool fill_waiting = false;

private:
    // Bytes are held in blocks of PIECE bytes, filled in turn, so that a
    // fill of small chunks costs an allocation per block, not per chunk.
    static constexpr uint64_t PIECE = 65536;
    struct Piece {
        uint64_t at; // body offset of its first byte
        uint64_t length;
        std::unique_ptr<char[]> bytes;
    };

    const uint64_t capacity_;
    uint64_t low_ = 0;
    uint64_t high_ = 0;
    std::deque<Piece> pieces_;
};
