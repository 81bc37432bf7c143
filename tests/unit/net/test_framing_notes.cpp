// FramingNotes: the framing before any offset of a stream, against a model
// that marks every framing byte - a header and chunks of one size (folded),
// of sizes that change (not folded), runs that join, framing that comes
// back to a size after another, and notes forgotten up to an offset (the
// peer's acknowledgement), inside a fold and between notes.
#include <gtest/gtest.h>

#include <stdint.h>

#include <string>
#include <vector>

#include "net/framing_notes.h"

namespace {

// A stream as it is offered: framing runs between body pieces, noted as
// they come, and the model of it (true for each framing byte).
struct Stream {
    FramingNotes notes;
    std::vector<bool> framing;

    void body(unsigned length) { framing.insert(framing.end(), length, false); }
    void frame(unsigned length) {
        notes.Add(framing.size(), length);
        framing.insert(framing.end(), length, true);
    }
    // A chunk as the relays write it: the size line, the data, the line
    // end (which the next size line joins).
    void chunk(unsigned length) {
        frame(static_cast<unsigned>(std::to_string(length).size()) + 2);
        body(length);
        frame(2);
    }
    uint64_t model_before(uint64_t offset) const {
        uint64_t count = 0;
        for (uint64_t i = 0; i < offset && i < framing.size(); i++)
            count += framing[i] ? 1 : 0;
        return count;
    }
    // Every offset from `from` to past the end, against the model.
    void expect_exact_from(uint64_t from, const std::string& label) const {
        uint64_t count = model_before(from);
        for (uint64_t offset = from; offset <= framing.size() + 3; offset++) {
            ASSERT_EQ(notes.Before(offset), count) << label << " at " << offset;
            if (offset < framing.size() && framing[offset])
                count++;
        }
        EXPECT_EQ(notes.Total(), model_before(framing.size())) << label;
    }
};

// Chunk sizes: a pseudo-random walk, so that no two neighbours follow a
// pattern of one size.
std::vector<unsigned> changing_sizes(unsigned count, unsigned most, unsigned seed) {
    std::vector<unsigned> sizes;
    uint32_t state = seed;
    for (unsigned i = 0; i < count; i++) {
        state = state * 1103515245u + 12345u;
        sizes.push_back(1 + (state >> 8) % most);
    }
    return sizes;
}

struct Shape {
    const char* name;
    unsigned header;             // framing before the first chunk (0: none)
    std::vector<unsigned> sizes; // the chunks
    size_t most_kept;            // notes the stream may take at most
};

std::vector<Shape> shapes() {
    std::vector<unsigned> mixed;
    // One size, another, then the first again: three patterns.
    for (unsigned size : {100u, 7u, 100u})
        mixed.insert(mixed.end(), 40, size);
    std::vector<unsigned> growing;
    for (unsigned i = 1; i <= 60; i++)
        growing.push_back(i);
    // The notes at most: the header with the first size line, a fold per
    // pattern, and the newest run (it folds only once the next one shows
    // that it goes on a pattern).
    return {
        {"chunks of 100 bytes", 180, std::vector<unsigned>(500, 100), 3},
        {"chunks of one byte", 0, std::vector<unsigned>(500, 1), 3},
        {"chunks of changing sizes", 180, changing_sizes(300, 300, 7), 302},
        {"one size, another, the first again", 60, mixed, 5},
        {"growing chunks", 0, growing, 62},
        // The size line grows a digit: the runs change length at 10 and 100.
        {"sizes across a digit", 0, {9, 9, 9, 10, 10, 10, 99, 99, 100, 100}, 6},
    };
}

} // namespace

// Every offset of every shape, as noted, and the notes it takes: chunks of
// one size fold into one note however many they are.
TEST(FramingNotes, TellTheFramingBeforeEveryOffset) {
    for (const Shape& shape : shapes()) {
        Stream stream;
        if (shape.header > 0)
            stream.frame(shape.header);
        for (unsigned size : shape.sizes)
            stream.chunk(size);
        stream.frame(3); // the last chunk's "0\r\n" joins the line end
        stream.expect_exact_from(0, shape.name);
        EXPECT_LE(stream.notes.Kept(), shape.most_kept) << shape.name;
    }
}

