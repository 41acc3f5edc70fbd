// The clock's derived readings and the system's clocks behind it.
#include "common/clock.h"

#include <time.h>

#include "common/civil_time.h"

namespace core {

std::int64_t Clock::now_secs() const {
    // A derived clock may return negative milliseconds, and flooring puts -1 in second -1 rather
    // than 0.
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
    // now_ms is 0 or more here, so plain division already equals the floor.
    return now_ms() / 1000;
}

Clock::time_point SystemClock::steady_now() const {
    return std::chrono::steady_clock::now();
}

std::shared_ptr<const Clock> system_clock() {
    // Built on the first call and shared by later ones; concurrent first calls still build it
    // once.
    static const auto shared = std::make_shared<const SystemClock>();
    return shared;
}

}  // namespace core
