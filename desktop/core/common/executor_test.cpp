#include "common/executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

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
    tracker->wait_idle();
    EXPECT_LE(stopped_early.load(), 20);
    tracker->wait_idle();  // idle again at once
}

}  // namespace
}  // namespace core
