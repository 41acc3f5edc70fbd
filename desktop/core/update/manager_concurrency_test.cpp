// The update manager under concurrent callers.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "test_manager.h"
#include "update/manager.h"

namespace update::manager {
namespace {

using Strings = std::vector<std::string>;

// Holds package transfers until released.
class Gate {
  public:
    // Counts the caller before it blocks and announces it, so that wait_for_a_transfer() sees a
    // caller that is already held. Both kinds of waiter share one condition variable, hence
    // notify_all rather than notify_one. After open() it returns without blocking.
    void wait() {
        std::unique_lock lock(mutex_);
        ++waiting_;
        changed_.notify_all();
        changed_.wait(lock, [this] { return open_; });
    }
    void wait_for_a_transfer() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return waiting_ > 0; });
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    // Not lowered when a waiter leaves: above zero means that a transfer has reached the gate at
    // some time.
    int waiting_ = 0;
    bool open_ = false;
};

class ConcurrencyUpdateManagerTest : public ::testing::Test, public testing::ManagerFixture {
  protected:
    ConcurrencyUpdateManagerTest() {
        service.hold_packages([this] { gate.wait(); });
    }
    // Runs before gate and the fixture's service are destroyed, so a handler still blocked in
    // wait() is let go while the gate exists.
    ~ConcurrencyUpdateManagerTest() override { gate.open(); }
    Gate gate;
};

TEST_F(ConcurrencyUpdateManagerTest, ASecondDownloadIsRefusedWhileTheFirstRuns) {
    service.offer("1.2.0", "p", std::string(100000, 'p'));
    ASSERT_TRUE(manager->check().has_value());
    auto first = std::async(std::launch::async, [this] { return manager->download({}); });
    // Makes sure the async call is the one that holds the download; without it the second call
    // could get there first and be held itself.
    gate.wait_for_a_transfer();
    auto second = manager->download({});
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().code(), "already-downloading");
    gate.open();
    auto done = first.get();
    ASSERT_TRUE(done.has_value()) << done.error().message();
    EXPECT_TRUE(done->ready);
}

TEST_F(ConcurrencyUpdateManagerTest, ACheckDuringADownloadKeepsAnotherVersionFromInstalling) {
    service.offer("1.2.0", "p", std::string(100000, 'p'));
    ASSERT_TRUE(manager->check().has_value());
    auto download = std::async(std::launch::async, [this] { return manager->download({}); });
    gate.wait_for_a_transfer();
    // The held transfer isn't disturbed: the service copied the bytes of "p" before it called the
    // gate.
    service.offer("1.3.0", "q", "newer");
    ASSERT_TRUE(manager->check().has_value());
    gate.open();
    // The download of 1.2.0 still succeeds for its own caller, though 1.3.0 is now the offer.
    ASSERT_TRUE(download.get().has_value());

    auto status = manager->status();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->version, "1.3.0");
    EXPECT_FALSE(status->ready);
    // Forced, so the refusal comes from the missing 1.3.0 package and not from a running game or
    // an active download.
    EXPECT_EQ(manager->prepare_install(true).error().code(), "nothing-to-install");
    EXPECT_EQ(core::testing::read_file(image), "old launcher");
}

}  // namespace
}  // namespace update::manager
