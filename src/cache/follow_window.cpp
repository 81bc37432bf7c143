#include "cache/follow_window.h"

#include <string.h>
#include <unistd.h>

#include <new>

#include "core/compat.h"

FollowWindow::FollowWindow(uint64_t capacity) : capacity_(capacity) {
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

int FollowWindow::wait_for_room(const struct timespec* deadline) {
    return pthread_cond_timedwait(&room_cond_, &lock_, deadline);
}

bool FollowWindow::start(uint64_t from, const char* data, uint64_t length) {
    low_ = memory_low_ = high_ = from;
    return append(data, length);
}

bool FollowWindow::append(const char* data, uint64_t length) {
    while (length > 0) {
        if (pieces_.empty() || pieces_.back().length == PIECE) {
            std::shared_ptr<char[]> bytes(new (std::nothrow) char[PIECE]);
            if (!bytes)
                return false;
            pieces_.push_back(Piece{high_, 0, std::move(bytes)});
        }
        Piece& last = pieces_.back();
        uint64_t part = PIECE - last.length < length ? PIECE - last.length : length;
        // Beyond what any follower was shared: nobody reads these bytes yet.
        memcpy(last.bytes.get() + last.length, data, part);
        last.length += part;
        high_ += part;
        data += part;
        length -= part;
    }
    return true;
}

long FollowWindow::piece_of(uint64_t from) const {
    if (from < memory_low_ || from >= high_ || pieces_.empty())
        return -1;
    // Pieces are full but for the last: the one holding `from` is found by
    // arithmetic from the first.
    return static_cast<long>((from - pieces_.front().at) / PIECE);
}

size_t FollowWindow::copy(uint64_t from, char* to, size_t most) const {
    long first = piece_of(from);
    if (first < 0)
        return 0;
    size_t index = static_cast<size_t>(first);
    size_t done = 0;
    while (done < most && index < pieces_.size()) {
        const Piece& piece = pieces_[index];
        uint64_t offset = from + done - piece.at;
        if (offset >= piece.length)
            break;
        uint64_t part = piece.length - offset;
        if (part > most - done)
            part = most - done;
        memcpy(to + done, piece.bytes.get() + offset, part);
        done += part;
        index++;
    }
    return done;
}

size_t FollowWindow::share(uint64_t from, size_t most, std::shared_ptr<char[]>* hold,
                           const char** data) const {
    long index = piece_of(from);
    if (index < 0 || static_cast<size_t>(index) >= pieces_.size())
        return 0;
    const Piece& piece = pieces_[static_cast<size_t>(index)];
    uint64_t offset = from - piece.at;
    if (offset >= piece.length)
        return 0;
    uint64_t part = piece.length - offset;
    if (part > most)
        part = most;
    *hold = piece.bytes;
    *data = piece.bytes.get() + offset;
    return static_cast<size_t>(part);
}

void FollowWindow::pop_front_piece() {
    pieces_.pop_front();
    memory_low_ = pieces_.empty() ? high_ : pieces_.front().at;
}

void FollowWindow::let_go_below(uint64_t offset) {
    // The piece on its way to the file, the first, stays until the filler
    // is done with it, and the ones after it with it.
    while (!spilling_ && !pieces_.empty() && pieces_.front().length == PIECE &&
           pieces_.front().at + PIECE <= offset)
        pop_front_piece();
    uint64_t released = offset < memory_low_ ? offset : memory_low_;
    if (released > low_)
        low_ = released;
}

const char* FollowWindow::spill_candidate(uint64_t incoming, uint64_t* at, size_t* length) {
    if (spill_broken_ || spilling_ || pieces_.empty() || pieces_.front().length != PIECE ||
        memory_held() + incoming <= capacity_)
        return nullptr;
    spilling_ = true;
    *at = pieces_.front().at;
    *length = static_cast<size_t>(PIECE);
    return pieces_.front().bytes.get();
}

void FollowWindow::spill_written() {
    if (!spilling_)
        return;
    spilling_ = false;
    pop_front_piece();
}

void FollowWindow::spill_failed() {
    spilling_ = false;
    spill_broken_ = true;
}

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
