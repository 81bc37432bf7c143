#include "core/decode_memory.h"

#include <gtest/gtest.h>

#include <string.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "core/filebuf.h"
#include "core/stream_decode.h"

namespace {

const size_t LARGE = 16u << 20; // a brotli window of the largest size

// Takes large blocks until the budget is full; returns them.
std::vector<void*> fill_budget(DecodeMemory& memory) {
    std::vector<void*> blocks;
    while (decode_memory_in_use() + LARGE + 4096 <= DECODE_MEMORY_BUDGET) {
        void* block = DecodeMemory::allocate(&memory, LARGE);
        EXPECT_NE(block, nullptr);
        if (block == nullptr)
            break;
        blocks.push_back(block);
    }
    return blocks;
}

TEST(DecodeMemory, LargeBlocksAreChargedUntilFreedAndSmallOnesNever) {
    ASSERT_EQ(decode_memory_in_use(), 0u);
    DecodeMemory memory;
    void* small = DecodeMemory::allocate(&memory, 1000);
    ASSERT_NE(small, nullptr);
    memset(small, 1, 1000);
    EXPECT_EQ(decode_memory_in_use(), 0u);
    void* large = DecodeMemory::allocate(&memory, LARGE);
    ASSERT_NE(large, nullptr);
    // Writable to its end, and aligned as malloc's blocks are.
    memset(large, 1, LARGE);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(large) % 16, 0u);
    EXPECT_GE(decode_memory_in_use(), LARGE);
    EXPECT_LT(decode_memory_in_use(), LARGE + 8192);
    DecodeMemory::release(&memory, large);
    DecodeMemory::release(&memory, small);
    DecodeMemory::release(&memory, nullptr);
    EXPECT_EQ(decode_memory_in_use(), 0u);
    EXPECT_FALSE(memory.exhausted());
}

