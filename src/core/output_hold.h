// The decoded output of response bodies held for examination, bounded
// across every connection at once. A few kilobytes of a coding can decode to
// the whole download buffer; a hundred such bodies decoded and examined at
// once would each hold that much, so that the memory a burst takes would
// be set by the number of connections. With this bound it is set by the
// bound (and the download buffer a single body may fill).
//
// Contract:
// - One bound for the process, OUTPUT_HOLD_BOUND bytes (a MemoryAllowance:
//   checked and charged in one step, so that two holders never both take
//   the last room).
// - An OutputHold is one body's share: the capacity of the blocks its
//   decoding makes is taken as they grow (take) and given back as they are
//   freed or shrink (give_back, drop). take() never waits: the bound has
//   room now or the take is refused (refused() then stays true), and the
//   decoding gives up, frees what it made and gives it all back.
// - A body refused so is decoded again under a reservation: reserve(),
//   called while the hold holds nothing, waits until the most the decoding
//   can hold at once is free, at most until the hold's deadline. A
//   decoding that waits so holds nothing of the bound, and one that holds
//   room never waits for more: the holders cannot wait for one another.
//   A reservation larger than the whole bound (a download buffer beyond
//   it) is granted once nothing else is held: that body then holds the
//   bound alone. While a reservation lasts, takes draw on it first and
//   bytes given back return to it; settle() hands back what it was not
//   used for.
// - What a hold holds goes back when the hold is released or destroyed:
//   its owner releases it once the examination is over, before anything
//   is written to a client (a slow client never keeps others from room).
// - A hold belongs to the one thread that decodes and examines with it.
#pragma once

#include <stdint.h>

class Filebuf;

// Bytes of decoded output all bodies held for examination may hold at once.
constexpr uint64_t OUTPUT_HOLD_BOUND = 128ull << 20;

class OutputHold {
public:
    // `wait_seconds`: how long reserve() may wait for room, counted from now.
    explicit OutputHold(int wait_seconds);
    ~OutputHold();
    OutputHold(const OutputHold&) = delete;
    OutputHold& operator=(const OutputHold&) = delete;

    // Takes `bytes` more for blocks: from the reservation while it lasts,
    // then from the bound if it has room now. False, taking nothing, when
    // there is none; refused() is then true.
    bool take(uint64_t bytes);
    // Gives back `bytes` of what blocks hold (to the reservation while one
    // lasts).
    void give_back(uint64_t bytes);
    // Gives back the capacity of `block` and frees its data.
    void drop(Filebuf* block);

    // Holding nothing: waits until `bytes` of the bound are this hold's,
    // at most until its deadline. False when no room came in time
    // (refused() stays true); true clears an earlier refusal.
    bool reserve(uint64_t bytes);
    // Ends the reservation: what blocks do not hold of it goes back.
    void settle();

    // Gives everything back.
    void release();

    // Bytes of the bound this hold has now (blocks and reservation).
    uint64_t held() const { return held_; }
    // Bytes its blocks hold.
    uint64_t used() const { return used_; }
    bool reserving() const { return reserving_; }
    bool refused() const { return refused_; }

private:
    int64_t deadline_ms_; // monotonic milliseconds
    uint64_t held_ = 0;   // taken from the bound
    uint64_t used_ = 0;   // of which blocks hold
    bool reserving_ = false;
    bool refused_ = false;
};

// Bytes of the bound held now, by every hold.
uint64_t output_hold_in_use();
// Holds waiting in reserve() now.
int output_hold_waiting();
