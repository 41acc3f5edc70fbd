// core::Clock: the one source of the current time for downloads, sign-in, the account and play:
// wall time as Unix milliseconds, seconds and timestamp text, and monotonic time for rates,
// waits and throttles. Injected everywhere so that tests move time instead of reading it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace core {

class Clock {
  public:
    using time_point = std::chrono::steady_clock::time_point;

    virtual ~Clock() = default;
    // Unix milliseconds; 0 when the system clock is before 1970.
    virtual std::int64_t now_ms() const = 0;
    // Whole Unix seconds: the floor of now_ms / 1000.
    virtual std::int64_t now_secs() const;
    // The timestamp text of now_ms.
    virtual std::string now_text() const;
    // Monotonic time, unrelated to the wall time and never going back.
    virtual time_point steady_now() const = 0;
};

// Reads the system's real-time and steady clocks on every call; stateless, shareable between
// threads.
class SystemClock final : public Clock {
  public:
    std::int64_t now_ms() const override;
    std::int64_t now_secs() const override;
    time_point steady_now() const override;
};

std::shared_ptr<const Clock> system_clock();

}  // namespace core
