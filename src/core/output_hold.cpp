// The bound on decoded output held for examination; see output_hold.h.
#include "core/output_hold.h"

#include "core/filebuf.h"
#include "core/memory_allowance.h"
#include "core/misc_time.h"

namespace {

// Function-local, so that it is made before the first hold asks for it
// whatever the order of start-up.
MemoryAllowance& bound() {
    static MemoryAllowance allowance(OUTPUT_HOLD_BOUND);
    return allowance;
}

} // namespace

OutputHold::OutputHold(int wait_seconds)
    : deadline_ms_(monotonic_milliseconds() + static_cast<int64_t>(wait_seconds) * 1000) {}

OutputHold::~OutputHold() {
    release();
}

bool OutputHold::take(uint64_t bytes) {
    uint64_t spare = held_ - used_;
    if (reserving_ && spare >= bytes) {
        used_ += bytes;
        return true;
    }
    // Beyond what the reservation left: the part not covered, if there is
    // room for it now.
    uint64_t wanted = reserving_ ? bytes - spare : bytes;
    if (!bound().take(wanted)) {
        refused_ = true;
        return false;
    }
    held_ += wanted;
    used_ += bytes;
    return true;
}

void OutputHold::give_back(uint64_t bytes) {
    if (bytes > used_)
        bytes = used_;
    used_ -= bytes;
    if (reserving_)
        return;
    held_ -= bytes;
    bound().give_back(bytes);
}

void OutputHold::drop(Filebuf* block) {
    give_back(block->capacity);
    block->Swap(nullptr);
}

bool OutputHold::reserve(uint64_t bytes) {
    release();
    if (!bound().take_waiting(bytes, deadline_ms_, true)) {
        refused_ = true;
        return false;
    }
    held_ = bytes;
    reserving_ = true;
    refused_ = false;
    return true;
}

void OutputHold::settle() {
    reserving_ = false;
    if (held_ > used_) {
        bound().give_back(held_ - used_);
        held_ = used_;
    }
}

void OutputHold::release() {
    reserving_ = false;
    if (held_ > 0)
        bound().give_back(held_);
    held_ = 0;
    used_ = 0;
}

uint64_t output_hold_in_use() {
    return bound().in_use();
}

int output_hold_waiting() {
    return bound().waiting();
}
