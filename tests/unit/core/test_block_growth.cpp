// Block growth of the buffers that grow with their input: what a buffer
// following these rules costs as its size moves, in reallocations and in
// bytes a reallocation may copy.
#include <gtest/gtest.h>

#include <stdint.h>

#include <vector>

#include "core/block_growth.h"

namespace {

const uint64_t STEP = 65536;
const uint64_t NO_BOUND = UINT64_MAX / 8;

// A buffer that follows the rules: its capacity, and what its
// reallocations cost.
struct Block {
    uint64_t capacity = 0;
    unsigned reallocations = 0;
    uint64_t could_copy = 0; // the bytes held at each reallocation
    uint64_t size = 0;

    void resize(uint64_t n, uint64_t most = NO_BOUND) {
        if (n > 0 && (capacity == 0 || !block_kept(capacity, n, STEP, most))) {
            capacity = block_capacity_for(capacity, n, STEP, most);
            reallocations++;
            could_copy += size < n ? size : n;
        }
        size = n;
    }
};

TEST(BlockGrowth, AppendingCostsLogarithmicReallocationsAndLinearCopies) {
    for (uint64_t piece : {7ull, 1000ull, 8192ull, 65536ull, 1000000ull}) {
        Block block;
        const uint64_t total = 64ull << 20;
        while (block.size + piece <= total)
            block.resize(block.size + piece);
        // 64 MiB is 1024 steps: eleven blocks from one step up, by doubling.
        EXPECT_LE(block.reallocations, 11u) << piece;
        EXPECT_LE(block.could_copy, 2 * total) << piece;
        EXPECT_LE(block.capacity, 2 * block.size + STEP) << piece;
        EXPECT_EQ(block.capacity % STEP, 0u) << piece;
    }
}

// A size that goes back and forth (a buffer filled and drained, a line
// taken out of a read buffer) reallocates only when it moves by a factor:
// never once per turn.
TEST(BlockGrowth, ASizeGoingBackAndForthReallocatesOnce) {
    struct Case {
        uint64_t low, high;
    } cases[] = {{STEP, STEP + 1}, {3 * STEP, 3 * STEP + 1}, {1, 4 * STEP}, {100, 200000}};
    for (const Case& c : cases) {
        Block block;
        block.resize(c.high);
        unsigned before = block.reallocations;
        for (int turn = 0; turn < 1000; turn++) {
            block.resize(c.low);
            block.resize(c.high);
        }
        EXPECT_EQ(block.reallocations, before) << c.low << " <-> " << c.high;
    }
}

// Drained, a block gives its memory back: never more than four times what
// it holds (in steps) once it shrank.
TEST(BlockGrowth, ADrainedBlockShrinks) {
    Block block;
    block.resize(100 << 20);
    for (uint64_t size = 100 << 20; size > 0; size /= 3) {
        block.resize(size);
        EXPECT_LE(block.capacity, 4 * block_round_up(size, STEP)) << size;
        EXPECT_GE(block.capacity, size);
    }
    // Shrinking keeps no room ahead.
    Block shrunk;
    shrunk.resize(1 << 20);
    shrunk.resize(1000);
    EXPECT_EQ(shrunk.capacity, STEP);
}

// A bound the caller knows (a body's limit) caps the growth, but never
// below the size asked for; a block above the bound shrinks to it.
TEST(BlockGrowth, ABoundCapsGrowth) {
    struct Case {
        uint64_t capacity, n, most, expected;
    } cases[] = {
        {STEP, STEP + 1, 100000, 2 * STEP},        // doubling fits the bound
        {2 * STEP, 2 * STEP + 1, 150000, 3 * STEP}, // the bound in steps
        {2 * STEP, 5 * STEP, 150000, 5 * STEP},     // the size beyond the bound
        {0, 1000, 1000, STEP},                      // a first block
        {8 * STEP, 3 * STEP, 3 * STEP, 3 * STEP},   // above the bound: shrinks
    };
    for (const Case& c : cases) {
        if (c.capacity > 0 && block_kept(c.capacity, c.n, STEP, c.most)) {
            EXPECT_EQ(c.capacity, c.expected) << c.capacity << " for " << c.n;
            continue;
        }
        EXPECT_EQ(block_capacity_for(c.capacity, c.n, STEP, c.most), c.expected)
            << c.capacity << " for " << c.n << " within " << c.most;
    }
    // Grown up to a bound piece by piece: the last block is the bound.
    Block block;
    while (block.size < 5000001)
        block.resize(block.size + 16384 < 5000001 ? block.size + 16384 : 5000001, 5000001);
    EXPECT_EQ(block.capacity, block_round_up(5000001, STEP));
    EXPECT_LE(block.reallocations, 8u);
}

} // namespace
