// The sync lock: granted in the order it was asked for, and released by every way out.
#include "saves/fifo_lock.h"

#include <gtest/gtest.h>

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
            while (lock.queued() != static_cast<std::uint64_t>(i) + 2) {
                std::this_thread::yield();
            }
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

}  // namespace
}  // namespace saves
