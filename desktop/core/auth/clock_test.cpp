/*
 * Checks the timestamp text in both directions, by a table of edge values, by inputs that must be
 * refused and by a sweep over years 0 to 9999. It also checks that whole seconds are derived from
 * milliseconds by rounding down, on a fixed clock and on the real one.
 */
#include "auth/clock.h"

#include <gtest/gtest.h>

#include "testing/manual_clock.h"

namespace {

using namespace auth::clock;

TEST(Timestamp, FormatTable) {
    struct Case {
        std::int64_t ms;
        const char* text;
    } cases[] = {
        {0, "1970-01-01T00:00:00.000Z"},
        {-1, "1969-12-31T23:59:59.999Z"},
        {951'782'400'000, "2000-02-29T00:00:00.000Z"},
        {253'402'300'799'999, "9999-12-31T23:59:59.999Z"},
        {-62'167'219'200'000, "0000-01-01T00:00:00.000Z"},
        {1'700'000'000'123, "2023-11-14T22:13:20.123Z"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_timestamp_ms(c.ms), c.text);
        EXPECT_EQ(parse_timestamp_ms(c.text), c.ms) << c.text;
    }
}

// The accepted form is strict: real dates, exactly three decimals, capital T and Z, two-digit
// fields.
TEST(Timestamp, ParseRefuses) {
    for (const char* text :
         {"2023-02-29T00:00:00.000Z", "2024-01-01T00:00:00Z", "2024-01-01t00:00:00.000z",
          "2024-01-01T24:00:00.000Z", "2024-01-01T00:60:00.000Z", "", "2024-1-01T00:00:00.000Z"}) {
        EXPECT_FALSE(parse_timestamp_ms(text)) << text;
    }
}

TEST(Timestamp, RoundTripsAcrossTheYears) {
    for (std::int64_t ms = -62'167'219'200'000; ms < 253'402'300'800'000;
         ms += 86'400'000LL * 97 + 3'599'999) {
        EXPECT_EQ(parse_timestamp_ms(format_timestamp_ms(ms)), ms);
    }
}

TEST(SystemClockTest, SecondsAreTheFloorOfMilliseconds) {
    const core::testing::ManualClock fixed(1999);
    EXPECT_EQ(fixed.now_secs(), 1);
    EXPECT_EQ(fixed.now_text(), "1970-01-01T00:00:01.999Z");
    SystemClock clock;
    const auto ms = clock.now_ms();
    const auto secs = clock.now_secs();
    // The clock is read twice, so the second may turn over between the reads.
    EXPECT_TRUE(secs == ms / 1000 || secs == ms / 1000 + 1);
    EXPECT_GT(ms, 1'600'000'000'000);
}

}  // namespace
