/*
 * Checks the calendar arithmetic against fixed dates and the text readers against well-formed and
 * malformed input. Each date in the table is converted both ways, so that neither direction is
 * judged by the other. Values that run past their range, such as 31 February or second 60, are
 * expected to carry over instead of being refused.
 */
#include "common/civil_time.h"

#include <gtest/gtest.h>

namespace core {
namespace {

TEST(CivilTime, DaysAndDatesMatch) {
    // The cases include a century leap day, both sides of 1970 and both sides of the start of year
    // 0, where truncating division would pick the wrong era.
    struct Case {
        std::int64_t days;
        CivilDate date;
    } cases[] = {
        {0, {1970, 1, 1}},      {-1, {1969, 12, 31}},     {11'016, {2000, 2, 29}},
        {-719'528, {0, 1, 1}},  {-719'529, {-1, 12, 31}}, {2'932'896, {9999, 12, 31}},
        {20'454, {2026, 1, 1}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(days_from_civil(c.date.year, c.date.month, c.date.day), c.days) << c.days;
        const CivilDate back = civil_from_days(c.days);
        EXPECT_EQ(back.year, c.date.year) << c.days;
        EXPECT_EQ(back.month, c.date.month) << c.days;
        EXPECT_EQ(back.day, c.date.day) << c.days;
    }
    // Days past a month's end run on: 31 February 2026 is 3 March.
    EXPECT_EQ(days_from_civil(2026, 2, 31), days_from_civil(2026, 3, 3));
    EXPECT_EQ(floor_div(-1, 1000), -1);
    EXPECT_EQ(floor_div(1999, 1000), 1);
}

TEST(CivilTime, SignedDecimals) {
    // The last text would fit in 64 bits; it is refused for its 19 digits alone.
    const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
        {"2026", 2026},
        {"+07", 7},
        {"-12", -12},
        {"007", 7},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"1a", std::nullopt},
        {" 1", std::nullopt},
        {"123456789012345678", 123'456'789'012'345'678},
        {"1234567890123456789", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(signed_decimal(text), expected) << text;
    }
}

TEST(CivilTime, FieldsAtTheirPlaces) {
    const auto fields = read_civil_fields("2026-02-31T23:59:60 and anything");
    ASSERT_TRUE(fields);
    EXPECT_EQ(fields->year, 2026);
    EXPECT_EQ(fields->month, 2);
    EXPECT_EQ(fields->day, 31);
    EXPECT_EQ(fields->hour, 23);
    EXPECT_EQ(fields->minute, 59);
    EXPECT_EQ(fields->second, 60);
    EXPECT_EQ(unix_seconds(*fields), 1'772'582'400);  // 2026-03-04T00:00:00Z
    // The first text has 18 characters, one too few; the one with 0x has every separator in place
    // and fails as a number.
    for (const char* text : {"2026-01-01T00:00:0", "2026/01/01T00:00:00", "2026-01-01 00:00:00",
                             "2026-01-01T00-00:00", "2026-0x-01T00:00:00", ""}) {
        EXPECT_FALSE(read_civil_fields(text)) << text;
    }
}

}  // namespace
}  // namespace core
