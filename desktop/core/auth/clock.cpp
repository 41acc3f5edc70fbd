#include "auth/clock.h"

#include <time.h>

#include <fmt/format.h>

#include "contracts/encoding.h"

namespace auth::clock {
namespace {

constexpr std::int64_t ms_per_day = 86'400'000;

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) {
        --q;
    }
    return q;
}

struct CivilDate {
    std::int64_t year;
    unsigned month;
    unsigned day;
};

// Howard Hinnant's civil-from-days with floor divisions.
CivilDate civil_from_days(std::int64_t days) {
    const std::int64_t z = days + 719'468;
    const std::int64_t era = floor_div(z, 146'097);
    const std::int64_t doe = z - era * 146'097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
    const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
    return {yoe + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

std::int64_t days_from_civil(std::int64_t year, std::int64_t month, std::int64_t day) {
    const std::int64_t y = month <= 2 ? year - 1 : year;
    const std::int64_t era = floor_div(y, 400);
    const std::int64_t yoe = y - era * 400;
    const std::int64_t mp = (month + 9) % 12;
    const std::int64_t doy = (153 * mp + 2) / 5 + day - 1;
    const std::int64_t doe = 365 * yoe + yoe / 4 - yoe / 100 + doy;
    return era * 146'097 + doe - 719'468;
}

std::int64_t digits(std::string_view text, std::size_t from, std::size_t count) {
    std::int64_t n = 0;
    for (std::size_t i = from; i < from + count; ++i) {
        n = n * 10 + (text[i] - '0');
    }
    return n;
}

}  // namespace

std::int64_t Clock::now_secs() const {
    return floor_div(now_ms(), 1000);
}

std::string Clock::now_text() const {
    return format_timestamp_ms(now_ms());
}

std::int64_t SystemClock::now_ms() const {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    if (ts.tv_sec < 0) {
        return 0;
    }
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

std::int64_t SystemClock::now_secs() const {
    return now_ms() / 1000;
}

std::shared_ptr<const Clock> system_clock() {
    static const auto shared = std::make_shared<const SystemClock>();
    return shared;
}

namespace {

class SteadyTimer final : public Timer {
  public:
    bool wait(std::future<void>& work, std::chrono::nanoseconds limit) const override {
        return work.wait_for(limit) == std::future_status::ready;
    }
};

}  // namespace

std::shared_ptr<const Timer> system_timer() {
    static const auto shared = std::make_shared<const SteadyTimer>();
    return shared;
}

std::string format_timestamp_ms(std::int64_t ms) {
    const std::int64_t days = floor_div(ms, ms_per_day);
    const std::int64_t ms_of_day = ms - days * ms_per_day;
    const CivilDate date = civil_from_days(days);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", date.year, date.month,
                       date.day, ms_of_day / 3'600'000, (ms_of_day / 60'000) % 60,
                       (ms_of_day / 1000) % 60, ms_of_day % 1000);
}

std::optional<std::int64_t> parse_timestamp_ms(std::string_view text) {
    if (!encoding::is_valid_timestamp(text)) {
        return std::nullopt;
    }
    const std::int64_t days =
        days_from_civil(digits(text, 0, 4), digits(text, 5, 2), digits(text, 8, 2));
    return days * ms_per_day + digits(text, 11, 2) * 3'600'000 + digits(text, 14, 2) * 60'000 +
           digits(text, 17, 2) * 1000 + digits(text, 20, 3);
}

}  // namespace auth::clock
