/*
 * Checks the ASCII helpers at their edges: bytes above 0x7F, the neighbours of the digit and
 * letter ranges, blanks at either end, and the 64-bit limit.
 */
#include "base/ascii.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace ascii {
namespace {

TEST(Ascii, ClassesLeaveOutEveryByteAboveAscii) {
    // Where char is signed these bytes arrive as -128 to -1, so the helpers must hold for negative
    // arguments too.
    for (int c = 0x80; c <= 0xFF; ++c) {
        const char byte = static_cast<char>(c);  // negative where char is signed
        EXPECT_FALSE(is_alnum(byte) || is_hex_digit(byte) || is_blank(byte) || is_control(byte))
            << c;
        EXPECT_EQ(hex_value(byte), -1) << c;
        EXPECT_EQ(to_lower(byte), byte) << c;
        EXPECT_EQ(to_upper(byte), byte) << c;
    }
    EXPECT_FALSE(is_digit(-1));
    EXPECT_TRUE(is_control(0x7F));
    EXPECT_FALSE(is_control(' '));
}

TEST(Ascii, HexDigitsOfBothCases) {
    const std::string digits = "0123456789abcdefABCDEF";
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // Indexes 0 to 15 equal their digit's value; the capitals start at 16, so 'A' gives 16 - 6
        // = 10.
        EXPECT_EQ(hex_value(digits[i]), static_cast<int>(i < 16 ? i : i - 6)) << digits[i];
        EXPECT_EQ(is_lower_hex_digit(digits[i]), i < 16) << digits[i];
    }
    for (char c : std::string("gG/:@`")) {
        EXPECT_FALSE(is_hex_digit(c)) << c;
    }
}

TEST(Ascii, CaseFoldingAndTrimming) {
    EXPECT_TRUE(equals_ignore_case("Content-Type", "content-TYPE"));
    EXPECT_FALSE(equals_ignore_case("content-type", "content-typ"));
    EXPECT_FALSE(equals_ignore_case("[", "{"));  // differ by the case bit, but are not letters
    EXPECT_EQ(trim(" \t a b \r\n"), "a b");
    EXPECT_EQ(trim(" \t\r\n"), "");
    // Form feed and vertical tab are not blanks here, unlike in the C library's isspace.
    EXPECT_EQ(trim("\fa\v"), "\fa\v");
}

// The two values around 2^64 test the overflow guard. Before the last digit the value is
// 1844674407370955161; a 5 allows up to exactly that, while a 6 allows only 1844674407370955160
// and is refused.
TEST(Ascii, ParseUnsigned) {
    const struct {
        std::string_view text;
        std::optional<std::uint64_t> value;
    } cases[] = {
        {"0", 0},
        {"007", 7},
        {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", std::nullopt},
        {"99999999999999999999999", std::nullopt},
        {"", std::nullopt},
        {"+1", std::nullopt},
        {"-1", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"1e3", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_unsigned(c.text), c.value) << c.text;
    }
}

}  // namespace
}  // namespace ascii
