// The budget of large decoder blocks; see decode_memory.h.
#include "core/decode_memory.h"

#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "core/misc_time.h"

namespace {

std::atomic<uint64_t> in_use{0};
// The most held at once since decode_memory_burst_over last said so.
std::atomic<uint64_t> held_most{0};
// Decoders waiting for room; a release wakes them only when there are some.
std::atomic<int> waiting{0};
std::mutex room_mutex;
std::condition_variable room_freed;

// In front of every block handed to a library: how it was made. 16 bytes,
// so that the block keeps malloc's alignment.
struct BlockHead {
    size_t mapped; // length of the mapping, or 0 for a block from malloc
    size_t unused;
};

// Takes `size` bytes of the budget when they are free, in one step.
bool try_charge(uint64_t size) {
    uint64_t now = in_use.load();
    do {
        if (size > DECODE_MEMORY_BUDGET - now)
            return false;
    } while (!in_use.compare_exchange_weak(now, now + size));
    uint64_t after = now + size;
    uint64_t most = held_most.load();
    while (after > most && !held_most.compare_exchange_weak(most, after)) {
    }
    return true;
}

void uncharge(uint64_t size) {
    in_use.fetch_sub(size);
    if (waiting.load() > 0) {
        // Taken and let go, so that a waiter between its look and its wait
        // is asleep when it is told.
        { std::lock_guard<std::mutex> lock(room_mutex); }
        room_freed.notify_all();
    }
}

size_t page_rounded(size_t size) {
    static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return (size + page - 1) / page * page;
}

} // namespace

DecodeMemory::DecodeMemory(int wait_seconds)
    : deadline_ms_(monotonic_milliseconds() + static_cast<int64_t>(wait_seconds) * 1000) {}

bool DecodeMemory::charge(uint64_t size) {
    if (size > DECODE_MEMORY_BUDGET) {
        exhausted_ = true;
        return false;
    }
    if (try_charge(size))
        return true;
    if (held_ > 0) {
        // Waiting while holding room could wait for decoders that wait for
        // this one's room in turn (a window grown to twice its size holds
        // the old one meanwhile): none would ever go on.
        exhausted_ = true;
        return false;
    }
    std::unique_lock<std::mutex> lock(room_mutex);
    waiting.fetch_add(1);
    bool charged;
    while (!(charged = try_charge(size))) {
        int64_t left = deadline_ms_ - monotonic_milliseconds();
        if (left <= 0)
            break;
        room_freed.wait_for(lock, std::chrono::milliseconds(left));
    }
    waiting.fetch_sub(1);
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
        uncharge(length);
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
    uncharge(length);
    static_cast<DecodeMemory*>(opaque)->held_ -= length;
}

uint64_t decode_memory_in_use() {
    return in_use.load();
}

bool decode_memory_burst_over() {
    if (held_most.load() < DECODE_MEMORY_BURST || in_use.load() != 0)
        return false;
    return held_most.exchange(0) >= DECODE_MEMORY_BURST;
}
