/*
 * Pins down what happens to bytes that are not UTF-8: text for showing gets replacements, while a
 * path is refused with an error. Each row of the table goes through both the lossy conversion and
 * the validity check, which holds the two to one notion of ill-formed.
 */
#include "files/utf8.h"
#include "files/path_text.h"
#include "json/utf8.h"

#include <gtest/gtest.h>

namespace core {
namespace {

// Some literals are split because a hex escape takes every hex digit after it: `\xFFb` would be
// one escape.
TEST(Utf8Lossy, ReplacesEachMaximalInvalidSequence) {
    const std::string r = "\xEF\xBF\xBD";
    const struct {
        std::string bytes;
        std::string text;
        bool valid;
    } cases[] = {
        {"plain", "plain", true},
        {"caf\xC3\xA9 \xF0\x9F\x8E\xAE", "caf\xC3\xA9 \xF0\x9F\x8E\xAE", true},
        {"a\xFF"
         "b",
         "a" + r + "b", false},
        {"\xC3", r, false},      // cut short at the end
        {"\xE2\x82", r, false},  // a truncated sequence is one replacement
        {"\xE2\x82"
         "x",
         r + "x", false},
        {"\xED\xA0\x80", r + r + r, false},          // a surrogate is three invalid bytes
        {"\xC0\xAF", r + r, false},                  // over-long form
        {"\xF4\x90\x80\x80", r + r + r + r, false},  // above U+10FFFF
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8_lossy(c.bytes), c.text) << c.bytes;
        EXPECT_EQ(json::is_valid_utf8(c.bytes), c.valid) << c.bytes;
    }
}

TEST(PathText, RefusesAPathWhoseBytesAreNotUtf8) {
    EXPECT_EQ(fsutil::path_text("/games/caf\xC3\xA9").value(), "/games/caf\xC3\xA9");
    const auto bad = fsutil::path_text("/games/a\xFF");
    // Stops the test here on a value, since `error()` may only be read when there is none.
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().is<fsutil::PathTextError::NotUtf8>());
    EXPECT_EQ(bad.error().code(), "path-not-utf8");
    EXPECT_EQ(bad.error().message(), "path contains invalid UTF-8 characters");
    EXPECT_FALSE(fsutil::check_path_text("a\xC0\xAF"));
}

}  // namespace
}  // namespace core
