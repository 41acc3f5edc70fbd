// Calendar arithmetic after Howard Hinnant's days-from-civil and civil-from-days, with floor
// divisions so that dates before 1970 and before year 0 come out right.
#include "common/civil_time.h"

#include <fmt/format.h>

#include "contracts/encoding.h"

namespace core {
namespace {

constexpr std::int64_t ms_per_day = 86'400'000;
// The largest 18-digit number, 999,999,999,999,999,999, fits in a signed 64-bit integer, so
// signed_decimal needs no overflow check; 19 digits could overflow.
constexpr std::size_t max_decimal_digits = 18;

}  // namespace

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    // Integer division truncates toward zero, so a negative inexact quotient is one too high: -1 /
    // 1000 gives 0 with remainder -1, and becomes -1.
    if ((a % b != 0) && ((a < 0) != (b < 0))) {
        --q;
    }
    return q;
}

std::int64_t days_from_civil(std::int64_t year, std::int64_t month, std::int64_t day) {
    // Years are counted from March here, which puts the leap day last; January and February
    // therefore belong to the year before.
    const std::int64_t y = month <= 2 ? year - 1 : year;
    const std::int64_t era = floor_div(y, 400);
    const std::int64_t yoe = y - era * 400;
    const std::int64_t mp = (month + 9) % 12;
    // The first term is the days before the month, counted from March: April (mp 1) gives 155 / 5
    // = 31, May (mp 2) 308 / 5 = 61.
    const std::int64_t doy = (153 * mp + 2) / 5 + day - 1;
    const std::int64_t doe = 365 * yoe + yoe / 4 - yoe / 100 + doy;
    // 1970-01-01 has y 1969, era 4, yoe 369 and doy 306, so doe is 135,080 and 584,388 + 135,080 -
    // 719,468 = 0.
    return era * 146'097 + doe - 719'468;
}

CivilDate civil_from_days(std::int64_t days) {
    const std::int64_t z = days + 719'468;
    const std::int64_t era = floor_div(z, 146'097);
    const std::int64_t doe = z - era * 146'097;
    // The corrections take out leap days before the division. On an era's last day, 146,096, they
    // give 146,096 - 100 + 4 - 1 = 145,999, so yoe is 399; without the last term it would be 400.
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
    const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
    return {yoe + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

std::optional<std::int64_t> signed_decimal(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    if (text.empty() || text.size() > max_decimal_digits) {
        return std::nullopt;
    }
    std::int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + (c - '0');
    }
    return negative ? -value : value;
}

std::optional<CivilFields> read_civil_fields(std::string_view text) {
    if (text.size() < 19 || text[4] != '-' || text[7] != '-' || text[10] != 'T' ||
        text[13] != ':' || text[16] != ':') {
        return std::nullopt;
    }
    const auto year = signed_decimal(text.substr(0, 4));
    const auto month = signed_decimal(text.substr(5, 2));
    const auto day = signed_decimal(text.substr(8, 2));
    const auto hour = signed_decimal(text.substr(11, 2));
    const auto minute = signed_decimal(text.substr(14, 2));
    const auto second = signed_decimal(text.substr(17, 2));
    if (!year || !month || !day || !hour || !minute || !second) {
        return std::nullopt;
    }
    return CivilFields{*year, *month, *day, *hour, *minute, *second};
}

std::int64_t unix_seconds(const CivilFields& fields) {
    const std::int64_t days = days_from_civil(fields.year, fields.month, fields.day);
    return days * 86'400 + fields.hour * 3600 + fields.minute * 60 + fields.second;
}

std::string format_timestamp_ms(std::int64_t ms) {
    const std::int64_t days = floor_div(ms, ms_per_day);
    // Floor division keeps this in 0..86,399,999: for ms = -1 the day is -1 and the rest
    // 86,399,999, which prints as 1969-12-31T23:59:59.999Z.
    const std::int64_t ms_of_day = ms - days * ms_per_day;
    const CivilDate date = civil_from_days(days);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", date.year, date.month,
                       date.day, ms_of_day / 3'600'000, (ms_of_day / 60'000) % 60,
                       (ms_of_day / 1000) % 60, ms_of_day % 1000);
}

std::optional<std::int64_t> parse_timestamp_ms(std::string_view text) {
    // This check has to come first: read_civil_fields tests no ranges, and substr(20, 3) throws on
    // a text shorter than 20 characters.
    if (!encoding::is_valid_timestamp(text)) {
        return std::nullopt;
    }
    const auto fields = read_civil_fields(text);
    const auto millis = signed_decimal(text.substr(20, 3));
    if (!fields || !millis) {
        return std::nullopt;
    }
    return unix_seconds(*fields) * 1000 + *millis;
}

}  // namespace core
