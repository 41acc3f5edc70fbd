// RecordingSleeper: a net::Sleeper that notes every wait instead of sleeping it.
#pragma once

#include <chrono>
#include <mutex>
#include <vector>

#include "net/sleeper.h"

namespace core::testing {

class RecordingSleeper final : public net::Sleeper {
  public:
    void sleep_for(std::chrono::nanoseconds duration) override {
        std::lock_guard lock(mutex_);
        waits_.push_back(duration);
    }
    std::vector<std::chrono::nanoseconds> waits() const {
        std::lock_guard lock(mutex_);
        return waits_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::chrono::nanoseconds> waits_;
};

}  // namespace core::testing
