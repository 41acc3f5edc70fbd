// The current time as the cloud saves need it: an injectable clock and the timestamp text of
// Unix milliseconds. A stand-in with the names and signatures of the sign-in module's clock,
// which replaces it once both are in one tree.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace saves::clock {

class Clock {
  public:
    virtual ~Clock() = default;
    // Unix milliseconds; 0 when the system clock is before 1970.
    virtual std::int64_t now_ms() const = 0;
    // The timestamp text of now_ms.
    virtual std::string now_text() const;
};

class SystemClock final : public Clock {
  public:
    std::int64_t now_ms() const override;
};

std::shared_ptr<const Clock> system_clock();

// YYYY-MM-DDTHH:MM:SS.mmmZ in UTC.
std::string format_timestamp_ms(std::int64_t ms);

}  // namespace saves::clock
