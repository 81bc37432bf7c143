// A shared number of bytes; see core/memory_allowance.h.
#include "core/memory_allowance.h"

#include <chrono>

#include "core/misc_time.h"

bool MemoryAllowance::take_if_room(uint64_t bytes, bool alone) {
    uint64_t now = in_use_.load();
    // When compare_exchange_weak fails, it reloads `now` with the current count, so the fit test
    // runs again against that count. Testing `bytes <= size_` first keeps `size_ - bytes` from
    // wrapping.
    do {
        bool fits = bytes <= size_ && now <= size_ - bytes;
        // For example, with a size of 100 and 150 bytes asked, the request passes only with
        // `alone` and only while the count is 0.
        if (!fits && !(alone && now == 0))
            return false;
    } while (!in_use_.compare_exchange_weak(now, now + bytes));
    uint64_t after = now + bytes;
    uint64_t most = most_.load();
    // Raises most_ to `after` unless another thread has already stored a higher value, which ends
    // the loop.
    while (after > most && !most_.compare_exchange_weak(most, after)) {
    }
    return true;
}

bool MemoryAllowance::take(uint64_t bytes) {
    return take_if_room(bytes, false);
}

bool MemoryAllowance::take_waiting(uint64_t bytes, int64_t deadline_ms, bool alone) {
    if (bytes > size_ && !alone)
        return false;
    if (take_if_room(bytes, alone))
        return true;
    // Only after a first miss does the caller take the mutex and count itself in waiting_, which
    // give_back reads to decide whether to notify.
    std::unique_lock<std::mutex> lock(room_mutex_);
    waiting_.fetch_add(1);
    bool taken;
    while (!(taken = take_if_room(bytes, alone))) {
        int64_t left = deadline_ms - monotonic_milliseconds();
        if (left <= 0)
            break;
        room_freed_.wait_for(lock, std::chrono::milliseconds(left));
    }
    waiting_.fetch_sub(1);
    return taken;
}

void MemoryAllowance::give_back(uint64_t bytes) {
    in_use_.fetch_sub(bytes);
    if (waiting_.load() > 0) {
        // Taken and let go, so that a waiter between its look and its wait
        // is asleep when it is told.
        { std::lock_guard<std::mutex> lock(room_mutex_); }
        room_freed_.notify_all();
    }
}
