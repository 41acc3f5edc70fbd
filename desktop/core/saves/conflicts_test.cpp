// The player's choice for a save conflict as resolve_conflict receives it.
#include "saves/conflicts.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "json/codec.h"
#include "json/reader.h"

namespace saves::sync {
namespace {

// Parses each text as JSON, converts it to a ConflictResolution and compares one string: the
// choice's own text on success, the error message on failure. Both accepted forms and the exact
// wording of each refusal are held in place this way.
TEST(ConflictResolutionArgument, ExactTextsOrOneKeyObjects) {
    const struct {
        std::string_view input;
        std::string result;
    } cases[] = {
        {R"("keep_local")", "keep_local"},
        {R"({"keep_both":null})", "keep_both"},
        {R"("keep-local")",
         "unknown variant `keep-local`, expected one of `keep_local`, `keep_cloud`, `keep_both`"},
        {R"("KEEP_CLOUD")",
         "unknown variant `KEEP_CLOUD`, expected one of `keep_local`, `keep_cloud`, `keep_both`"},
        {R"({"keep_both":1})", "invalid type: integer `1`, expected unit"},
        {R"(3)", "invalid type: integer `3`, expected string or map"},
    };
    for (const auto& c : cases) {
        const auto value = json::parse(c.input);
        // Stops the test at text that isn't JSON, since the value is dereferenced next; even `3`
        // passes here, and only the conversion refuses it.
        ASSERT_TRUE(value.has_value());
        const auto choice = json::from_value<ConflictResolution>(*value);
        EXPECT_EQ(choice ? std::string(json::enum_text(*choice)) : choice.error().message(),
                  c.result);
    }
}

}  // namespace
}  // namespace saves::sync
