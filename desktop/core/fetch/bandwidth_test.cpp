/*
 * Checks the byte-rate limiter against a fake clock, so waits can be compared exactly and no real
 * time passes. take books bytes and returns the wait owed, while throttle also sleeps that wait in
 * short steps. The same ManualClock serves as clock and sleeper, so each sleep moves the time that
 * the limiter reads.
 */
#include "fetch/bandwidth.h"

#include <gtest/gtest.h>

#include <functional>

#include "testing/manual_clock.h"

namespace download {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

struct Bucket {
    explicit Bucket(std::uint64_t rate) : limiter(rate, time, time) {}
    // Has to stay above limiter: members are initialised in declaration order, and the constructor
    // hands time to limiter.
    std::shared_ptr<core::testing::ManualClock> time =
        std::make_shared<core::testing::ManualClock>();
    BandwidthLimiter limiter;
};

TEST(BandwidthLimiter, UnlimitedNeverWaits) {
    Bucket b(0);
    EXPECT_EQ(b.limiter.take(1'000'000'000), 0ns);
    JobControl control;
    b.limiter.throttle(1'000'000'000, control);
    EXPECT_TRUE(b.time->waits().empty());
}

TEST(BandwidthLimiter, DebtIsPaidByTheNextCallerToo) {
    Bucket b(1000);
    // The clock stands still between the two calls, so the second wait covers both bookings: 2000
    // bytes at 1000/s.
    EXPECT_EQ(b.limiter.take(1000), nanoseconds(1s));
    EXPECT_EQ(b.limiter.take(1000), nanoseconds(2s));
}

TEST(BandwidthLimiter, IdleTimeEarnsAtMostAQuarterSecond) {
    Bucket b(1000);
    b.time->advance(10s);
    EXPECT_EQ(b.limiter.take(250), 0ns);
    // The 10 s idle spell earned 250 bytes, not 10,000; the first take used them up, so these 1000
    // bytes cost their full second.
    EXPECT_EQ(b.limiter.take(1000), nanoseconds(1s));
}

TEST(BandwidthLimiter, SetLimitDropsCreditAndKeepsDebt) {
    {
        Bucket b(1000);
        b.time->advance(10s);
        b.limiter.set_limit(2000);
        EXPECT_EQ(b.limiter.take(2000), nanoseconds(1s));  // no credit from the idle spell
    }
    {
        Bucket b(1000);
        EXPECT_EQ(b.limiter.take(2000), nanoseconds(2s));
        b.limiter.set_limit(4000);
        EXPECT_EQ(b.limiter.take(0), nanoseconds(500ms));  // the 2000-byte debt at 4000/s
    }
}

// A sleeper that moves the fake time and runs an action at its first sleep.
class ActingSleeper final : public net::Sleeper {
  public:
    ActingSleeper(std::shared_ptr<core::testing::ManualClock> time, std::function<void()> action)
        : time_(std::move(time)), action_(std::move(action)) {}
    void sleep_for(nanoseconds d) override {
        time_->sleep_for(d);
        // The action is cleared before it runs, so later sleeps just move the time.
        if (action_) {
            std::exchange(action_, nullptr)();
        }
    }

  private:
    std::shared_ptr<core::testing::ManualClock> time_;
    std::function<void()> action_;
};

TEST(BandwidthLimiter, ThrottleSleepsInSteps) {
    Bucket b(1000);
    JobControl control;
    b.limiter.throttle(350, control);  // 350 ms: a fresh bucket has no credit
    b.limiter.throttle(1000, control);
    std::vector<nanoseconds> waits = b.time->waits();
    ASSERT_FALSE(waits.empty());
    nanoseconds total{0};
    for (auto w : waits) {
        EXPECT_LE(w, nanoseconds(100ms));
        total += w;
    }
    EXPECT_EQ(total, nanoseconds(1350ms));
}

TEST(BandwidthLimiter, LiftingTheLimitEndsAThrottleAfterItsStep) {
    auto time = std::make_shared<core::testing::ManualClock>();
    BandwidthLimiter* self = nullptr;
    // The action needs the limiter and the limiter needs the sleeper first, so self is filled in
    // after construction and before throttle can sleep.
    auto sleeper = std::make_shared<ActingSleeper>(time, [&] { self->set_limit(0); });
    BandwidthLimiter limiter(1000, time, sleeper);
    self = &limiter;
    JobControl control;
    limiter.throttle(5000, control);
    // 5000 bytes would take 5 s at the old rate; one 100 ms step shows that the new limit is
    // noticed between steps.
    EXPECT_EQ(time->waits(), std::vector<nanoseconds>{nanoseconds(100ms)});
}

TEST(BandwidthLimiter, PauseEndsAThrottleBeforeItsNextStepAndTheBytesStayBooked) {
    auto time = std::make_shared<core::testing::ManualClock>();
    JobControl control;
    auto sleeper = std::make_shared<ActingSleeper>(time, [&] { control.request_pause(); });
    BandwidthLimiter limiter(1000, time, sleeper);
    limiter.throttle(5000, control);
    EXPECT_EQ(time->waits(), std::vector<nanoseconds>{nanoseconds(100ms)});
    // 5000 bytes booked, 0.1 s paid: 4.9 s of debt remain.
    EXPECT_EQ(limiter.take(0), nanoseconds(4900ms));
}

}  // namespace
}  // namespace download
