// The system's notion of the current time (an injectable Clock shared by the sign-in service,
// the account service and the play service), the injectable Timer that bounds a wait on work
// running elsewhere, and the conversions between Unix milliseconds and the 24-character
// timestamp text that every local file and server request uses.
#pragma once

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace auth::clock {

class Clock {
  public:
    virtual ~Clock() = default;
    // Unix milliseconds; 0 when the system clock is before 1970.
    virtual std::int64_t now_ms() const = 0;
    // Whole Unix seconds: the floor of now_ms / 1000.
    virtual std::int64_t now_secs() const;
    // The timestamp text of now_ms.
    virtual std::string now_text() const;
};

// Reads the real-time clock on every call; stateless, shareable between threads.
class SystemClock final : public Clock {
  public:
    std::int64_t now_ms() const override;
    std::int64_t now_secs() const override;
};

std::shared_ptr<const Clock> system_clock();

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

// YYYY-MM-DDTHH:MM:SS.mmmZ in UTC, proleptic Gregorian; instants before 1970 included.
std::string format_timestamp_ms(std::int64_t ms);
// The Unix milliseconds of a valid timestamp text; nothing for any other text.
std::optional<std::int64_t> parse_timestamp_ms(std::string_view text);

}  // namespace auth::clock
