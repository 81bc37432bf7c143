// The bound on decoded output held for examination, and the shared
// allowance it is kept with: what several holders may take together, a
// reservation's wait and what it draws on, and a burst of holders at once.
#include "core/output_hold.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "core/filebuf.h"
#include "core/memory_allowance.h"
#include "support/net_test_support.h"

namespace {

constexpr uint64_t MIB = 1u << 20;

// Waits until `condition` holds, for at most a minute.
template <typename Condition>
bool eventually(Condition condition) {
    return nettest::wait_until(condition, 60.0);
}

TEST(MemoryAllowance, TakesOnlyWhatFitsAndAloneOnlyWhenNothingIsTaken) {
    const struct {
        uint64_t first, second;
        bool second_fits;
    } cases[] = {
        {60, 40, true},   // exactly the size
        {60, 41, false},  // one byte beyond
        {0, 100, true},
        {100, 1, false},
        {1, 100, false},
        {0, 101, false},  // beyond the whole size
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.first << " then " << c.second);
        MemoryAllowance allowance(100);
        ASSERT_TRUE(allowance.take(c.first));
        EXPECT_EQ(allowance.take(c.second), c.second_fits);
        EXPECT_EQ(allowance.in_use(), c.first + (c.second_fits ? c.second : 0));
        EXPECT_LE(allowance.in_use(), allowance.size());
        // Waiting with a deadline gone refuses at once, as take() does.
        EXPECT_EQ(allowance.take_waiting(c.second, 0, false), allowance.in_use() + c.second <= 100);
    }

    // More than the size: refused unless alone, and alone only once nothing
    // is taken; then nobody else takes anything.
    MemoryAllowance allowance(100);
    EXPECT_FALSE(allowance.take_waiting(150, 0, false));
    ASSERT_TRUE(allowance.take(1));
    EXPECT_FALSE(allowance.take_waiting(150, 0, true));
    allowance.give_back(1);
    ASSERT_TRUE(allowance.take_waiting(150, 0, true));
    EXPECT_EQ(allowance.in_use(), 150u);
    EXPECT_FALSE(allowance.take(1));
    allowance.give_back(150);
    EXPECT_EQ(allowance.in_use(), 0u);
    EXPECT_EQ(allowance.most(), 150u);
    EXPECT_EQ(allowance.forget_most(), 150u);
    EXPECT_EQ(allowance.most(), 0u);
}

// Takes from many threads at once never pass the size together: the check
// and the charge are one step.
TEST(MemoryAllowance, ManyTakersAtOnceNeverPassTheSize) {
    MemoryAllowance allowance(64 * MIB);
    std::atomic<bool> passed{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; t++)
        threads.emplace_back([&, t] {
            std::mt19937 random(t);
            std::vector<uint64_t> held;
            for (int i = 0; i < 20000; i++) {
                uint64_t bytes = 1 + random() % (8 * MIB);
                if (allowance.take(bytes))
                    held.push_back(bytes);
                if (allowance.in_use() > allowance.size())
                    passed = true;
                if (!held.empty() && random() % 2 == 0) {
                    allowance.give_back(held.back());
                    held.pop_back();
                }
            }
            for (uint64_t bytes : held)
                allowance.give_back(bytes);
        });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_FALSE(passed.load());
    EXPECT_LE(allowance.most(), allowance.size());
    EXPECT_EQ(allowance.in_use(), 0u);
}

