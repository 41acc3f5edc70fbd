// Calendar time: the days of a proleptic Gregorian date and back, the numbers at their fixed
// places in "YYYY-MM-DDTHH:MM:SS" texts, and the 24-character timestamp text of Unix
// milliseconds that every local file and server request uses.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace core {

struct CivilDate {
    std::int64_t year;
    unsigned month;  // 1..12
    unsigned day;    // 1..31
};

// a / b rounded toward negative infinity; b > 0.
std::int64_t floor_div(std::int64_t a, std::int64_t b);

// Days since 1970-01-01 of a date with month 1..12; a day past the month's end runs on into
// the next month (31 February is 3 March in a common year).
std::int64_t days_from_civil(std::int64_t year, std::int64_t month, std::int64_t day);
CivilDate civil_from_days(std::int64_t days);

// A decimal number of at most 18 digits with an optional leading '+' or '-'; nothing for any
// other text, the empty one included.
std::optional<std::int64_t> signed_decimal(std::string_view text);

// The numbers of "YYYY-MM-DDTHH:MM:SS", as written: no range is checked.
struct CivilFields {
    std::int64_t year;
    std::int64_t month;
    std::int64_t day;
    std::int64_t hour;
    std::int64_t minute;
    std::int64_t second;
};

// The fields of the first 19 characters of `text` when its separators are '-', '-', 'T', ':'
// and ':' and each field is a signed decimal; what follows them is the caller's to read.
std::optional<CivilFields> read_civil_fields(std::string_view text);
// Seconds since the epoch of fields with month 1..12 (other fields may run over).
std::int64_t unix_seconds(const CivilFields& fields);

// YYYY-MM-DDTHH:MM:SS.mmmZ in UTC, proleptic Gregorian; instants before 1970 included.
std::string format_timestamp_ms(std::int64_t ms);
// The Unix milliseconds of a valid timestamp text (a real date, no leap second); nothing for
// any other text.
std::optional<std::int64_t> parse_timestamp_ms(std::string_view text);

}  // namespace core
