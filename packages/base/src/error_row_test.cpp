#include "base/error_row.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string_view>

namespace base {
namespace {

TEST(ErrorRow, FillPutsValuesIntoHolesInOrder) {
    struct Case {
        std::string_view pattern;
        std::initializer_list<std::string_view> values;
        std::string_view text;
    };
    const Case cases[] = {
        {"Not found.", {}, "Not found."},
        {"network: {text}", {"timed out"}, "network: timed out"},
        {"{text}", {"the whole sentence"}, "the whole sentence"},
        {"server {status} {code}: {message}", {"503", "busy", "later"}, "server 503 busy: later"},
        {"http-{status}", {"404"}, "http-404"},
        // A value is copied as it is, braces included.
        {"chunk {text} is corrupt", {"{x}"}, "chunk {x} is corrupt"},
        // A hole past the last value stays empty; an extra value is dropped.
        {"a {one} b {two}", {"1"}, "a 1 b "},
        {"no holes", {"unused"}, "no holes"},
        // A brace that opens no hole is text.
        {"left { alone", {"x"}, "left { alone"},
        {"closing } only {v}", {"x"}, "closing } only x"},
        {"", {}, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fill(c.pattern, c.values), c.text) << c.pattern;
    }
}

}  // namespace
}  // namespace base
