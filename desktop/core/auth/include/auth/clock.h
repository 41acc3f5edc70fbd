// The sign-in service's names for the core clock (shared by the sign-in, account and play
// services) and the timestamp conversions, and the injectable Timer that bounds a wait on
// work running elsewhere.
#pragma once

#include <chrono>
#include <future>
#include <memory>

#include "common/civil_time.h"
#include "common/clock.h"

namespace auth::clock {

using Clock = core::Clock;
using SystemClock = core::SystemClock;
using core::format_timestamp_ms;
using core::parse_timestamp_ms;
using core::system_clock;

// Bounds a wait on work that runs on another thread; tests inject one that ends the wait
// without sitting the limit out.
class Timer {
  public:
    virtual ~Timer() = default;
    // Returns once `work` is ready or `limit` has passed; true when the work ended in time.
    virtual bool wait(std::future<void>& work, std::chrono::nanoseconds limit) const = 0;
};

// Waits on the steady clock.
std::shared_ptr<const Timer> system_timer();

}  // namespace auth::clock
