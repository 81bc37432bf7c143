// How a buffer that grows with its input sizes its block: Filebuf and the
// socket buffers follow these rules, so that a body appended piece by piece
// costs a number of reallocations logarithmic in its size, and copies its
// bytes a bounded number of times on average, where growing by a fixed step
// could copy everything held at every step (a 24 MB body read in 64 KiB
// pieces, nearly 5 GB).
//
// Contract:
// - A block is whole steps long after growth (the step is the buffer's own,
//   a power of two or not) and holds at least the size asked for.
// - Growing, a block becomes at least twice what it was, rounded up to the
//   step, and never more than a bound the caller gives (`most`, rounded up
//   to the step), unless the size asked for is larger still.
// - A block is kept while it holds the size and is at most four times that
//   size rounded up to the step (and, with a bound, no larger than the
//   bound rounded up): a size that goes back and forth across a step does
//   not reallocate each time, and a block that shrank by half can grow back
//   without a copy. A block that must shrink becomes the size rounded up to
//   the step.
// - Pure functions of their arguments; sizes are 64-bit.
#pragma once

#include <stdint.h>

// n rounded up to a whole number of steps (step > 0).
inline uint64_t block_round_up(uint64_t n, uint64_t step) {
    return (n + step - 1) / step * step;
}

// Whether a block of `capacity` bytes stays as it is for `n` bytes, under a
// bound of `most` bytes (see the contract).
inline bool block_kept(uint64_t capacity, uint64_t n, uint64_t step, uint64_t most) {
    uint64_t rounded = block_round_up(n, step);
    uint64_t bound = block_round_up(most, step);
    return n <= capacity && capacity <= 4 * rounded && (capacity <= bound || capacity <= rounded);
}

// The capacity a block of `capacity` bytes (0: none yet) takes to hold `n`
// bytes under a bound of `most` bytes, when block_kept says it must change.
inline uint64_t block_capacity_for(uint64_t capacity, uint64_t n, uint64_t step, uint64_t most) {
    uint64_t rounded = block_round_up(n, step);
    if (n <= capacity)
        return rounded; // shrinking: no room kept ahead
    uint64_t doubled = block_round_up(2 * capacity, step);
    uint64_t bound = block_round_up(most, step);
    if (doubled > bound)
        doubled = bound;
    return doubled > rounded ? doubled : rounded;
}
