// The sync lock: granted in the order it was asked for, and released by every way out.
#include "saves/fifo_lock.h"

#include <gtest/gtest.h>

#include "testing/eventually.h"

#include <chrono>
#include <future>
#include <optional>
#include <thread>
#include <vector>

namespace saves {
namespace {

TEST(ConcurrencyFifoLock, WaitersGetTheLockInTheOrderTheyAsked) {
    FifoLock lock;
    std::vector<int> order;
    std::vector<std::jthread> waiters;
    {
        const auto held = lock.lock();
        for (int i = 0; i < 8; ++i) {
            waiters.emplace_back([&, i] {
                const auto guard = lock.lock();
                order.push_back(i);
            });
            // The next waiter starts only once this one is in the queue.
            ASSERT_TRUE(core::testing::eventually(
                [&] { return lock.queued() == static_cast<std::uint64_t>(i) + 2; }));
        }
    }
    waiters.clear();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
}

TEST(ConcurrencyFifoLock, ReleasedOnEveryWayOut) {
    FifoLock lock;
    const auto fail = [&]() -> bool {
        const auto guard = lock.lock();
        return false;  // an early return
    };
    EXPECT_FALSE(fail());
    std::jthread other([&] { const auto guard = lock.lock(); });
    other.join();
    auto moved = lock.lock();
    auto into = std::move(moved);
    into.release();
    const auto again = lock.lock();
    SUCCEED();
}

TEST(ConcurrencyFifoLock, TryLockTakesOnlyAFreeLockAndJumpsNoQueue) {
    FifoLock lock;
    {
        const auto held = lock.lock();
        EXPECT_FALSE(lock.try_lock().has_value());
        EXPECT_EQ(lock.queued(), 1u);  // a refused try leaves no ticket behind
    }
    auto tried = lock.try_lock();
    ASSERT_TRUE(tried.has_value());
    EXPECT_FALSE(lock.try_lock().has_value());
    tried.reset();
    const auto after = lock.lock();
    SUCCEED();
}

// The exit's wait: it gives up its turn while a sync holds the lock, and the turn it gave up holds
// nobody up afterwards, neither a caller queued behind it nor one that only tries. The caller
// behind it must queue while the exit still waits; its thread may start late on a busy machine,
// so the exit waits longer at each try until it did.
TEST(ConcurrencyFifoLock, ATurnGivenUpIsSkipped) {
    using namespace std::chrono_literals;
    using core::testing::eventually;
    for (const auto wait : {50ms, 1000ms, 10000ms}) {
        FifoLock lock;
        std::optional<FifoLock::Guard> held(std::in_place, lock.lock());
        std::optional<FifoLock::Guard> later;
        auto exit =
            std::async(std::launch::async, [&] { return lock.lock_within(wait).has_value(); });
        const auto exit_ended = [&] { return exit.wait_for(0s) == std::future_status::ready; };
        ASSERT_TRUE(eventually([&] { return lock.queued() == 2 || exit_ended(); }, 30s));
        std::jthread waiter([&] { later.emplace(lock.lock()); });
        bool behind = false;
        ASSERT_TRUE(eventually(
            [&] {
                behind = behind || lock.queued() == 3;
                return behind || exit_ended();
            },
            30s));
        EXPECT_FALSE(exit.get());
        if (!behind) {
            held.reset();
            waiter.join();
            continue;
        }
        EXPECT_EQ(lock.queued(), 2u);
        held.reset();
        waiter.join();
        EXPECT_TRUE(later.has_value());
        later.reset();
        EXPECT_EQ(lock.queued(), 0u);
        EXPECT_TRUE(lock.try_lock().has_value());
        EXPECT_TRUE(lock.lock_within(0ms).has_value());
        return;
    }
    FAIL() << "the caller behind the exit never queued while the exit waited";
}

}  // namespace
}  // namespace saves
