// encoding::safe_integer: the one rule by which signed documents read sizes, counts and
// versions from JSON numbers, on values and on text being read.
#include <cmath>

#include "contracts/encoding.h"

namespace encoding {
namespace {

constexpr double max_safe_double = 9007199254740991.0;

// Why a number is no safe integer, or nothing when it is one (then `out` holds it).
std::optional<std::string_view> check_number(const json::Number& n, std::uint64_t& out) {
    switch (n.kind) {
        case json::Kind::u64:
            if (n.u > max_safe_integer) {
                return "number above 2^53 - 1";
            }
            out = n.u;
            return std::nullopt;
        case json::Kind::i64:
            return "negative number";
        default:
            if (!(n.d >= 0 && n.d <= max_safe_double && n.d == std::trunc(n.d))) {
                return "not a whole number from 0 to 2^53 - 1";
            }
            out = static_cast<std::uint64_t>(n.d);
            return std::nullopt;
    }
}

}  // namespace

std::expected<std::uint64_t, json::Error> safe_integer(const json::Value& value) {
    const auto n = json::detail::number_of(value);
    if (!n) {
        return std::unexpected(json::Error(
            json::message::invalid_type(json::Found::of(value), safe_integer_expectation)));
    }
    std::uint64_t out = 0;
    if (const auto problem = check_number(*n, out)) {
        return std::unexpected(json::Error(std::string(*problem)));
    }
    return out;
}

bool is_safe_integer(const json::Value& value) {
    const auto n = json::detail::number_of(value);
    std::uint64_t ignored = 0;
    return n && !check_number(*n, ignored);
}

bool read_safe_integer(json::Reader& reader, std::uint64_t& out) {
    json::Number n;
    if (!json::detail::read_number(reader, n, safe_integer_expectation)) {
        return false;
    }
    if (const auto problem = check_number(n, out)) {
        return reader.fail_here(*problem);
    }
    return true;
}

}  // namespace encoding
