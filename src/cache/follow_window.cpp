/*
 * Holds the bytes of one copy being filled, from low_ up to high_, for its followers: a deque of
 * PIECE-aligned blocks handed out by shared pointer, whose oldest bytes may sit in a spill file
 * or, while the window is kept, be read back from the copy itself. The filler appends at high_ and
 * calls bytes_came, which wakes a few followers queued in line, in order, plus every plain waiter.
 * When memory would pass capacity, spill_candidate lends the front full piece to be written out
 * and spill_written drops it. let_go_below raises low_ as followers move on, and punch_range hands
 * back whole steps of spill file below it.
 */
#include "cache/follow_window.h"

#include <errno.h>
#include <stdint.h>
#include <string.h>
#include <unistd.h>

#include <new>

#include "core/compat.h"
#include "core/misc_time.h"

// An empty window at offset `at`. Silence is counted from now, so a fill that never adds a byte
// still times out.
FollowWindow::FollowWindow(uint64_t capacity, uint64_t at, bool kept)
    : capacity_(capacity), kept_(kept), low_(at), memory_low_(at), high_(at),
      fill_heard_ms_(monotonic_milliseconds()) {
    // A thousand followers of one download take this lock for a few pointer
    // moves each: spinning a little before sleeping spares most of them a
    // trip through the scheduler.
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ADAPTIVE_NP);
    pthread_mutex_init(&lock_, &attributes);
    pthread_mutexattr_destroy(&attributes);
    // Deadlines on the monotonic clock, which a change of the system time
    // does not move.
    p_cond_init_monotonic(&bytes_cond_);
    p_cond_init_monotonic(&room_cond_);
}

FollowWindow::~FollowWindow() {
    if (spill_fd_ != -1)
        close(spill_fd_);
    pthread_cond_destroy(&room_cond_);
    pthread_cond_destroy(&bytes_cond_);
    pthread_mutex_destroy(&lock_);
}

int FollowWindow::wait_for_bytes(const struct timespec* deadline) {
    return pthread_cond_timedwait(&bytes_cond_, &lock_, deadline);
}

// The Turn lives in this stack frame and is linked at the tail of the line. Each waiter has its
// own condition, so wake_turns wakes exactly the ones it takes from the head, first come first
// served.
int FollowWindow::wait_in_turn(const struct timespec* deadline, bool* woken) {
    Turn turn;
    p_cond_init_monotonic(&turn.cond);
    turn.prev = line_tail_;
    if (line_tail_ != nullptr)
        line_tail_->next = &turn;
    else
        line_head_ = &turn;
    line_tail_ = &turn;
    in_line_++;
    int result = 0;
    while (!turn.woken && result != ETIMEDOUT)
        result = pthread_cond_timedwait(&turn.cond, &lock_, deadline);
    // Woken by a turn even if the clock ran out meanwhile: the turn is
    // passed on, not lost.
    if (!turn.woken)
        leave_line(&turn);
    pthread_cond_destroy(&turn.cond);
    *woken = turn.woken;
    return turn.woken ? 0 : result;
}

// Unlinks from a doubly linked line, moving head or tail when the turn is at an end.
void FollowWindow::leave_line(Turn* turn) {
    if (turn->prev != nullptr)
        turn->prev->next = turn->next;
    else
        line_head_ = turn->next;
    if (turn->next != nullptr)
        turn->next->prev = turn->prev;
    else
        line_tail_ = turn->prev;
    turn->prev = turn->next = nullptr;
    in_line_--;
}

// woken is set under the lock before the signal, so a waiter whose timed wait also ran out still
// sees it was picked and passes the turn on.
void FollowWindow::wake_turns(size_t most) {
    for (; most > 0 && line_head_ != nullptr; most--) {
        Turn* turn = line_head_;
        leave_line(turn);
        turn->woken = true;
        pthread_cond_signal(&turn->cond);
    }
}

// Only TURNS_AT_ONCE followers in line are woken per arrival, and each passes its turn on when it
// leaves with bytes. Every waiter on bytes_cond_ is woken.
void FollowWindow::bytes_came_locked() {
    wake_turns(TURNS_AT_ONCE);
    pthread_cond_broadcast(&bytes_cond_);
}

void FollowWindow::bytes_came() {
    lock();
    bytes_came_locked();
    unlock();
}

void FollowWindow::everyone_wakes_locked() {
    wake_turns(SIZE_MAX);
    pthread_cond_broadcast(&bytes_cond_);
}

int FollowWindow::wait_for_room(const struct timespec* deadline) {
    return pthread_cond_timedwait(&room_cond_, &lock_, deadline);
}

