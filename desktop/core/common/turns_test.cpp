#include "common/turns.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace core {
namespace {

using namespace std::chrono_literals;
using Access = Turns::Access;

// The turn's wait, given up after `bound` or once `stop` is asked: a turn that never comes fails
// the test instead of hanging it.
bool waited(const Turns::Turn& turn, const std::stop_token& stop = {},
            std::chrono::milliseconds bound = 20s) {
    std::stop_source give_up;
    std::stop_callback asked(stop, [&give_up] { give_up.request_stop(); });
    std::jthread timer([&give_up, bound](const std::stop_token& done) {
        std::mutex mutex;
        std::condition_variable_any never;
        std::unique_lock lock(mutex);
        if (!never.wait_for(lock, done, bound, [] { return false; }) && !done.stop_requested()) {
            give_up.request_stop();
        }
    });
    return turn.wait(give_up.get_token());
}

// Each request takes its turn in order, then acts on a thread of its own that starts in reverse
// order: what the requests change still takes effect in the order they came, and a request about
// something else goes on meanwhile.
TEST(ConcurrencyTurns, ChangesOfOneKeyTakeEffectInArrivalOrder) {
    for (int round = 0; round < 50; ++round) {
        Turns turns;
        std::mutex mutex;
        std::vector<int> applied;
        std::vector<Turns::Turn> taken;
        for (int i = 0; i < 4; ++i) {
            taken.push_back(turns.take({{"job:1", Access::changes}}));
        }
        auto other = turns.take({{"job:2", Access::changes}});
        std::vector<std::thread> threads;
        for (int i = 3; i >= 0; --i) {
            threads.emplace_back([&, i, turn = std::move(taken[static_cast<std::size_t>(i)])] {
                EXPECT_TRUE(waited(turn));
                std::lock_guard lock(mutex);
                applied.push_back(i);
            });
        }
        // Unrelated: it waits for none of them, whatever they do.
        EXPECT_TRUE(waited(other, {}, 2s));
        for (auto& thread : threads) {
            thread.join();
        }
        EXPECT_EQ(applied, (std::vector<int>{0, 1, 2, 3}));
    }
}

// A reading turn waits for the change taken before it; a change taken after a reading turn does
// not wait for the reading; a wait ends when its stop is asked.
TEST(ConcurrencyTurns, ReadersWaitForEarlierChangesOnly) {
    Turns turns;
    auto add = turns.take({{"libraries", Access::changes}});
    auto list = turns.take({{"libraries", Access::reads}});
    auto remove = turns.take({{"libraries", Access::changes}});
    EXPECT_TRUE(waited(add));
    EXPECT_LT(add.number(), list.number());
    EXPECT_LT(list.number(), remove.number());

    auto listed = std::async(std::launch::async, [&] { return waited(list); });
    EXPECT_EQ(listed.wait_for(50ms), std::future_status::timeout);
    auto removed = std::async(std::launch::async, [&] { return waited(remove); });
    EXPECT_EQ(removed.wait_for(50ms), std::future_status::timeout);

    add.end();
    ASSERT_EQ(listed.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(listed.get());
    // The list is still being read, which holds up no change.
    ASSERT_EQ(removed.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(removed.get());

    auto later = turns.take({{"libraries", Access::reads}});
    std::stop_source stop;
    auto stopped =
        std::async(std::launch::async, [&] { return waited(later, stop.get_token(), 40s); });
    EXPECT_EQ(stopped.wait_for(50ms), std::future_status::timeout);
    stop.request_stop();
    // Well before the wait's own bound: the stop ended it.
    ASSERT_EQ(stopped.wait_for(20s), std::future_status::ready);
    EXPECT_FALSE(stopped.get());
    // A turn dropped without a wait ends too.
    { Turns::Turn dropped = std::move(remove); }
    EXPECT_TRUE(waited(later));
}

// A turn about every job waits for the earlier changes of each job, neither for a change of
// another kind nor for a later change, and holds up no later change.
TEST(ConcurrencyTurns, AReadOfEveryKeyOfAKindWaitsForEachEarlierChange) {
    Turns turns;
    auto first = turns.take({{"job:1", Access::changes}});
    auto second = turns.take({{"job:22", Access::changes}});
    auto game = turns.take({{"game:a", Access::changes}});
    auto jobs = turns.take({{"job:", Access::reads_every}});
    auto later = turns.take({{"job:3", Access::changes}});

    auto listed = std::async(std::launch::async, [&] { return waited(jobs); });
    EXPECT_TRUE(waited(later, {}, 2s));
    first.end();
    EXPECT_EQ(listed.wait_for(50ms), std::future_status::timeout);
    second.end();
    ASSERT_EQ(listed.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(listed.get());
    game.end();
}

// A listing of every job passes over a change of a job that still waits for a turn it doesn't
// read (an enqueue of the job's game), and waits for one that acts, as for one that acts only
// once an earlier change of a job ended.
TEST(ConcurrencyTurns, AReadOfWhatActsPassesOverAChangeStillWaitingForAnotherKey) {
    Turns turns;
    auto enqueue = turns.take({{"game:a", Access::changes}});
    auto cancel = turns.take({{"job:1", Access::changes}, {"game:a", Access::changes}});
    auto pause = turns.take({{"job:2", Access::changes}});
    auto resume = turns.take({{"job:2", Access::changes}});
    auto listing = turns.take({{"job:", Access::reads_every_acting}});

    auto listed = std::async(std::launch::async, [&] { return waited(listing); });
    EXPECT_EQ(listed.wait_for(50ms), std::future_status::timeout);
    pause.end();
    // The resume acts now: still waited for.
    EXPECT_EQ(listed.wait_for(50ms), std::future_status::timeout);
    resume.end();
    // Only the cancel is left, and it waits for the enqueue.
    ASSERT_EQ(listed.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(listed.get());

    // Once the enqueue has ended the cancel acts, and a listing taken then waits for it.
    auto later = turns.take({{"job:", Access::reads_every_acting}});
    enqueue.end();
    auto listed_later = std::async(std::launch::async, [&] { return waited(later); });
    EXPECT_EQ(listed_later.wait_for(50ms), std::future_status::timeout);
    cancel.end();
    ASSERT_EQ(listed_later.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(listed_later.get());
}

}  // namespace
}  // namespace core
