#include "cache/follow_window.h"

#include <string.h>
#include <unistd.h>

#include <new>

FollowWindow::~FollowWindow() {
    if (spill_fd_ != -1)
        close(spill_fd_);
}

bool FollowWindow::start(uint64_t from, const char* data, uint64_t length) {
    low_ = memory_low_ = high_ = from;
    return append(data, length);
}

bool FollowWindow::append(const char* data, uint64_t length) {
    while (length > 0) {
        if (pieces_.empty() || pieces_.back().length == PIECE) {
            std::unique_ptr<char[]> bytes(new (std::nothrow) char[PIECE]);
            if (!bytes)
                return false;
            pieces_.push_back(Piece{high_, 0, std::move(bytes)});
        }
        Piece& last = pieces_.back();
        uint64_t part = PIECE - last.length < length ? PIECE - last.length : length;
        memcpy(last.bytes.get() + last.length, data, part);
        last.length += part;
        high_ += part;
        data += part;
        length -= part;
    }
    return true;
}

size_t FollowWindow::copy(uint64_t from, char* to, size_t most) const {
    if (from < memory_low_ || from >= high_ || pieces_.empty())
        return 0;
    // Pieces are full but for the last: the one holding `from` is found by
    // arithmetic from the first.
    size_t index = static_cast<size_t>((from - pieces_.front().at) / PIECE);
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
    if (spilling_ || pieces_.empty() || pieces_.front().length != PIECE ||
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

uint64_t FollowWindow::spill_lost() {
    if (spilling_) {
        spilling_ = false;
        pop_front_piece();
    }
    low_ = memory_low_;
    return low_;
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
