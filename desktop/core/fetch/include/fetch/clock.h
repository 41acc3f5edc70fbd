// download::Clock: the monotonic clock of the limiter, the progress tracker and retry waits,
// injectable so that tests move time instead of sleeping.
#pragma once

#include <chrono>
#include <memory>

namespace download {

class Clock {
  public:
    using time_point = std::chrono::steady_clock::time_point;
    virtual ~Clock() = default;
    virtual time_point now() const = 0;
};

// The system's steady clock.
std::shared_ptr<Clock> steady_clock();

}  // namespace download
