// The memory the brotli and zstd decoders take, bounded across every
// connection at once. A few kilobytes of "br" can ask for a 16 MiB window
// (zstd for 8 MiB): without a bound, a hundred such bodies decoded at once
// would take gigabytes the daemon never gives back.
//
// Contract:
// - One budget for the process, DECODE_MEMORY_BUDGET bytes, for the large
//   blocks (DECODE_MEMORY_LARGE and more: windows, ring buffers) that the
//   decoders ask for through decode_memory_allocate. A block is charged
//   before it is made and given back when it is freed; the charge is checked
//   and taken in one step (a MemoryAllowance, core/memory_allowance.h), so
//   two decoders never both take the last room. The output they write is
//   bounded apart (core/output_hold.h).
// - A decoder that finds no room waits until others give some back, at most
//   until its DecodeMemory's deadline; then the allocation fails (NULL), the
//   library reports it, and DecodeMemory::exhausted() tells the caller why.
//   A block larger than the whole budget fails at once, and so does a block
//   asked for by a decoder that holds room already (a brotli window that
//   grows holds the old one while it asks for the new): decoders that waited
//   holding room could each wait for another's, and none would go on.
// - Large blocks come straight from mmap, so that their pages go back to the
//   system the moment the decoder frees them; small ones come from malloc
//   and are not charged.
// - decode_memory_burst_over() tells the allocator's trim job that a burst
//   of large decoding has ended since it last asked (the budget was used
//   past DECODE_MEMORY_BURST and is now idle): the smaller blocks such a
//   burst leaves free inside malloc's arenas (the checks' texts, the
//   decoders' own) are then handed back at once, even by a proxy that stays
//   busy; large ones went back when they were freed (core/mem.h).
// - Thread-safe; a DecodeMemory belongs to the one thread decoding with it.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Bytes of large decoder blocks all decodings may hold at once: eight
// brotli windows of the largest size a "br" body may ask for.
constexpr uint64_t DECODE_MEMORY_BUDGET = 128ull << 20;
// Blocks of at least this size are charged and mapped.
constexpr size_t DECODE_MEMORY_LARGE = 256u << 10;
// Seconds a decoder waits at most for room in the budget.
constexpr int DECODE_MEMORY_WAIT = 30;
// Budget held at once that makes a burst worth trimming after.
constexpr uint64_t DECODE_MEMORY_BURST = 32ull << 20;

// One decoding's hold on the budget: the deadline of its waits, and whether
// it was refused room. Pass its address as the libraries' opaque argument.
class DecodeMemory {
public:
    explicit DecodeMemory(int wait_seconds = DECODE_MEMORY_WAIT);
    DecodeMemory(const DecodeMemory&) = delete;
    DecodeMemory& operator=(const DecodeMemory&) = delete;

    // True once an allocation was refused for want of room.
    bool exhausted() const { return exhausted_; }

    // The libraries' allocation functions (brotli's and zstd's signatures).
    static void* allocate(void* memory, size_t size);
    static void release(void* memory, void* block);

private:
    // Charges `size` bytes, waiting until the deadline for room.
    bool charge(uint64_t size);

    int64_t deadline_ms_; // monotonic milliseconds
    uint64_t held_ = 0;   // bytes of the budget this decoding holds
    bool exhausted_ = false;
};

// Bytes of the budget charged now.
uint64_t decode_memory_in_use();

// True once per burst: the budget held DECODE_MEMORY_BURST bytes or more at
// some time since the last call and holds nothing now.
bool decode_memory_burst_over();
