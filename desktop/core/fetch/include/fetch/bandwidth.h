// BandwidthLimiter: the one token bucket that every chunk body passes through, with a burst of
// a quarter second's bytes and a debt that the next callers pay by waiting.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include "common/clock.h"
#include "fetch/control.h"
#include "net/sleeper.h"

namespace download {

class BandwidthLimiter {
  public:
    // `bytes_per_second` 0 means unlimited.
    BandwidthLimiter(std::uint64_t bytes_per_second, std::shared_ptr<const core::Clock> clock,
                     std::shared_ptr<net::Sleeper> sleeper);

    // Books the bytes; how long the caller must wait before using them.
    std::chrono::nanoseconds take(std::uint64_t bytes);
    // A new rate (0: unlimited). Earned credit is dropped, a debt stays.
    void set_limit(std::uint64_t bytes_per_second);
    std::uint64_t limit() const { return rate_.load(); }
    // Takes the bytes and sleeps the wait in steps of at most 100 ms, ending early on a pause
    // or cancel request or when the limit is lifted. The caller checks the control afterwards.
    void throttle(std::uint64_t bytes, const JobControl& control);

  private:
    std::atomic<std::uint64_t> rate_;
    std::shared_ptr<const core::Clock> clock_;
    std::shared_ptr<net::Sleeper> sleeper_;
    std::mutex mutex_;
    double balance_ = 0;  // credit when positive, debt when negative
    core::Clock::time_point last_refill_;
};

}  // namespace download
