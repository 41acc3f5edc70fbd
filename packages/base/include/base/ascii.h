// ASCII text helpers shared by the readers and protocols of the whole tree: character classes,
// hexadecimal digits, case folding, trimming and unsigned decimal numbers. Bytes above 0x7F
// belong to no class.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace ascii {

// The classifiers take an int so that a reader's "no more bytes" (-1) simply belongs to no class.
constexpr bool is_digit(int c) {
    return c >= '0' && c <= '9';
}
constexpr bool is_upper(int c) {
    return c >= 'A' && c <= 'Z';
}
constexpr bool is_lower(int c) {
    return c >= 'a' && c <= 'z';
}
constexpr bool is_alpha(int c) {
    return is_upper(c) || is_lower(c);
}
constexpr bool is_alnum(int c) {
    return is_alpha(c) || is_digit(c);
}
// 0-9, a-f and A-F.
constexpr bool is_hex_digit(int c) {
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// 0-9 and a-f only, the form of digests.
constexpr bool is_lower_hex_digit(int c) {
    return is_digit(c) || (c >= 'a' && c <= 'f');
}
// The C0 controls and DEL.
constexpr bool is_control(int c) {
    return (c >= 0 && c < 0x20) || c == 0x7F;
}
// Space, tab, carriage return and line feed: the blanks of HTTP header lines and JSON text.
constexpr bool is_blank(int c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// The value of a hexadecimal digit of either case, -1 for any other byte.
constexpr int hex_value(int c) {
    if (is_digit(c)) {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

inline constexpr std::string_view lower_hex_digits = "0123456789abcdef";
inline constexpr std::string_view upper_hex_digits = "0123456789ABCDEF";

constexpr char to_lower(char c) {
    return is_upper(c) ? static_cast<char>(c - 'A' + 'a') : c;
}
constexpr char to_upper(char c) {
    return is_lower(c) ? static_cast<char>(c - 'a' + 'A') : c;
}

constexpr bool equals_ignore_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (to_lower(a[i]) != to_lower(b[i])) {
            return false;
        }
    }
    return true;
}

// The text without the blanks at either end.
constexpr std::string_view trim(std::string_view text) {
    while (!text.empty() && is_blank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && is_blank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

// One or more decimal digits and nothing else, as a number; nothing for an empty text, any
// other byte (signs and blanks included) or a number above 2^64 - 1.
constexpr std::optional<std::uint64_t> parse_unsigned(std::string_view digits) {
    if (digits.empty()) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (char c : digits) {
        if (!is_digit(c)) {
            return std::nullopt;
        }
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10) {
            return std::nullopt;
        }
        value = value * 10 + digit;
    }
    return value;
}

}  // namespace ascii
