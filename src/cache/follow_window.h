// The followers' window of a copy being filled: what the requests that
// follow the copy as it is filled take its bytes from, without the cache's
// lock. Made by the first of them, it lives until the last has gone.
//
// While the copy is kept, the window holds its newest bytes in memory (no
// more than its capacity) beside the copy, which holds them all: a
// follower that fell further behind takes its bytes from the copy. Once
// the copy stops being kept (it outgrew the largest object, its store or
// the memory cache had no room for it, or it was withdrawn or replaced;
// let_go), new requests no longer find it, but those already following it
// get the whole body, as its filler does: what they have not all taken
// yet is held in the window instead of in the copy.
//
// Contract:
// - A window holds the body bytes from `low` to `high` (every byte the
//   fill has appended). The newest of them are in memory, in pieces, from
//   `memory_low` on. While the copy is kept, low is memory_low. Once it is
//   let go, low is the least of what its followers had taken when it was,
//   or later, and the older bytes, which only followers behind the others
//   still need, wait in a spill file (an unlinked temporary file, at their
//   body offsets) from `low` to `memory_low`.
// - Pieces hold PIECE bytes at body offsets that are multiples of PIECE
//   (the first may begin later, the last may end sooner), so that the one
//   holding an offset is found by arithmetic, and bytes below the first
//   can be put back in front of it (let_go).
// - Memory holds no more than `capacity` bytes (the download buffer of the
//   filling request) beyond the piece being filled. While the copy is kept
//   its oldest pieces simply go (trim_kept). Once it is let go, moving the
//   oldest piece to the file is the filler's work (spill_candidate, then
//   spill_written or spill_failed), done without any lock; the piece stays
//   readable meanwhile: the fill is never held to the pace of a slow
//   follower, and each follower goes at its own pace, bounded by the
//   origin's. Only a window just let go holds more: what the copy held for
//   its followers (the copy's own memory, or its file, which a new copy of
//   the URL may take at once), until the filler's next step moves it.
// - Bytes below what every follower has taken are let go (let_go_below):
//   from the file at once (the filler punches their blocks out later,
//   punch_range), from memory a whole piece at a time. A piece that leaves
//   stays alive as long as a follower shares it (share): followers write
//   straight from the window's memory, without a copy and without a lock.
// - A file that cannot be made or written is no place to hold anything
//   more: the piece stays in memory, what the file holds stays readable,
//   and from then on the fill waits, within memory, for the followers that
//   pace it (cache/let_go.cpp says who waits for whom: a follower for as
//   long as its client is given, a holder that has not read yet for the
//   time-out).
// - The window keeps the copy's followers (followers(), follower_set.h).
// - Thread-safety: the window has a lock of its own, which guards every
//   field, its followers and their cursors; the cache takes it after its
//   section mutex, never before. Followers take only this lock, never the
//   section mutex (but to take from a kept copy what the window no longer
//   holds), so a thousand of them leave the cache's lock to the other
//   requests. The methods do not lock by themselves: the caller holds the
//   lock (a window nobody else can reach yet, as in a test, needs none).
//   Only the spill file's bytes between `low` and `memory_low`, and the
//   bytes of a shared piece that it was shared with, are read without it:
//   they never change while held.
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include <deque>
#include <memory>

#include "cache/follower_set.h"

class FollowWindow {
public:
    // A window at body offset `at`, holding nothing yet, of a copy still
    // kept (kept) or let go.
    FollowWindow(uint64_t capacity, uint64_t at, bool kept);
    ~FollowWindow();
    FollowWindow(const FollowWindow&) = delete;
    FollowWindow& operator=(const FollowWindow&) = delete;

