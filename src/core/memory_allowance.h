// A number of bytes that many threads draw on at once, each for what it
// holds: the decoders' large blocks (core/decode_memory.h) and the decoded
// output of bodies held for examination (core/output_hold.h).
//
// Contract:
// - take() checks and charges in one step (compare-and-swap): two threads
//   never both take the last room, and what is taken never passes the size.
// - take_waiting() waits for room given back, at most until a deadline. A
//   request larger than the whole size is refused at once, or, when the
//   caller allows it (`alone`), granted once nothing at all is taken: the
//   taker then holds the allowance alone, beyond its size, and nobody else
//   takes anything until it has given everything back.
// - give_back() wakes the waiters only when there are some.
// - Thread-safe. An allowance lives as long as the process (it is a
//   function-local or namespace-scope object).
#pragma once

#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

class MemoryAllowance {
public:
    explicit MemoryAllowance(uint64_t size) : size_(size) {}
    MemoryAllowance(const MemoryAllowance&) = delete;
    MemoryAllowance& operator=(const MemoryAllowance&) = delete;

    uint64_t size() const { return size_; }
    // Bytes taken now.
    uint64_t in_use() const { return in_use_.load(); }
    // Threads waiting for room now.
    int waiting() const { return waiting_.load(); }

    // Takes `bytes` when they are free now; false, taking nothing, when not.
    bool take(uint64_t bytes);

    // take(), waiting for room until `deadline_ms` (monotonic milliseconds;
    // core/misc_time.h). `alone`: a request larger than the size is granted
    // once nothing is taken, instead of being refused at once.
    bool take_waiting(uint64_t bytes, int64_t deadline_ms, bool alone);

    void give_back(uint64_t bytes);

    // The most taken at once since forget_most() last ran.
    uint64_t most() const { return most_.load(); }
    // Starts counting the most taken again; returns the count it had.
    uint64_t forget_most() { return most_.exchange(0); }

private:
    // Takes `bytes` when in_use + bytes fits the size, or, with `alone`,
    // when nothing is taken.
    bool take_if_room(uint64_t bytes, bool alone);

    const uint64_t size_;
    std::atomic<uint64_t> in_use_{0};
    std::atomic<uint64_t> most_{0};
    // Threads waiting for room; give_back wakes them only when there are some.
    std::atomic<int> waiting_{0};
    std::mutex room_mutex_;
    std::condition_variable room_freed_;
};
