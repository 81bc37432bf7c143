#include "cache/follow_window.h"

#include <string.h>

#include <new>

bool FollowWindow::start(uint64_t from, const char* data, uint64_t length) {
    low_ = high_ = from;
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
    if (from < low_ || from >= high_ || pieces_.empty())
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

void FollowWindow::let_go_below(uint64_t offset) {
    while (!pieces_.empty() && pieces_.front().length == PIECE &&
           pieces_.front().at + PIECE <= offset) {
        pieces_.pop_front();
        low_ = pieces_.empty() ? high_ : pieces_.front().at;
    }
}
