// FramingNotes: where the framing lies among the bytes a socket was given
// (a header, an interim answer, a chunk's size line and line end), so that
// the body bytes among the first n of them can be told exactly
// (net/answer_count.h counts what a client received by them).
//
// Contract:
// - Notes are added in the order of the stream (each at or after the end
//   of the one before): a run of framing bytes at a stream offset. A run
//   that begins where the newest ends joins it (a chunk's line end and the
//   next chunk's size line are one run).
// - Runs of one length at one distance from each other fold into one note
//   (the chunks of a body of equal pieces, however many): a body framed in
//   pieces of one size costs a note or two whatever its length. Folding
//   loses nothing: Before stays exact.
// - Before(offset) is exact for every offset at or after the last offset
//   given to ForgetBefore (0 until then): the notes that end at or before
//   it are dropped, and whatever was noted before them is kept as a count.
// - Memory grows with the notes kept (doubling, so that adding costs O(1)
//   however many there are) and is given back by Clear(true); the caller
//   bounds how many are kept by forgetting what it no longer needs
//   (Socket: what the peer acknowledged).
// - No lock: its socket's.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

class FramingNotes {
public:
    // Forgets every note and the count; with release_memory the room they
    // took goes too (a few notes' worth is kept otherwise).
    void Clear(bool release_memory);
    // `length` framing bytes at the stream offset `at`.
    void Add(uint64_t at, unsigned length);
    // Framing bytes noted so far.
    uint64_t Total() const { return total_; }
    // Framing bytes noted before the stream offset `offset`.
    uint64_t Before(uint64_t offset) const;
    // No offset before `offset` will be asked of Before: the notes that end
    // at or before it go. True when any went.
    bool ForgetBefore(uint64_t offset);
    // Notes kept (a folded note counts once).
    size_t Kept() const { return used_; }
    // The stream offset where the kept note `index` (0 the oldest) begins.
    uint64_t StartOf(size_t index) const { return At(index).start; }

private:
    // `count` runs of `length` bytes, each `period` bytes after the one
    // before (period 0 while count is 1); `before` the framing noted before
    // the first.
    struct Note {
        uint64_t start;
        uint64_t before;
        uint32_t length;
        uint32_t period;
        uint32_t count;
    };
    // A ring whose size is 0 or a power of two, oldest at first_.
    std::vector<Note> ring_;
    size_t first_ = 0;
    size_t used_ = 0;
    uint64_t total_ = 0;

    Note& At(size_t index) { return ring_[(first_ + index) & (ring_.size() - 1)]; }
    const Note& At(size_t index) const { return ring_[(first_ + index) & (ring_.size() - 1)]; }
    void Push(const Note& note);
    // The newest note, a lone run, joins the note before it when it goes on
    // that one's pattern. True when it did.
    bool FoldNewest();
};