    // ---- Its lock and its waits (monotonic deadlines; 0 or ETIMEDOUT) ----
    void lock() { pthread_mutex_lock(&lock_); }
    void unlock() { pthread_mutex_unlock(&lock_); }
    // A follower waits for bytes beyond what it took, the fill's end, or
    // being let go, in its turn (wait_in_turn): 0, or ETIMEDOUT, with
    // *woken set when it was woken by a turn. New bytes wake the first
    // TURNS_AT_ONCE of those waiting (bytes_came, called without the
    // lock); each one woken that finds bytes wakes the next in line
    // (pass_turn) before it takes them. So a thousand followers caught up
    // with the fill are woken a few at a time, each as soon as the one
    // before it has taken its share, not all at once: the processors stay
    // free for other requests while they write, and none waits on the
    // lock behind hundreds of others. Whoever waited first is woken first.
    // The fill's end is passed down the line the same way
    // (bytes_came_locked, with the lock held). Followers let go wake every
    // waiter at once (everyone_wakes_locked): they must stop at once.
    int wait_in_turn(const struct timespec* deadline, bool* woken);
    void pass_turn() { wake_turns(1); }
    void bytes_came();
    void bytes_came_locked();
    void everyone_wakes_locked();
    // Anyone else waits for the same (a reader that is not a follower, or
    // a window nobody fills) without a turn: woken by every event.
    int wait_for_bytes(const struct timespec* deadline);
    static constexpr size_t TURNS_AT_ONCE = 4;
    // How many wait in their turn now.
    size_t in_line() const { return in_line_; }
    // The filler waits for room (a follower that paces it moved on, or left);
    // those wake it (room_came).
    int wait_for_room(const struct timespec* deadline);
    void room_came() { pthread_cond_signal(&room_cond_); }

    FollowerSet& followers() { return followers_; }
    const FollowerSet& followers() const { return followers_; }

    uint64_t capacity() const { return capacity_; }
    // The copy is still kept (its own bytes hold what the window does not).
    bool kept() const { return kept_; }
    // The first body offset held (in the file or in memory), the first one
    // in memory, and the end of what was appended.
    uint64_t low() const { return low_; }
    uint64_t memory_low() const { return memory_low_; }
    uint64_t high() const { return high_; }
    // Bytes held now, in all and in memory.
    uint64_t held() const { return high_ - low_; }
    uint64_t memory_held() const { return high_ - memory_low_; }

    // Appends bytes at `high`. False when there is no memory for them (the
    // part that fitted stays).
    bool append(const char* data, uint64_t length);
    // The bytes at body offset `at`: what of them lies beyond `high` is
    // appended (the copy's writer and its let-go may both bring them).
    bool append_at(uint64_t at, const char* data, uint64_t length);
    // A kept copy's window that could not take bytes: it holds nothing
    // from now on, up to `offset` (followers take those from the copy).
    void skip_to(uint64_t offset);
    // While the copy is kept: its oldest pieces go while memory holds more
    // than the capacity.
    void trim_kept();
    // The copy is let go: the window holds from `from` on, the bytes below
    // memory_low taken from `body` (the copy's body, `stored` bytes of it),
    // as are those beyond high. False when there is no memory for them
    // (nothing changed then). From then on the window is the only holder.
    bool let_go(uint64_t from, const char* body, uint64_t stored);

    // Copies up to `most` bytes held in memory from body offset `from`;
    // returns the count, 0 at or past high, or below memory_low.
    size_t copy(uint64_t from, char* to, size_t most) const;
    // The bytes held in memory from body offset `from`, as far as its piece
    // holds them (at most `most`), without a copy: *data points at them and
    // *hold keeps their piece alive while the caller writes them, the lock
    // released. 0 at or past high, or below memory_low.
    size_t share(uint64_t from, size_t most, std::shared_ptr<char[]>* hold,
                 const char** data) const;
    // Lets go of what ends at or below `offset`: the file's bytes as they
    // are, memory's a whole piece at a time.
    void let_go_below(uint64_t offset);

