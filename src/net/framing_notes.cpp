#include "net/framing_notes.h"

namespace {

// Room for a header and the first chunks before the ring must grow.
const size_t FIRST_ROOM = 16;
// A ring larger than this goes with Clear(true).
const size_t KEPT_ROOM = 64;

uint64_t last_end(uint64_t start, uint32_t length, uint32_t period, uint32_t count) {
    return start + static_cast<uint64_t>(count - 1) * period + length;
}

} // namespace

void FramingNotes::Clear(bool release_memory) {
    first_ = 0;
    used_ = 0;
    total_ = 0;
    if (release_memory && ring_.size() > KEPT_ROOM)
        std::vector<Note>().swap(ring_);
}

void FramingNotes::Push(const Note& note) {
    if (used_ == ring_.size()) {
        // Doubling keeps the cost of a note O(1) however many are kept.
        std::vector<Note> grown(ring_.empty() ? FIRST_ROOM : ring_.size() * 2);
        for (size_t i = 0; i < used_; i++)
            grown[i] = At(i);
        ring_.swap(grown);
        first_ = 0;
    }
    ring_[(first_ + used_) & (ring_.size() - 1)] = note;
    used_++;
}

bool FramingNotes::FoldNewest() {
    if (used_ < 2)
        return false;
    const Note& newest = At(used_ - 1);
    Note& pattern = At(used_ - 2);
    if (newest.length != pattern.length)
        return false;
    if (pattern.count == 1) {
        uint64_t period = newest.start - pattern.start;
        if (period > UINT32_MAX)
            return false;
        pattern.period = static_cast<uint32_t>(period);
    } else {
        uint64_t next = pattern.start + static_cast<uint64_t>(pattern.count) * pattern.period;
        if (pattern.count == UINT32_MAX || newest.start != next)
            return false;
    }
    pattern.count++;
    used_--;
    return true;
}

void FramingNotes::Add(uint64_t at, unsigned length) {
    if (length == 0)
        return;
    if (used_ > 0) {
        // The newest note is always a lone run: it folds only once the
        // next one shows that it goes on a pattern.
        Note& newest = At(used_ - 1);
        if (newest.start + newest.length == at && newest.length <= UINT32_MAX - length) {
            newest.length += length;
            total_ += length;
            return;
        }
        FoldNewest();
    }
    Push(Note{at, total_, length, 0, 1});
    total_ += length;
}

uint64_t FramingNotes::Before(uint64_t offset) const {
    if (used_ == 0)
        return total_;
    // The last note that begins before the offset.
    size_t low = 0;
    size_t high = used_;
    while (low < high) {
        size_t middle = low + (high - low) / 2;
        if (At(middle).start < offset)
            low = middle + 1;
        else
            high = middle;
    }
    if (low == 0)
        return At(0).before;
    const Note& note = At(low - 1);
    uint64_t within = offset - note.start;
    if (note.count == 1)
        return note.before + (within < note.length ? within : note.length);
    uint64_t runs = within / note.period;
    if (runs >= note.count)
        return note.before + static_cast<uint64_t>(note.count) * note.length;
    uint64_t into = within - runs * note.period;
    return note.before + runs * note.length + (into < note.length ? into : note.length);
}

bool FramingNotes::ForgetBefore(uint64_t offset) {
    bool forgot = false;
    while (used_ > 0) {
        Note& oldest = At(0);
        if (last_end(oldest.start, oldest.length, oldest.period, oldest.count) <= offset) {
            first_ = (first_ + 1) & (ring_.size() - 1);
            used_--;
            forgot = true;
            continue;
        }
        if (oldest.count > 1 && offset >= oldest.start + oldest.length) {
            // The runs of the pattern that end at or before the offset; its
            // last does not.
            uint64_t ended = (offset - oldest.start - oldest.length) / oldest.period + 1;
            oldest.start += ended * oldest.period;
            oldest.before += ended * oldest.length;
            oldest.count -= static_cast<uint32_t>(ended);
            if (oldest.count == 1)
                oldest.period = 0;
            forgot = true;
        }
        break;
    }
    return forgot;
}
