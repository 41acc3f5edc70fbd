// The save-conflict answer is recognised only in its complete form with the exact code.
#include "wire/saves.h"

#include <gtest/gtest.h>

namespace api {
namespace {

TEST(SaveConflictAnswer, IsRecognisedOnlyInItsExactForm) {
    // One complete head with all seven keys. The bodies below embed it, and the last comparison
    // expects the same values back.
    constexpr std::string_view head =
        R"({"id":"r9","slot":"main","parentId":"r8","sha256":"ab","size":7,"deviceName":"pc","createdAt":"t"})";
    struct Case {
        std::string_view name;
        std::string body;
        bool recognised;
    };
    const std::string h(head);
    // A record may also come as an array of its values, so ["save-conflict","m"] reads as code,
    // then message, and an array holding just the head reads as the `conflict` part. The head
    // without deviceName also has no parentId, but that key is optional, so deviceName alone
    // causes the refusal. "Save-Conflict" differs from the accepted code only in letter case.
    const Case cases[] = {
        {"complete",
         R"({"error":{"code":"save-conflict","message":"m"},"conflict":{"head":)" + h + "}}", true},
        {"array forms and unknown keys",
         R"({"x":[{}],"conflict":[)" + h + R"(],"error":["save-conflict","m"]})", true},
        {"message is not looked at",
         R"({"error":{"code":"save-conflict","message":""},"conflict":{"head":)" + h + "}}", true},
        {"head null",
         R"({"error":{"code":"save-conflict","message":"m"},"conflict":{"head":null}})", false},
        {"no conflict part", R"({"error":{"code":"save-conflict","message":"m"}})", false},
        {"head lacks deviceName",
         R"({"error":{"code":"save-conflict","message":"m"},"conflict":{"head":{"id":"r","slot":"s","sha256":"h","size":1,"createdAt":"t"}}})",
         false},
        {"error lacks message",
         R"({"error":{"code":"save-conflict"},"conflict":{"head":)" + h + "}}", false},
        {"text after the body",
         R"({"error":{"code":"save-conflict","message":"m"},"conflict":{"head":)" + h + "}} x",
         false},
        {"code in other letter case",
         R"({"error":{"code":"Save-Conflict","message":"m"},"conflict":{"head":)" + h + "}}",
         false},
        {"another code",
         R"({"error":{"code":"conflict","message":"m"},"conflict":{"head":)" + h + "}}", false},
        {"not JSON", "Conflict", false},
    };
    for (const Case& c : cases) {
        // The cases share the same assertions, so the trace tells which one failed.
        SCOPED_TRACE(c.name);
        auto found = save_conflict_head(c.body);
        // A wrong verdict ends the whole test here, so later cases do not run.
        ASSERT_EQ(found.has_value(), c.recognised);
        if (found) {
            // The extra parentheses keep the macro from taking the commas of the initialiser as
            // separators of its own arguments.
            EXPECT_EQ(*found, (SaveRevision{.id = "r9",
                                            .slot = "main",
                                            .parentId = "r8",
                                            .sha256 = "ab",
                                            .size = 7,
                                            .deviceName = "pc",
                                            .createdAt = "t"}));
        }
    }
}

}  // namespace
}  // namespace api