TEST(DecodeMemory, AFullBudgetRefusesAtTheDeadlineAndAFreedBlockMakesRoom) {
    DecodeMemory holder;
    std::vector<void*> blocks = fill_budget(holder);
    ASSERT_FALSE(blocks.empty());

    DecodeMemory impatient(0);
    EXPECT_EQ(DecodeMemory::allocate(&impatient, LARGE), nullptr);
    EXPECT_TRUE(impatient.exhausted());
    // Larger than the whole budget: refused at once, whatever the wait.
    DecodeMemory patient(30);
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(DecodeMemory::allocate(&patient, DECODE_MEMORY_BUDGET + 1), nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));

    // A waiter gets the room a block gives back.
    std::atomic<void*> got{nullptr};
    std::thread waiter([&] {
        DecodeMemory waiting(30);
        got = DecodeMemory::allocate(&waiting, LARGE);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(got.load(), nullptr);
    DecodeMemory::release(&holder, blocks.back());
    blocks.pop_back();
    waiter.join();
    ASSERT_NE(got.load(), nullptr);
    blocks.push_back(got.load());

    for (void* block : blocks)
        DecodeMemory::release(&holder, block);
    EXPECT_EQ(decode_memory_in_use(), 0u);
}

TEST(DecodeMemory, ManyDecodersAtOnceNeverHoldMoreThanTheBudget) {
    std::atomic<uint64_t> most{0};
    std::atomic<int> refused{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 24; t++)
        threads.emplace_back([&] {
            for (int i = 0; i < 20; i++) {
                DecodeMemory memory;
                void* block = DecodeMemory::allocate(&memory, LARGE);
                if (block == nullptr) {
                    refused++;
                    continue;
                }
                uint64_t now = decode_memory_in_use();
                uint64_t seen = most.load();
                while (now > seen && !most.compare_exchange_weak(seen, now)) {
                }
                static_cast<char*>(block)[LARGE - 1] = 1;
                // Held a while, as a decoder holds its window.
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                DecodeMemory::release(&memory, block);
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(refused.load(), 0);
    EXPECT_LE(most.load(), DECODE_MEMORY_BUDGET);
    EXPECT_EQ(decode_memory_in_use(), 0u);
    // The burst is over, and said so once.
    EXPECT_TRUE(decode_memory_burst_over());
    EXPECT_FALSE(decode_memory_burst_over());
}

TEST(DecodeMemory, ABurstIsNotOverWhileTheBudgetIsHeld) {
    DecodeMemory memory;
    std::vector<void*> blocks = fill_budget(memory);
    EXPECT_FALSE(decode_memory_burst_over());
    for (void* block : blocks)
        DecodeMemory::release(&memory, block);
    EXPECT_TRUE(decode_memory_burst_over());
}

// 52 bytes of brotli (the largest window, 16 MiB) that decode to 64 MiB of
// zeros: brotli -q 5 --lgwin=24.
const unsigned char BROTLI_BOMB[] = {
    0xcf, 0xff, 0xff, 0x7f, 0x00, 0x24, 0x00, 0xe2, 0xb1, 0x40, 0x72, 0xef, 0xff,
    0xf9, 0xff, 0xff, 0x0f, 0x80, 0x04, 0x40, 0x1c, 0x16, 0x80, 0xee, 0xfd, 0x3f,
    0xff, 0xff, 0xff, 0x01, 0x90, 0x00, 0x88, 0xc3, 0x02, 0xd0, 0xbd, 0xff, 0xe7,
    0xff, 0xff, 0x3f, 0x00, 0x12, 0x00, 0x71, 0x58, 0x00, 0xba, 0xf7, 0xff, 0x03};

// A bomb decoded while the budget is full waits for room, decodes once
// room is given back, and leaves nothing charged.
TEST(DecodeMemory, ABrotliBombWaitsForRoomInTheBudget) {
    DecodeMemory holder;
    std::vector<void*> blocks = fill_budget(holder);
    std::atomic<int> outcome{-1};
    std::atomic<uint64_t> used{0};
    std::thread decoder([&] {
        Filebuf out;
        uint64_t got = 0;
        std::string error;
        outcome = brotli_decode(reinterpret_cast<const char*>(BROTLI_BOMB), sizeof BROTLI_BOMB,
                                4096, 1 << 20, &out, &got, &error);
        used = got;
        // The output grew no further than the limit and its one byte more.
        EXPECT_LE(out.capacity, (1u << 20) + FILEBUF_STEP);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(outcome.load(), -1);
    for (void* block : blocks)
        DecodeMemory::release(&holder, block);
    decoder.join();
    EXPECT_EQ(outcome.load(), DECODE_OVER_LIMIT);
    EXPECT_EQ(used.load(), (1u << 20) + 1);
    EXPECT_EQ(decode_memory_in_use(), 0u);
    decode_memory_burst_over();
}

// Bits written as brotli reads them: the lowest bit of a byte first.
class BitWriter {
public:
    void bits(uint32_t value, int count) {
        for (int i = 0; i < count; i++) {
            if (used_ % 8 == 0)
                bytes_ += '\0';
            if (value >> i & 1)
                bytes_.back() = static_cast<char>(bytes_.back() | 1 << (used_ % 8));
            used_++;
        }
    }
    void to_byte() { used_ = (used_ + 7) / 8 * 8; }
    void raw(const std::string& data) {
        to_byte();
        bytes_ += data;
        used_ += data.size() * 8;
    }
    const std::string& bytes() const { return bytes_; }

private:
    std::string bytes_;
    size_t used_ = 0;
};

// An uncompressed meta-block of `data` (at most 16 MiB), not the last.
void uncompressed_block(BitWriter& out, const std::string& data) {
    uint32_t length = static_cast<uint32_t>(data.size()) - 1;
    int nibbles = length < (1u << 16) ? 4 : length < (1u << 20) ? 5 : 6;
    out.bits(0, 1); // ISLAST
    out.bits(static_cast<uint32_t>(nibbles - 4), 2);
    out.bits(length, nibbles * 4);
    out.bits(1, 1); // ISUNCOMPRESSED
    out.raw(data);
}

// A brotli stream with the largest window whose decoder grows its ring
// buffer: a first block of 200 KB takes a 256 KiB one, a second of 8 MiB
// asks for the whole window while it holds the first.
std::string growing_window_stream() {
    BitWriter out;
    out.bits(1, 1);
    out.bits(7, 3); // a window of 2^24 bytes
    uncompressed_block(out, std::string(200000, 'a'));
    uncompressed_block(out, std::string(8u << 20, 'b'));
    out.bits(1, 1); // ISLAST
    out.bits(1, 1); // ISLASTEMPTY
    return out.bytes();
}

// A decoder that holds room and needs more does not wait for it: others
// that wait holding room could be waiting for its room in turn. It fails
// at once, the stream reported as not decoded for want of memory (not as
// broken), and DecodeContent says so apart.
TEST(DecodeMemory, ADecoderHoldingRoomDoesNotWaitForMore) {
    std::string stream = growing_window_stream();
    {
        Filebuf out;
        uint64_t used = 0;
        std::string error;
        ASSERT_EQ(brotli_decode(stream.data(), stream.size(), 4096, 16u << 20, &out, &used,
                                &error),
                  DECODE_DONE)
            << error;
        ASSERT_EQ(used, 200000u + (8u << 20));
    }
    // Room for the first ring buffer, not for the window.
    DecodeMemory holder;
    std::vector<void*> blocks = fill_budget(holder);
    ASSERT_GT(DECODE_MEMORY_BUDGET - decode_memory_in_use(), 1u << 20);
    ASSERT_LT(DECODE_MEMORY_BUDGET - decode_memory_in_use(), LARGE);

    auto started = std::chrono::steady_clock::now();
    Filebuf out;
    uint64_t used = 0;
    std::string error;
    EXPECT_EQ(brotli_decode(stream.data(), stream.size(), 4096, 16u << 20, &out, &used, &error),
              DECODE_NO_MEMORY);
    Filebuf body;
    body.Add(stream.data(), static_cast<unsigned>(stream.size()));
    Filebuf leading;
    EXPECT_EQ(body.DecodeContent("br", 16u << 20, &leading), -2);
    EXPECT_EQ(body.size, stream.size());
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));

    for (void* block : blocks)
        DecodeMemory::release(&holder, block);
    EXPECT_EQ(decode_memory_in_use(), 0u);
    decode_memory_burst_over();
}

} // namespace
