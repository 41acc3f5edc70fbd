/*
 * Checks how save conflict records are read from and written to JSON, first through a table of
 * inputs with their exact output or error text, then by comparing the compact and pretty forms of
 * one parsed conflict.
 */
#include "ipc/save_conflict.h"

#include <gtest/gtest.h>

#include <vector>

#include "json/golden.h"
#include "save_conflict_fixture.h"

namespace ipc {
namespace {

using json::testing::Case;
using json::testing::check;
using json::testing::text;

// Error positions are part of the expected text: column 28 is the last digit of `-1`, and column
// 13 is the bracket closing the three-element array.
TEST(SaveConflictRecords, Golden) {
    const Case cases[] = {
        {"side without time and revision", text<SaveSide>,
         R"({"deviceName":"me","size":0,"other":[]})",
         R"({"time":null,"deviceName":"me","size":0,"revisionId":null})"},
        {"side with a negative size", text<SaveSide>, R"({"deviceName":"me","size":-1})",
         "error: invalid value: integer `-1`, expected u64 at line 1 column 28"},
        {"side as an array needs every field", text<SaveSide>, R"([null,"me",1])",
         "error: invalid length 3, expected struct SaveSide with 4 elements at line 1 column 13"},
        {"conflict as an array", text<SaveConflictInfo>,
         R"(["default",[null,"me",5,null],["2024-05-01T10:00:00.000Z","pc",10,"r2"],)"
         R"("2024-05-02T08:00:00.000Z",{"id":"r2","slot":"default","parentId":null,)"
         R"("sha256":"ab","size":10,"deviceName":"pc","createdAt":"2024-05-01T10:00:00.000Z"}])",
         ipc::testing::conflict_json},
    };
    check(cases);
}

TEST(SaveConflictRecords, PageFormOfAConflictIsTheFileFormWithoutWhitespace) {
    auto conflict = json::read<SaveConflictInfo>(ipc::testing::conflict_json);
    // Stops the test here on a failed read, since the lines below dereference the result.
    ASSERT_TRUE(conflict.has_value());
    std::string pretty = json::write(*conflict, json::Style::pretty);
    // Erases spaces inside strings too, so the comparison holds only while no value in the fixture
    // contains one.
    std::erase_if(pretty, [](char c) { return c == ' ' || c == '\n'; });
    EXPECT_EQ(json::write(*conflict), pretty);
    EXPECT_EQ(json::write(std::vector{SyncPhase::before_launch, SyncPhase::after_exit,
                                      SyncPhase::resolve, SyncPhase::queue}),
              R"(["before-launch","after-exit","resolve","queue"])");
}

}  // namespace
}  // namespace ipc