// Forgetting what a peer acknowledged: at the start, inside a note, at its
// end, between notes, inside a fold (its runs before the offset go, the
// rest stays), past the end. Every offset from there on stays exact, and
// notes added afterwards (a new fold after the forgotten one) too.
TEST(FramingNotes, ForgettingKeepsEveryLaterOffsetExact) {
    for (const Shape& shape : shapes()) {
        Stream whole;
        if (shape.header > 0)
            whole.frame(shape.header);
        for (unsigned size : shape.sizes)
            whole.chunk(size);
        uint64_t length = whole.framing.size();
        for (uint64_t forget : {uint64_t(0), uint64_t(1), uint64_t(shape.header),
                                uint64_t(shape.header) + 1, length / 3, length / 2 + 1,
                                length - 1, length, length + 10}) {
            Stream stream;
            if (shape.header > 0)
                stream.frame(shape.header);
            for (unsigned size : shape.sizes)
                stream.chunk(size);
            size_t kept = stream.notes.Kept();
            stream.notes.ForgetBefore(forget);
            EXPECT_LE(stream.notes.Kept(), kept);
            std::string label = std::string(shape.name) + ", forgotten before " +
                                std::to_string(forget);
            stream.expect_exact_from(forget, label);
            // More of the stream after the forgetting.
            for (unsigned size : {5u, 5u, 5u, 300u})
                stream.chunk(size);
            stream.expect_exact_from(forget, label + ", then more");
        }
    }
}

// A million chunks of one size take three notes (the header, the fold and
// the newest run, still alone); once forgotten, everything noted is a
// count, and the memory goes with Clear.
TEST(FramingNotes, ChunksOfOneSizeTakeThreeNotesWhateverTheirNumber) {
    FramingNotes notes;
    uint64_t at = 0;
    notes.Add(at, 200);
    at += 200;
    for (unsigned i = 0; i < 1000000; i++) {
        notes.Add(at, 5); // "\r\n" and "64\r\n" of the next chunk: one run
        at += 5 + 100;
    }
    EXPECT_EQ(notes.Kept(), 3u);
    EXPECT_EQ(notes.Total(), 200u + 5u * 1000000u);
    // Inside the 500,000th run: its first two bytes.
    uint64_t run = 200 + 499999ull * 105;
    EXPECT_EQ(notes.Before(run + 2), 200u + 499999u * 5u + 2u);
    EXPECT_TRUE(notes.ForgetBefore(run + 5));
    EXPECT_EQ(notes.Kept(), 2u);
    EXPECT_EQ(notes.Before(run + 5), 200u + 500000u * 5u);
    EXPECT_EQ(notes.Before(at), notes.Total());
    EXPECT_FALSE(notes.ForgetBefore(run + 5));
    EXPECT_TRUE(notes.ForgetBefore(at));
    EXPECT_EQ(notes.Kept(), 0u);
    EXPECT_EQ(notes.Before(at + 7), notes.Total());

    notes.Clear(true);
    EXPECT_EQ(notes.Total(), 0u);
    EXPECT_EQ(notes.Before(1000), 0u);
    notes.Add(10, 4);
    EXPECT_EQ(notes.Before(12), 2u);
}

// Notes of changing sizes grow the ring past its first room, wrapping
// round after the oldest went: the order of the notes survives.
TEST(FramingNotes, TheRingGrowsAndWrapsInOrder) {
    Stream stream;
    std::vector<unsigned> sizes = changing_sizes(3000, 50, 3);
    uint64_t forgotten = 0;
    for (size_t i = 0; i < sizes.size(); i++) {
        stream.chunk(sizes[i]);
        if (i % 100 == 99) {
            // Forget all but about the last 40 chunks' worth.
            forgotten = stream.framing.size() > 1200 ? stream.framing.size() - 1200 : 0;
            stream.notes.ForgetBefore(forgotten);
        }
    }
    stream.expect_exact_from(forgotten, "wrapped ring");
}
