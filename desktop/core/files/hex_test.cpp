/*
 * Checks the text overload, and through it the byte one, against literal digits.
 */
#include "files/hex.h"

#include <gtest/gtest.h>

namespace core {
namespace {

TEST(HexLower, TwoLowerCaseDigitsPerByte) {
    // The case starting with a zero byte passes its length, 3, since a plain literal would end
    // there.
    const struct {
        std::string_view bytes;
        std::string text;
    } cases[] = {
        {{}, ""},
        {std::string_view("\x00\x0f\xa0", 3), "000fa0"},
        {"\xff\x10\x09", "ff1009"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hex_lower(c.bytes), c.text);
    }
}

}  // namespace
}  // namespace core
