// The update manager's periodic check thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <vector>

#include "test_manager.h"
#include "update/manager.h"

namespace update::manager {
namespace {

using Strings = std::vector<std::string>;

// Runs the periodic check loop with a fake sleep that records each requested wait and returns at
// once, so no real interval passes.
class ConcurrencyCheckThreadTest : public ::testing::Test, public testing::ManagerFixture {};

TEST_F(ConcurrencyCheckThreadTest, TheCheckThreadChecksWhenAskedThenWaitsTheInterval) {
    service.no_update();
    std::mutex mutex;
    std::condition_variable_any slept;
    std::vector<std::chrono::seconds> waits;
    std::atomic<int> asked = 0;
    auto should_check = [&asked] { return ++asked != 2; };  // the second pass is skipped
    CheckSleep sleep = [&](std::chrono::seconds duration, std::stop_token stop) {
        std::unique_lock lock(mutex);
        waits.push_back(duration);
        slept.notify_all();
        // The third wait blocks until the stop request. Otherwise the loop would run on and add
        // waits and events beyond those expected.
        if (waits.size() >= 3) {
            slept.wait(lock, stop, [] { return false; });  // until stopped
        }
    };
    auto thread = start_check_thread(std::chrono::seconds(21600), should_check, manager, sleep);
    ASSERT_TRUE(thread.has_value());
    {
        std::unique_lock lock(mutex);
        // The predicate also covers a third wait that was recorded before this line is reached.
        slept.wait(lock, [&] { return waits.size() >= 3; });
    }
    thread->request_stop();
    thread->join();
    EXPECT_EQ(waits, (std::vector<std::chrono::seconds>(3, std::chrono::seconds(21600))));
    // Three passes with the second skipped leave two checks, each with two states.
    EXPECT_EQ(sink->states(), (Strings{"checking", "up-to-date", "checking", "up-to-date"}));
    EXPECT_EQ(asked.load(), 3);
}

}  // namespace
}  // namespace update::manager
