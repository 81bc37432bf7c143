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
//   byte the fill has appended). The newest of them are in memory, in
//   pieces, from `memory_low` on; the older ones, which only followers
//   behind the others still need, wait in a spill file (an unlinked
//   temporary file, at their body offsets) from `low` to `memory_low`.
// - Memory holds no more than `capacity` bytes (the download buffer of the
//   filling request) beyond the piece being filled: the fill is never held
//   to the pace of a slow follower, and each follower goes at its own pace,
//   bounded by the origin's. Moving the oldest piece to the file is the
//   filler's work (spill_candidate, then spill_written or spill_lost),
//   done without the cache's lock; the piece stays readable meanwhile.
//   Only a window just made holds more: what the copy held for its
//   followers (the copy's own memory, or its file, which a new copy of the
//   URL may take at once), until the filler's next step moves it.
// - Bytes below what every follower has taken are let go (let_go_below):
//   from the file at once (the filler punches their blocks out later,
//   punch_range), from memory a whole piece at a time.
// - A file that cannot be made or written is no place to hold anything:
//   the piece is lost, with everything below it, and the followers that
//   still needed it are let go (the cache says so, and why).
// - FollowCursor is where one follower stands. Cursors are registered with
//   the copy (CACHEMAP::cursors) while they follow it, kept or not, so that
//   a window made later knows from where it must hold the bytes.
// - Not thread-safe by itself: the cache's section mutex guards a window
//   and the cursors of its copy (cache.h), as every other field of a copy.
//   Only the spill file's bytes between `low` and `memory_low` are read and
//   written without it: they never change while held.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <deque>
#include <memory>

// One follower of a copy being filled.
struct FollowCursor {
    uint64_t taken = 0; // body bytes it has taken (copied out) so far
    // It holds a reference of its own to the copy (a follower's); false for
    // the filler's own client, which shares its request's.
    bool holds_reference = true;
    // What it had not taken could not be held for it: it ends cut.
    bool let_go = false;
    FollowCursor* next = nullptr;
};

class FollowWindow {
public:
    explicit FollowWindow(uint64_t capacity) : capacity_(capacity) {}
    ~FollowWindow();
    FollowWindow(const FollowWindow&) = delete;
    FollowWindow& operator=(const FollowWindow&) = delete;

    uint64_t capacity() const { return capacity_; }
    // The first body offset held (in the file or in memory), the first one
    // in memory, and the end of what was appended.
    uint64_t low() const { return low_; }
    uint64_t memory_low() const { return memory_low_; }
    uint64_t high() const { return high_; }
    // Bytes held now, in all and in memory.
    uint64_t held() const { return high_ - low_; }
    uint64_t memory_held() const { return high_ - memory_low_; }

    // The window starts at body offset `from` with the bytes the copy held
    // from there (its end is from + length), all in memory until the filler
    // moves what is beyond its capacity to the file. Called once, on an
    // empty window. False when there is no memory for them.
    bool start(uint64_t from, const char* data, uint64_t length);
    // Appends bytes at `high`. False when there is no memory for them.
    bool append(const char* data, uint64_t length);
    // Copies up to `most` bytes held in memory from body offset `from`;
    // returns the count, 0 at or past high, or below memory_low.
    size_t copy(uint64_t from, char* to, size_t most) const;
    // Lets go of what ends at or below `offset`: the file's bytes as they
    // are, memory's a whole piece at a time.
    void let_go_below(uint64_t offset);

    // ---- The spill file (the filler's) ----
    int spill_fd() const { return spill_fd_; }
    // The file, opened and unlinked; the window closes it.
    void set_spill_fd(int fd) { spill_fd_ = fd; }
    // No file could be made or written: nothing more goes there.
    bool spill_broken() const { return spill_broken_; }
    void set_spill_broken() { spill_broken_ = true; }
    // The oldest piece when memory would hold more than the capacity with
    // `incoming` more bytes, and that piece is full: it is to be written to
    // the file at body offset *at (*length bytes); it stays in memory,
    // never let go, until spill_written or spill_lost. NULL when there is
    // none, or one is on its way already.
    const char* spill_candidate(uint64_t incoming, uint64_t* at, size_t* length);
    // The piece is in the file now: it leaves memory.
    void spill_written();
    // The piece could not be written: it is gone from memory, and all
    // below it from the file. Returns the new low.
    uint64_t spill_lost();
    // A range of the file below low whose blocks may be given back to the
    // system (at least a few blocks' worth at a time): true with its
    // bounds, taken as punched.
    bool punch_range(uint64_t* from, uint64_t* to);

    // Body bytes held in a piece of memory.
    static constexpr uint64_t PIECE = 65536;

private:
    // Bytes are held in blocks of PIECE bytes, filled in turn, so that a
    // fill of small chunks costs an allocation per block, not per chunk.
    struct Piece {
        uint64_t at; // body offset of its first byte
        uint64_t length;
        std::unique_ptr<char[]> bytes;
    };
    // The file's blocks are given back once this much below low is free.
    static constexpr uint64_t PUNCH_STEP = 1u << 20;

    void pop_front_piece();

    const uint64_t capacity_;
    uint64_t low_ = 0;
    uint64_t memory_low_ = 0;
    uint64_t high_ = 0;
    std::deque<Piece> pieces_;
    int spill_fd_ = -1;
    bool spill_broken_ = false;
    // The first piece is on its way to the file.
    bool spilling_ = false;
    // The file's blocks below this offset were given back.
    uint64_t punched_ = 0;
};