    // ---- The fill, as its followers see it ----
    // The writer finished (whole: the body ended complete) or failed.
    bool fill_ended() const { return fill_ended_; }
    bool fill_whole() const { return fill_whole_; }
    void end_fill(bool whole) {
        fill_ended_ = true;
        fill_whole_ = whole;
    }
    // The filler waits, for its followers or its own client, not for its
    // origin: its silence meanwhile is nobody's failure.
    bool fill_waiting() const { return fill_waiting_; }
    void set_fill_waiting(bool waiting);
    // When the origin was last heard of (monotonic milliseconds): the
    // fill's last bytes, or the end of its last wait, since the time its
    // filler chose not to read is never its origin's silence. Its silence
    // counts from then, and only while the filler does not wait.
    int64_t fill_heard_ms() const { return fill_heard_ms_; }
    // Holders that have not read yet hold everything from `low` (a request
    // between its lookup and its first read): the fill that waits for room
    // stops waiting for them after its time-out.
    bool pins_ignored() const { return pins_ignored_; }
    void ignore_pins() { pins_ignored_ = true; }

    // ---- The spill file (the filler's) ----
    int spill_fd() const { return spill_fd_; }
    // The file, opened and unlinked; the window closes it.
    void set_spill_fd(int fd) { spill_fd_ = fd; }
    // No file could be made or written: nothing more goes there.
    bool spill_broken() const { return spill_broken_; }
    // The oldest piece when memory would hold more than the capacity with
    // `incoming` more bytes, and that piece is full to its end: it is to be
    // written to the file at body offset *at (*length bytes); it stays in
    // memory, never let go, until spill_written or spill_failed. NULL when
    // there is none, one is on its way already, the copy is kept, or the
    // file is broken.
    const char* spill_candidate(uint64_t incoming, uint64_t* at, size_t* length);
    // The piece is in the file now: it leaves memory.
    void spill_written();
    // The piece could not be written: it stays in memory, and the file
    // takes nothing more (spill_broken). What it holds stays readable.
    void spill_failed();
    // A range of the file below low whose blocks may be given back to the
    // system (at least a few blocks' worth at a time): true with its
    // bounds, taken as punched.
    bool punch_range(uint64_t* from, uint64_t* to);

    // Body bytes held in a piece of memory.
    static constexpr uint64_t PIECE = 65536;

private:
    // The bytes of [at + begin, at + end), `at` a multiple of PIECE. A
    // block is shared with the followers writing from it.
    struct Piece {
        uint64_t at;
        uint64_t begin;
        uint64_t end;
        std::shared_ptr<char[]> bytes;
    };
    // The file's blocks are given back once this much below low is free.
    static constexpr uint64_t PUNCH_STEP = 1u << 20;

    static std::shared_ptr<char[]> new_block();
    void pop_front_piece();
    // The index of the piece holding `from`, or -1.
    long piece_of(uint64_t from) const;
    // Puts the bytes [from, memory_low) back in front, from `body`.
    bool prepend(uint64_t from, const char* body);

    // A follower waiting in its turn: on the window's line, oldest first.
    struct Turn {
        pthread_cond_t cond;
        Turn* prev = nullptr;
        Turn* next = nullptr;
        bool woken = false;
    };
    // Wakes up to `most` of the first on the line (the lock held).
    void wake_turns(size_t most);
    void leave_line(Turn* turn);

    pthread_mutex_t lock_;
    pthread_cond_t bytes_cond_;
    Turn* line_head_ = nullptr;
    Turn* line_tail_ = nullptr;
    size_t in_line_ = 0;
    pthread_cond_t room_cond_;
    FollowerSet followers_;
    const uint64_t capacity_;
    bool kept_;
    uint64_t low_;
    uint64_t memory_low_;
    uint64_t high_;
    std::deque<Piece> pieces_;
    int spill_fd_ = -1;
    bool spill_broken_ = false;
    // The first piece is on its way to the file.
    bool spilling_ = false;
    // The file's blocks below this offset were given back.
    uint64_t punched_ = 0;
    bool fill_ended_ = false;
    bool fill_whole_ = false;
    bool fill_waiting_ = false;
    int64_t fill_heard_ms_;
    bool pins_ignored_ = false;
};
