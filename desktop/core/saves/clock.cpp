// The system clock and the timestamp text.
#include "saves/clock.h"

#include <fmt/format.h>

#include <ctime>

namespace saves::clock {
namespace {

constexpr std::int64_t ms_per_day = 86'400'000;

// Rounds down where plain division rounds toward zero: -1 ms falls on day -1, not day 0, which
// leaves 86,399,999 ms as its time of day instead of a negative one.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0);
}

}  // namespace

std::string Clock::now_text() const {
    return format_timestamp_ms(now_ms());
}

std::int64_t SystemClock::now_ms() const {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    // A clock set before 1970 reads as 0, so callers never get a negative time.
    if (ts.tv_sec < 0) {
        return 0;
    }
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

std::shared_ptr<const Clock> system_clock() {
    static const auto shared = std::make_shared<const SystemClock>();
    return shared;
}

std::string format_timestamp_ms(std::int64_t ms) {
    const std::int64_t days = floor_div(ms, ms_per_day);
    const std::int64_t ms_of_day = ms - days * ms_per_day;
    // Civil date from days since 1970-01-01 (proleptic Gregorian).
    const std::int64_t z = days + 719468;
    // Years are counted from March, which puts the leap day last. For ms 0, z is 719468, era 4,
    // doe 135080, yoe 369, doy 306 and mp 10: day 1, month 1, and January adds one to give 1970.
    const std::int64_t era = floor_div(z, 146097);
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
    const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
    const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", year, month, day,
                       ms_of_day / 3'600'000, (ms_of_day / 60'000) % 60, (ms_of_day / 1000) % 60,
                       ms_of_day % 1000);
}

}  // namespace saves::clock
