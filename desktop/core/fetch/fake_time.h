// For tests: a monotonic clock that moves only when told to, and a sleeper that moves it by
// each wait it is asked for and records the waits.
#pragma once

#include <chrono>
#include <mutex>
#include <vector>

#include "fetch/clock.h"
#include "net/sleeper.h"

namespace download::test {

class FakeTime final : public Clock, public net::Sleeper {
  public:
    time_point now() const override {
        std::lock_guard lock(mutex_);
        return now_;
    }
    void sleep_for(std::chrono::nanoseconds duration) override {
        std::lock_guard lock(mutex_);
        now_ += duration;
        waits_.push_back(duration);
    }
    void advance(std::chrono::nanoseconds duration) {
        std::lock_guard lock(mutex_);
        now_ += duration;
    }
    std::vector<std::chrono::nanoseconds> waits() const {
        std::lock_guard lock(mutex_);
        return waits_;
    }

  private:
    mutable std::mutex mutex_;
    time_point now_{std::chrono::hours(1)};
    std::vector<std::chrono::nanoseconds> waits_;
};

}  // namespace download::test