// nothrow: a null block makes append or prepend return false instead of throwing.
std::shared_ptr<char[]> FollowWindow::new_block() {
    return std::shared_ptr<char[]>(new (std::nothrow) char[PIECE]);
}

// Ending a wait restarts the silence clock, so followers count the origin's silence only from
// then.
void FollowWindow::set_fill_waiting(bool waiting) {
    if (fill_waiting_ && !waiting)
        fill_heard_ms_ = monotonic_milliseconds();
    fill_waiting_ = waiting;
}

bool FollowWindow::append(const char* data, uint64_t length) {
    if (length > 0)
        fill_heard_ms_ = monotonic_milliseconds();
    while (length > 0) {
        if (pieces_.empty() || pieces_.back().end == PIECE) {
            std::shared_ptr<char[]> bytes = new_block();
            if (!bytes)
                return false;
            // The new block is aligned down to PIECE. With high_ at PIECE+10, it gets at=PIECE and
            // begin=end=10, so a window that starts mid-piece leaves the block's front unused.
            uint64_t at = high_ / PIECE * PIECE;
            pieces_.push_back(Piece{at, high_ - at, high_ - at, std::move(bytes)});
            // The first piece in memory sets memory_low_ where its bytes start.
            if (pieces_.size() == 1)
                memory_low_ = high_;
        }
        Piece& last = pieces_.back();
        uint64_t part = PIECE - last.end < length ? PIECE - last.end : length;
        // Beyond what any follower was shared: nobody reads these bytes yet.
        memcpy(last.bytes.get() + last.end, data, part);
        last.end += part;
        high_ += part;
        data += part;
        length -= part;
    }
    return true;
}

// Bytes already held are skipped. With high_=100, at=90 and length=30, only the last 20 bytes are
// appended.
bool FollowWindow::append_at(uint64_t at, const char* data, uint64_t length) {
    if (at + length <= high_)
        return true;
    if (at > high_)
        return false; // a gap: never so for the copy's own bytes
    uint64_t known = high_ - at;
    return append(data + known, length - known);
}

// Drops everything in memory and restarts the window empty at offset, or at high_ if that is
// further on.
void FollowWindow::skip_to(uint64_t offset) {
    fill_heard_ms_ = monotonic_milliseconds();
    pieces_.clear();
    if (offset > high_)
        high_ = offset;
    low_ = memory_low_ = high_;
}

// A kept window can drop front pieces, since the copy still has those bytes, but it keeps at least
// one. low_ follows memory_low_.
void FollowWindow::trim_kept() {
    while (kept_ && pieces_.size() > 1 && memory_held() > capacity_)
        pop_front_piece();
    if (kept_)
        low_ = memory_low_;
}

// Grows memory downward from memory_low_ to from, reading body at the same offsets. Each step
// fills the front piece backwards by the lesser of memory_low_-from and its unused front (begin).
// A new block, aligned below memory_low_, starts with begin=end.
bool FollowWindow::prepend(uint64_t from, const char* body) {
    while (memory_low_ > from) {
        if (pieces_.empty() || pieces_.front().begin == 0) {
            std::shared_ptr<char[]> bytes = new_block();
            if (!bytes)
                return false;
            uint64_t at = (memory_low_ - 1) / PIECE * PIECE;
            uint64_t end = memory_low_ - at;
            pieces_.push_front(Piece{at, end, end, std::move(bytes)});
        }
        Piece& first = pieces_.front();
        uint64_t part = first.at + first.begin - from < first.begin ? first.at + first.begin - from
                                                                    : first.begin;
        // Below what any follower was shared: nobody reads these bytes yet.
        memcpy(first.bytes.get() + first.begin - part, body + memory_low_ - part, part);
        first.begin -= part;
        memory_low_ -= part;
    }
    return true;
}

// Makes the window hold the copy's bytes from `from` (capped at stored) itself, filling either end
// from body. Once kept_ is false, followers behind memory_low_ are served from the spill file
// only.
bool FollowWindow::let_go(uint64_t from, const char* body, uint64_t stored) {
    if (from > stored)
        from = stored;
    if (pieces_.empty()) {
        // Nothing in memory: it holds from `from` to what the copy stored.
        high_ = memory_low_ = low_ = from;
        if (!append(body + from, stored - from)) {
            skip_to(from);
            return false;
        }
    } else {
        uint64_t old_low = memory_low_;
        uint64_t old_high = high_;
        if (!prepend(from, body) || (stored > high_ && !append(body + high_, stored - high_))) {
            // Back as it was: what was put in front or behind goes.
            while (!pieces_.empty() && pieces_.front().at + pieces_.front().end <= old_low)
                pieces_.pop_front();
            // A partly filled front piece has its start moved back to the old memory_low_.
            if (!pieces_.empty() && pieces_.front().at + pieces_.front().begin < old_low)
                pieces_.front().begin = old_low - pieces_.front().at;
            while (!pieces_.empty() && pieces_.back().at + pieces_.back().begin >= old_high)
                pieces_.pop_back();
            if (!pieces_.empty() && pieces_.back().at + pieces_.back().end > old_high)
                pieces_.back().end = old_high - pieces_.back().at;
            memory_low_ = old_low;
            high_ = old_high;
            return false;
        }
    }
    low_ = memory_low_;
    kept_ = false;
    return true;
}

