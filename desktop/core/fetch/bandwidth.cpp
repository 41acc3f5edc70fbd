// The token bucket of the download engine.
#include "fetch/bandwidth.h"

#include <algorithm>
#include <cmath>

namespace download {
namespace {

// Paces transfers with a byte balance that grows with time and may go negative. take books the
// bytes at once and turns any debt into a wait, which throttle sleeps off in steps of at most 100
// ms, so a stop request is noticed soon. A rate of 0 means no limit and books nothing.
constexpr std::chrono::nanoseconds max_step = std::chrono::milliseconds(100);

double seconds_between(core::Clock::time_point from, core::Clock::time_point to) {
    // Negative time would take credit away, so it counts as none.
    if (to < from) {
        return 0;
    }
    return std::chrono::duration<double>(to - from).count();
}

}  // namespace

BandwidthLimiter::BandwidthLimiter(std::uint64_t bytes_per_second,
                                   std::shared_ptr<const core::Clock> clock,
                                   std::shared_ptr<net::Sleeper> sleeper)
    : rate_(bytes_per_second),
      clock_(std::move(clock)),
      sleeper_(std::move(sleeper)),
      last_refill_(clock_->steady_now()) {}

std::chrono::nanoseconds BandwidthLimiter::take(std::uint64_t bytes) {
    const std::uint64_t rate = rate_.load();
    if (rate == 0) {
        return std::chrono::nanoseconds::zero();
    }
    std::lock_guard lock(mutex_);
    const auto now = clock_->steady_now();
    const double elapsed = seconds_between(last_refill_, now);
    last_refill_ = now;
    const double per_second = static_cast<double>(rate);
    // The credit is capped before the new bytes are booked: at most a quarter second's worth
    // goes out without waiting after an idle spell.
    balance_ =
        std::min(balance_ + elapsed * per_second, 0.25 * per_second) - static_cast<double>(bytes);
    // At 1000 bytes per second after a long idle spell, the credit is 250; taking 500 leaves -250,
    // a wait of 250 ms.
    if (balance_ >= 0) {
        return std::chrono::nanoseconds::zero();
    }
    // Nearest nanosecond, so whole-millisecond debts come out exact.
    const double wait_ns = -balance_ * 1e9 / per_second;
    constexpr double longest = static_cast<double>(std::chrono::nanoseconds::max().count());
    // Converting a larger value to an integer would overflow.
    if (wait_ns >= longest) {
        return std::chrono::nanoseconds::max();
    }
    return std::chrono::nanoseconds(std::llround(wait_ns));
}

void BandwidthLimiter::set_limit(std::uint64_t bytes_per_second) {
    rate_.store(bytes_per_second);
    std::lock_guard lock(mutex_);
    // Unused credit is dropped, but debt stays and is paid at the new rate.
    balance_ = std::min(balance_, 0.0);
    last_refill_ = clock_->steady_now();
}

void BandwidthLimiter::throttle(std::uint64_t bytes, const JobControl& control) {
    auto wait = take(bytes);
    while (wait > std::chrono::nanoseconds::zero()) {
        // Returning early does not refund the booked bytes.
        if (control.stop_requested()) {
            return;
        }
        const auto step = std::min(wait, max_step);
        sleeper_->sleep_for(step);
        wait -= step;
        if (rate_.load() == 0) {
            return;
        }
    }
}

}  // namespace download
