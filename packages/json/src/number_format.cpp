// Shortest round-trip formatting of doubles, from the digits std::to_chars gives.
#include "json/number_format.h"

#include <charconv>
#include <cstdlib>
#include <string_view>

namespace json {

namespace {

// The shortest digits d1 d2 ... dn and the exponent k such that |d| = 0.d1...dn * 10^k.
struct Decimal {
    bool negative = false;
    std::string digits;
    int point = 0;  // position of the decimal point relative to the first digit
};

// Works from the scientific form of std::to_chars, which has one digit before the point. For
// 1234.5 the text is 1.2345e+03, so the digits are 12345 and the point is 4, since 0.12345 * 10^4
// = 1234.5.
Decimal decompose(double d) {
    char buffer[64];
    auto [end, ec] =
        std::to_chars(buffer, buffer + sizeof buffer, d, std::chars_format::scientific);
    std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
    Decimal out;
    if (!text.empty() && text.front() == '-') {
        out.negative = true;
        text.remove_prefix(1);
    }
    auto e = text.find('e');
    std::string_view mantissa = text.substr(0, e);
    // std::atoi accepts the plus sign and leading zeros that to_chars writes, as in +03.
    int exponent = std::atoi(std::string(text.substr(e + 1)).c_str());
    for (char c : mantissa) {
        if (c != '.') {
            out.digits += c;
        }
    }
    // One digit is kept even when it is zero, so zero stays "0" and digits[0] can be read.
    while (out.digits.size() > 1 && out.digits.back() == '0') {
        out.digits.pop_back();
    }
    out.point = exponent + 1;
    if (out.digits == "0") {
        out.point = 1;
    }
    return out;
}

// Point -1 with digits 15 gives 0.015, point 1 gives 1.5, and point 4 gives 1500, without a
// decimal point.
std::string positional(const Decimal& dec) {
    std::string out = dec.negative ? "-" : "";
    int n = static_cast<int>(dec.digits.size());
    if (dec.point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-dec.point), '0');
        out += dec.digits;
    } else if (dec.point >= n) {
        out += dec.digits;
        out.append(static_cast<std::size_t>(dec.point - n), '0');
    } else {
        out += dec.digits.substr(0, static_cast<std::size_t>(dec.point));
        out += '.';
        out += dec.digits.substr(static_cast<std::size_t>(dec.point));
    }
    return out;
}

}  // namespace

std::string format_positional(double d) {
    return positional(decompose(d));
}

std::string format_json_double(double d) {
    Decimal dec = decompose(d);
    // 1e-5 (point -4) and 1e15 (point 16) are still written out in full; 1e16 (point 17) and
    // 1.5e-7 (point -6) take an exponent.
    if (dec.point > -5 && dec.point <= 16) {
        std::string out = positional(dec);
        // A whole number gets ".0", so that it reads back as a double and not as an integer.
        if (out.find('.') == std::string::npos) {
            out += ".0";
        }
        return out;
    }
    std::string out = dec.negative ? "-" : "";
    out += dec.digits[0];
    if (dec.digits.size() > 1) {
        out += '.';
        out += dec.digits.substr(1);
    }
    out += 'e';
    // Undoes the shift made in decompose, because here one digit stands before the point again.
    out += std::to_string(dec.point - 1);
    return out;
}

}  // namespace json
