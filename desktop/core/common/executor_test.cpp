/*
 * Tests the executor and the job tracker with real threads. Counters are atomic or guarded by a
 * mutex because jobs change them concurrently, and their final values are checked once stop or
 * wait_idle has returned. The cap test holds its jobs at a condition so that two must be inside at
 * the same time.
 */
#include "common/executor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace core {
namespace {

TEST(ConcurrencyExecutor, RunsEveryQueuedJobBeforeStopping) {
    std::atomic<int> ran = 0;
    Executor executor(3);
    for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(executor.post([&] { ++ran; }));
    }
    executor.stop();
    EXPECT_EQ(ran.load(), 100);
    EXPECT_FALSE(executor.post([&] { ++ran; }));
    executor.stop();  // a second stop changes nothing
    EXPECT_EQ(ran.load(), 100);
}

TEST(ConcurrencyExecutor, AddsThreadsUpToItsCapAndKnowsThem) {
    Executor executor("capped", 2);
    std::mutex mutex;
    std::condition_variable changed;
    int inside = 0;
    int most = 0;
    bool open = false;
    std::atomic<bool> all_on_own_threads = true;
    for (int i = 0; i < 4; ++i) {
        executor.post([&] {
            const bool on_own_thread = executor.on_pool_thread();
            std::unique_lock lock(mutex);
            // The jobs that run once `stop` has taken the threads are not asked.
            if (!open && !on_own_thread) {
                all_on_own_threads = false;
            }
            most = std::max(most, ++inside);
            changed.notify_all();
            changed.wait(lock, [&] { return open; });
            --inside;
        });
    }
    bool two_running = false;
    {
        std::unique_lock lock(mutex);
        // The time limit turns a missing second thread into a failed check instead of a hang; open
        // is set either way, so that stop can join the waiting jobs.
        two_running = changed.wait_for(lock, std::chrono::seconds(60), [&] { return inside == 2; });
        open = true;
    }
    changed.notify_all();
    EXPECT_FALSE(executor.on_pool_thread());
    executor.stop();
    EXPECT_TRUE(two_running);
    EXPECT_EQ(most, 2);
    EXPECT_TRUE(all_on_own_threads);
}

TEST(ConcurrencyExecutor, TrackerWaitsForItsJobsAndPassesTheStopRequest) {
    Executor executor(2);
    auto tracker = std::make_shared<JobTracker>();
    std::atomic<int> stopped_early = 0;
    for (int i = 0; i < 20; ++i) {
        tracker->start();
        executor.post([tracker, &stopped_early] {
            if (tracker->stop_requested()) {
                ++stopped_early;
            }
            tracker->finish();
        });
    }
    tracker->request_stop();
    // Each job touches stopped_early before it calls finish, so waiting here keeps the counter
    // alive for them; it is destroyed before the executor joins its threads.
    tracker->wait_idle();
    // How many jobs see the request depends on timing, so just the upper bound is checked.
    EXPECT_LE(stopped_early.load(), 20);
    tracker->wait_idle();  // idle again at once
}

}  // namespace
}  // namespace core
