// ManualClock: a core::Clock that moves only when told to, for every test of code that reads
// the time. Wall and monotonic time move together on advance and on each sleep, which it also
// records (as the sleeper of the code under test); set moves the wall time alone, as a system
// clock change would.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <vector>

#include "common/clock.h"
#include "net/sleeper.h"

namespace core::testing {

class ManualClock : public Clock, public net::Sleeper {
  public:
    // 2026-01-01T00:00:00.000Z unless told otherwise.
    explicit ManualClock(std::int64_t start_ms = 1'767'225'600'000)
        : wall_(std::chrono::milliseconds(start_ms)) {}

    std::int64_t now_ms() const override {
        std::lock_guard lock(mutex_);
        return std::chrono::floor<std::chrono::milliseconds>(wall_).count();
    }
    time_point steady_now() const override {
        std::lock_guard lock(mutex_);
        return steady_;
    }
    void sleep_for(std::chrono::nanoseconds duration) override {
        std::lock_guard lock(mutex_);
        move(duration);
        waits_.push_back(duration);
    }

    void advance(std::chrono::nanoseconds duration) {
        std::lock_guard lock(mutex_);
        move(duration);
    }
    // Whole milliseconds, as the wall-time tests count.
    void advance(std::int64_t ms) { advance(std::chrono::milliseconds(ms)); }
    void set(std::int64_t ms) {
        std::lock_guard lock(mutex_);
        wall_ = std::chrono::milliseconds(ms);
    }
    std::vector<std::chrono::nanoseconds> waits() const {
        std::lock_guard lock(mutex_);
        return waits_;
    }

  private:
    void move(std::chrono::nanoseconds duration) {
        wall_ += duration;
        steady_ += duration;
    }

    mutable std::mutex mutex_;
    std::chrono::nanoseconds wall_;  // since the epoch
    time_point steady_{std::chrono::hours(1)};
    std::vector<std::chrono::nanoseconds> waits_;
};

}  // namespace core::testing
