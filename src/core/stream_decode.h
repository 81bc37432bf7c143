// Decoding a whole coded body into a bounded Filebuf block: the output rule
// Filebuf's zlib paths share, and the decoders of the two content codings
// zlib does not know, brotli ("br", libbrotlidec) and zstd ("zstd",
// libzstd).
//
// Contract:
// - Output goes straight into the block of `out`: its first `*used` bytes
//   are decoded, the size is the caller's to set once the stream is done.
//   The block starts at the expected size (reserve_output) and doubles
//   (grow_output), never beyond what a Filebuf may hold.
// - With an OutputHold (core/output_hold.h) the block's capacity is taken
//   from the hold before it is made or grows; a refused take ends the
//   decoding with DECODE_NO_MEMORY (its error DECODED_OUTPUT_REFUSED), the
//   block as it was, still the hold's.
// - A limit is kept as the stream runs, not after it: a few coded bytes that
//   would expand far beyond it (a compression bomb) cost at most the limit
//   and one byte more, the byte that shows the limit passed.
// - The brotli and zstd decoders take their large blocks (windows) from the
//   budget of core/decode_memory.h: a decoder may wait there for room, and
//   fails with DECODE_NO_MEMORY (its error DECODE_MEMORY_EXHAUSTED) when it
//   gets none in time: the stream is not broken, only not decoded now.
// - brotli_decode and zstd_decode take the whole coded body. DECODE_DONE:
//   the coding ended exactly where the data does (zstd: every frame whole,
//   however many follow one another). DECODE_BROKEN: the data is cut short,
//   damaged, followed by bytes that are no part of the coding, or (zstd)
//   asks for a window beyond 8 MiB, which browsers refuse as well; `*error`
//   is then the library's word for it, and the `*used` bytes decoded before
//   are what the coding yields up to the break. DECODE_OVER_LIMIT: the
//   output passed `limit` (`*used` is limit + 1).
// - Nothing here logs; the caller tells the outcome.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "core/filebuf.h"
#include "core/output_hold.h"

// Makes room for more output in `out`, whose first `used` bytes are taken:
// doubles the block (at least two 64 KiB steps), to no more than `most`
// bytes (rounded up to a step), the growth taken from `hold` when given.
// False when it can grow no more, or the hold refused the growth.
bool grow_output(Filebuf* out, uint64_t used, uint64_t most = FILEBUF_MAX_SIZE,
                 OutputHold* hold = nullptr);

// First block for decoded output: `expected` bytes, at least one (the block
// is what matters; the size is set when the stream is done), taken from
// `hold` when given. False when the hold refused it (the block untouched).
bool reserve_output(Filebuf* out, uint64_t expected, OutputHold* hold = nullptr);

// Sets the size of `block`, its capacity to that size rounded up to a step
// (the output is whole: no room kept ahead), giving what it frees back to
// `hold` when given.
void shrink_output(Filebuf* block, uint64_t size, OutputHold* hold);

// The first block a decoder's output goes into: the expected size, at most
// 64 MiB (a false size hint cannot claim much memory; larger outputs grow
// by doubling), and one byte past the limit at most.
uint64_t first_block_size(uint64_t expected, uint64_t limit);

// The error word of a decoder refused room in the decoding memory budget.
extern const char* const DECODE_MEMORY_EXHAUSTED;
// The error word of a decoding whose hold refused room for its output.
extern const char* const DECODED_OUTPUT_REFUSED;

// What one step of a decoder did with the room it was given.
enum DecodeStep {
    STEP_GOES_ON, // made progress or filled the room: call again
    STEP_ENDED,   // the stream is complete
    STEP_FAILED,  // the stream cannot go on
};

// Outcomes of fill_output, brotli_decode and zstd_decode.
enum DecodeOutcome {
    DECODE_DONE,       // the stream ended (STEP_ENDED)
    DECODE_BROKEN,     // the stream failed (STEP_FAILED)
    DECODE_OVER_LIMIT, // more than `limit` bytes came out
    DECODE_NO_ROOM,    // the block cannot grow any more
    DECODE_NO_MEMORY,  // the decoding memory budget gave no room in time, or
                       // the output hold refused room
};

// Gives `step(at, room, &written)` room in the block of `out` after the
// first `*used` bytes, growing it as needed (taken from `hold` when given),
// until the step ends or fails or the output passes `limit`; `*used` grows
// by what each step wrote.
template <typename Step>
int fill_output(Filebuf* out, uint64_t* used, uint64_t limit, Step&& step,
                OutputHold* hold = nullptr);

int brotli_decode(const char* data, size_t size, uint64_t expected, uint64_t limit, Filebuf* out,
                  uint64_t* used, std::string* error, OutputHold* hold = nullptr);
int zstd_decode(const char* data, size_t size, uint64_t expected, uint64_t limit, Filebuf* out,
                uint64_t* used, std::string* error, OutputHold* hold = nullptr);

template <typename Step>
int fill_output(Filebuf* out, uint64_t* used, uint64_t limit, Step&& step, OutputHold* hold) {
    for (;;) {
        // One byte beyond the limit shows that the output does not fit.
        if (*used > limit)
            return DECODE_OVER_LIMIT;
        if (*used == out->capacity && !grow_output(out, *used, limit + 1, hold))
            return hold != nullptr && hold->refused() ? DECODE_NO_MEMORY : DECODE_NO_ROOM;
        uint64_t room = out->capacity - *used;
        if (room > limit + 1 - *used)
            room = limit + 1 - *used;
        size_t written = 0;
        int state = step(out->data + *used, (size_t)room, &written);
        *used += written;
        if (*used > limit)
            return DECODE_OVER_LIMIT;
        if (state == STEP_ENDED)
            return DECODE_DONE;
        if (state == STEP_FAILED)
            return DECODE_BROKEN;
    }
}
