/*
 * Checks which JSON values a shape admits. Each test builds a shape and hands it, with a table of
 * JSON texts and expected answers, to one helper that parses the texts and runs the shape check.
 * The tables go from single members and plain values to nested objects, and pair admitted values
 * with close ones that must be refused.
 */
#include "contracts/shape.h"

#include <gtest/gtest.h>

#include "contracts/fixtures.h"

namespace {

using contracts::Shape;
using contracts::testing::parse_or_fail;

struct ShapeCase {
    std::string json;
    bool admitted;
};

// The JSON text is printed on a mismatch, since the bare true or false would not tell which row
// failed.
void expect_cases(const Shape& shape, const std::vector<ShapeCase>& cases) {
    for (const auto& c : cases) {
        EXPECT_EQ(contracts::check_shape(shape, parse_or_fail(c.json)), c.admitted) << c.json;
    }
}

TEST(Shape, OptionalMember) {
    // {"m": null} passes just like {}, but {"x": null} fails: null excuses only a declared
    // optional member. A null in place of the object itself is refused too.
    expect_cases(Shape::Object({}, {{"m", Shape::SafeInteger()}}), {{"{}", true},
                                                                    {R"({"m": null})", true},
                                                                    {R"({"m": 5})", true},
                                                                    {R"({"m": "5"})", false},
                                                                    {R"({"x": null})", false},
                                                                    {"null", false},
                                                                    {"[]", false}});
}

TEST(Shape, RequiredMember) {
    // The empty string is admitted because a shape looks at the type and not at the content. A
    // required member that is null fails, as does any key beyond the declared one.
    expect_cases(Shape::Object({{"r", Shape::String()}}), {{R"({"r": ""})", true},
                                                           {R"({"r": null})", false},
                                                           {"{}", false},
                                                           {R"({"r": "a", "s": "b"})", false},
                                                           {R"({"r": 1})", false}});
}

TEST(Shape, SafeIntegers) {
    // The value counts, not the spelling: 5.0, 5e0 and 1e3 are whole and pass. The upper limit is
    // 2^53 - 1, so 9007199254740991 passes and the next integer fails. -0.0 passes since it
    // compares equal to zero, and 1e16 is whole but too large.
    expect_cases(Shape::SafeInteger(), {{"0", true},
                                        {"9007199254740991", true},
                                        {"5.0", true},
                                        {"5e0", true},
                                        {"1e3", true},
                                        {"9007199254740992", false},
                                        {"-1", false},
                                        {"-0.0", true},
                                        {"0.5", false},
                                        {"5.5", false},
                                        {"1e16", false},
                                        {"\"5\"", false},
                                        {"true", false},
                                        {"null", false}});
}

TEST(Shape, EnumsBoolsAndArrays) {
    // An enum text must match exactly, so another letter case or a trailing blank is refused.
    expect_cases(Shape::Enum({"linux-x64", "windows-x64"}), {{"\"linux-x64\"", true},
                                                             {"\"windows-x64\"", true},
                                                             {"\"Linux-x64\"", false},
                                                             {"\"linux-x64 \"", false},
                                                             {"\"\"", false},
                                                             {"1", false}});
    // Nothing is converted: 0 and the text "true" are not booleans.
    expect_cases(Shape::Bool(),
                 {{"true", true}, {"false", true}, {"0", false}, {"\"true\"", false}});
    // One wrong item refuses the whole array, and null is no string even as an item.
    expect_cases(Shape::Array(Shape::String()), {{"[]", true},
                                                 {R"(["", "a"])", true},
                                                 {R"(["a", 1])", false},
                                                 {"null", false},
                                                 {"{}", false},
                                                 {R"([null])", false}});
}

TEST(Shape, NestedObjectsCheckEveryLevel) {
    // The nested object has a required n and an optional tag, so the required, optional and
    // undeclared rules can all be tried below the top level.
    const Shape shape = Shape::Object(
        {{"items",
          Shape::Array(Shape::Object({{"n", Shape::SafeInteger()}}, {{"tag", Shape::String()}}))}});
    // Each refused text starts with or holds a valid n, and fails on one detail: an undeclared key
    // in the second item, an item without n, or a tag of the wrong type.
    expect_cases(shape,
                 {{R"({"items": [{"n": 1}, {"n": 2, "tag": "x"}, {"n": 3, "tag": null}]})", true},
                  {R"({"items": [{"n": 1}, {"n": 2, "extra": 1}]})", false},
                  {R"({"items": [{"n": 1}, {}]})", false},
                  {R"({"items": [{"n": 1, "tag": 5}]})", false}});
}

}  // namespace
