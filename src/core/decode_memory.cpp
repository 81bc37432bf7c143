// The budget of large decoder blocks; see decode_memory.h.
#include "core/decode_memory.h"

#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include "core/memory_allowance.h"
#include "core/misc_time.h"

namespace {

// Function-local, so that it is made before the first decoder asks for it
// whatever the order of start-up.
MemoryAllowance& budget() {
    static MemoryAllowance allowance(DECODE_MEMORY_BUDGET);
    return allowance;
}

// In front of every block handed to a library: how it was made. 16 bytes,
// so that the block keeps malloc's alignment.
struct BlockHead {
    size_t mapped; // length of the mapping, or 0 for a block from malloc
    size_t unused;
};

size_t page_rounded(size_t size) {
    static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return (size + page - 1) / page * page;
}

} // namespace

DecodeMemory::DecodeMemory(int wait_seconds)
    : deadline_ms_(monotonic_milliseconds() + static_cast<int64_t>(wait_seconds) * 1000) {}

bool DecodeMemory::charge(uint64_t size) {
    // Waiting while holding room could wait for decoders that wait for
    // this one's room in turn (a window grown to twice its size holds the
    // old one meanwhile): none would ever go on.
    bool charged = held_ > 0 ? budget().take(size) : budget().take_waiting(size, deadline_ms_, false);
    if (!charged)
        exhausted_ = true;
    return charged;
}

void* DecodeMemory::allocate(void* opaque, size_t size) {
    DecodeMemory* memory = static_cast<DecodeMemory*>(opaque);
    if (size > SIZE_MAX / 2)
        return nullptr;
    if (size < DECODE_MEMORY_LARGE || memory == nullptr) {
        BlockHead* head = static_cast<BlockHead*>(malloc(sizeof(BlockHead) + size));
        if (head == nullptr)
            return nullptr;
        head->mapped = 0;
        return head + 1;
    }
    size_t length = page_rounded(sizeof(BlockHead) + size);
    if (!memory->charge(length))
        return nullptr;
    void* mapping = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) {
        budget().give_back(length);
        return nullptr;
    }
    memory->held_ += length;
    BlockHead* head = static_cast<BlockHead*>(mapping);
    head->mapped = length;
    return head + 1;
}

void DecodeMemory::release(void* opaque, void* block) {
    if (block == nullptr)
        return;
    BlockHead* head = static_cast<BlockHead*>(block) - 1;
    size_t length = head->mapped;
    if (length == 0) {
        free(head);
        return;
    }
    munmap(head, length);
    budget().give_back(length);
    static_cast<DecodeMemory*>(opaque)->held_ -= length;
}

uint64_t decode_memory_in_use() {
    return budget().in_use();
}

bool decode_memory_burst_over() {
    if (budget().most() < DECODE_MEMORY_BURST || budget().in_use() != 0)
        return false;
    return budget().forget_most() >= DECODE_MEMORY_BURST;
}