// Two holds together never hold more than the bound; a refused take takes
// nothing and is remembered; what a hold holds goes back when it goes.
TEST(OutputHold, TwoHoldsNeverPassTheBoundTogether) {
    ASSERT_EQ(output_hold_in_use(), 0u);
    {
        OutputHold first(0), second(0);
        ASSERT_TRUE(first.take(OUTPUT_HOLD_BOUND - MIB));
        EXPECT_FALSE(second.take(MIB + 1));
        EXPECT_TRUE(second.refused());
        EXPECT_EQ(second.held(), 0u);
        EXPECT_TRUE(second.take(MIB));
        EXPECT_EQ(output_hold_in_use(), OUTPUT_HOLD_BOUND);
        EXPECT_FALSE(first.take(1));

        // A block freed or shrunk gives its room back at once.
        first.give_back(2 * MIB);
        EXPECT_EQ(first.held(), OUTPUT_HOLD_BOUND - 3 * MIB);
        Filebuf block;
        block.Resize(static_cast<int>(2 * MIB));
        ASSERT_TRUE(second.take(block.capacity));
        EXPECT_FALSE(first.take(1));
        second.drop(&block);
        EXPECT_EQ(block.data, nullptr);
        EXPECT_EQ(second.held(), MIB);
        EXPECT_EQ(output_hold_in_use(), first.held() + second.held());
    }
    EXPECT_EQ(output_hold_in_use(), 0u);
}

// A reservation waits, holding nothing, until room is given back; takes
// then draw on it first, blocks given back return to it, and settle()
// hands back what blocks do not hold.
TEST(OutputHold, AReservationWaitsForRoomAndIsDrawnOnFirst) {
    OutputHold other(0);
    ASSERT_TRUE(other.take(OUTPUT_HOLD_BOUND - 4 * MIB));

    OutputHold impatient(0);
    EXPECT_FALSE(impatient.reserve(8 * MIB));
    EXPECT_TRUE(impatient.refused());
    EXPECT_EQ(impatient.held(), 0u);

    OutputHold patient(60);
    std::atomic<bool> reserved{false};
    std::thread waiter([&] { reserved = patient.reserve(8 * MIB); });
    ASSERT_TRUE(eventually([] { return output_hold_waiting() == 1; }));
    EXPECT_FALSE(reserved.load());
    other.give_back(5 * MIB);
    waiter.join();
    ASSERT_TRUE(reserved.load());
    EXPECT_FALSE(patient.refused());
    EXPECT_TRUE(patient.reserving());
    EXPECT_EQ(patient.held(), 8 * MIB);

    // Drawn on first: the bound is not asked while the reservation lasts.
    uint64_t bound_before = output_hold_in_use();
    EXPECT_TRUE(patient.take(5 * MIB));
    patient.give_back(3 * MIB);
    EXPECT_TRUE(patient.take(6 * MIB));
    EXPECT_EQ(output_hold_in_use(), bound_before);
    EXPECT_EQ(patient.used(), 8 * MIB);
    // Beyond it, from the bound as any take, and only while it has room.
    EXPECT_TRUE(patient.take(MIB));
    EXPECT_EQ(patient.held(), 9 * MIB);
    EXPECT_EQ(output_hold_in_use(), OUTPUT_HOLD_BOUND);
    EXPECT_FALSE(patient.take(1));
    patient.give_back(4 * MIB);
    patient.settle();
    EXPECT_FALSE(patient.reserving());
    EXPECT_EQ(patient.held(), 5 * MIB);
    EXPECT_EQ(patient.used(), 5 * MIB);
    patient.give_back(5 * MIB);
    EXPECT_EQ(patient.held(), 0u);
    other.release();
    EXPECT_EQ(output_hold_in_use(), 0u);
}

// A body that may need more than the whole bound has it to itself, once
// every other hold has given back its room.
TEST(OutputHold, AReservationBeyondTheBoundWaitsUntilNothingIsHeld) {
    OutputHold small(0);
    ASSERT_TRUE(small.take(MIB));
    OutputHold large(60);
    std::atomic<bool> reserved{false};
    std::thread waiter([&] { reserved = large.reserve(OUTPUT_HOLD_BOUND + 64 * MIB); });
    ASSERT_TRUE(eventually([] { return output_hold_waiting() == 1; }));
    small.release();
    waiter.join();
    ASSERT_TRUE(reserved.load());
    EXPECT_EQ(output_hold_in_use(), OUTPUT_HOLD_BOUND + 64 * MIB);
    EXPECT_FALSE(small.take(1));
    large.release();
    EXPECT_EQ(output_hold_in_use(), 0u);
}

} // namespace