// The index counts PIECE steps from the front block, which holds only while the pieces are
// consecutive. Returns -1 outside memory_low_ to high_.
long FollowWindow::piece_of(uint64_t from) const {
    if (from < memory_low_ || from >= high_ || pieces_.empty())
        return -1;
    return static_cast<long>(from / PIECE - pieces_.front().at / PIECE);
}

// Copies across pieces, stopping at the first offset a piece does not hold.
size_t FollowWindow::copy(uint64_t from, char* to, size_t most) const {
    long first = piece_of(from);
    if (first < 0)
        return 0;
    size_t done = 0;
    for (size_t index = static_cast<size_t>(first); done < most && index < pieces_.size();
         index++) {
        const Piece& piece = pieces_[index];
        uint64_t offset = from + done - piece.at;
        if (offset < piece.begin || offset >= piece.end)
            break;
        uint64_t part = piece.end - offset;
        if (part > most - done)
            part = most - done;
        memcpy(to + done, piece.bytes.get() + offset, part);
        done += part;
    }
    return done;
}

// Shares at most up to the end of one piece. The copy of the block's owner in *hold keeps the
// piece alive even after the window pops it.
size_t FollowWindow::share(uint64_t from, size_t most, std::shared_ptr<char[]>* hold,
                           const char** data) const {
    long index = piece_of(from);
    if (index < 0 || static_cast<size_t>(index) >= pieces_.size())
        return 0;
    const Piece& piece = pieces_[static_cast<size_t>(index)];
    uint64_t offset = from - piece.at;
    if (offset < piece.begin || offset >= piece.end)
        return 0;
    uint64_t part = piece.end - offset;
    if (part > most)
        part = most;
    *hold = piece.bytes;
    *data = piece.bytes.get() + offset;
    return static_cast<size_t>(part);
}

void FollowWindow::pop_front_piece() {
    pieces_.pop_front();
    // With no piece left, memory starts at high_.
    memory_low_ = pieces_.empty() ? high_ : pieces_.front().at + pieces_.front().begin;
}

// low_ only ever rises. For a kept window it tracks memory_low_, since the copy holds what lies
// below.
void FollowWindow::let_go_below(uint64_t offset) {
    // The piece on its way to the file, the first, stays until the filler
    // is done with it, and the ones after it with it.
    while (!spilling_ && !pieces_.empty() && pieces_.front().end == PIECE &&
           pieces_.front().at + PIECE <= offset)
        pop_front_piece();
    uint64_t released = offset < memory_low_ ? offset : memory_low_;
    if (kept_)
        released = memory_low_;
    if (released > low_)
        low_ = released;
}

// Lends at most one piece at a time, and none once a spill has failed or while the window is kept.
// A piece goes out only when incoming bytes would push memory past capacity. spilling_ keeps the
// piece in place, against let_go_below, until spill_written.
const char* FollowWindow::spill_candidate(uint64_t incoming, uint64_t* at, size_t* length) {
    if (kept_ || spill_broken_ || spilling_ || pieces_.empty() || pieces_.front().end != PIECE ||
        memory_held() + incoming <= capacity_)
        return nullptr;
    spilling_ = true;
    const Piece& first = pieces_.front();
    *at = first.at + first.begin;
    *length = static_cast<size_t>(PIECE - first.begin);
    return first.bytes.get() + first.begin;
}

void FollowWindow::spill_written() {
    if (!spilling_)
        return;
    spilling_ = false;
    pop_front_piece();
}

// The piece stays in memory, and no later spill is tried.
void FollowWindow::spill_failed() {
    spilling_ = false;
    spill_broken_ = true;
}

// Reports punched_ up to low_, rounded down to PUNCH_STEP, and only once a whole step has passed.
// With punched_=0 and low_ at 2.5 steps, it gives 0 to 2 steps, and each range is given once.
bool FollowWindow::punch_range(uint64_t* from, uint64_t* to) {
    if (spill_fd_ == -1)
        return false;
    uint64_t end = low_ / PUNCH_STEP * PUNCH_STEP;
    if (end < punched_ + PUNCH_STEP)
        return false;
    *from = punched_;
    *to = end;
    punched_ = end;
    return true;
}
