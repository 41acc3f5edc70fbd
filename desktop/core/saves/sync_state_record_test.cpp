/*
 * Pins the JSON form of the sync state as exact text: each row gives an input and either the text
 * expected after it is read and written again, or the expected error with its position. Comparing
 * whole strings fixes key order, explicit nulls and omitted keys as well as values, so a reordered
 * or renamed field shows up here. The rows share a default text and two literal macros, and one
 * call at the end checks the whole table.
 */
#include "saves/sync_state_record.h"

#include <gtest/gtest.h>

#include "json/golden.h"

namespace saves {
namespace {

using json::testing::Case;
using json::testing::check;
using json::testing::text;

// Expected wherever the input sets nothing. These nine keys are written even when null, while the
// keys recorded later, such as `syncedRoot` and `account`, must be absent here rather than null.
constexpr std::string_view default_state =
    R"({"slot":"default","baseRevisionId":null,"syncedFingerprint":null,"syncedAt":null,)"
    R"("rules":null,"platform":null,"queuedAt":null,"conflict":null,"lastError":null})";

// A macro rather than a constant, because only literals join with the raw strings around them at
// compile time.
#define HEAD                                                                                    \
    R"({"id":"r2","slot":"default","parentId":null,"sha256":"ab","size":10,"deviceName":"pc",)" \
    R"("createdAt":"2024-05-01T10:00:00.000Z"})"
// Serves as both input and expected output, so its keys must stay in written order with their
// nulls spelled out. The last `"}"` closes the conflict object after the nested head.
#define CONFLICT                                                                                    \
    R"({"slot":"default","local":{"time":null,"deviceName":"me","size":5,"revisionId":null},)"      \
    R"("cloud":{"time":"2024-05-01T10:00:00.000Z","deviceName":"pc","size":10,"revisionId":"r2"},)" \
    R"("detectedAt":"2024-05-02T08:00:00.000Z","cloudHead":)" HEAD "}"

// Reading is lenient about what is absent and strict about what is present: a missing `slot`
// becomes "default", but a null one is an error, and an unknown key is dropped on writing.
TEST(SyncStateRecord, Golden) {
    // Error columns count from 1 and depend on the exact input. In `{"slot":null}` the null fills
    // columns 9 to 12, so the error is at 12. A missing field is noticed only at the closing brace
    // of its object: column 25 for `{"rules":{"enabled":true}}`, the inner brace. A wrong type is
    // reported before the value is consumed: `lastError` gives 13, the colon, with the brace at
    // 14.
    const Case cases[] = {
        {"empty object", text<SyncState>, "{}", default_state},
        {"empty array", text<SyncState>, "[]", default_state},
        {"slot null", text<SyncState>, R"({"slot":null})",
         "error: invalid type: null, expected a string at line 1 column 12"},
        {"rules and conflict null", text<SyncState>,
         R"({"rules":null,"conflict":null,"slot":"s2"})",
         R"({"slot":"s2","baseRevisionId":null,"syncedFingerprint":null,"syncedAt":null,)"
         R"("rules":null,"platform":null,"queuedAt":null,"conflict":null,"lastError":null})"},
        {"full state", text<SyncState>,
         R"({"slot":"default","baseRevisionId":"r1","syncedFingerprint":"f","syncedAt":"t",)"
         R"("rules":{"enabled":true,"platforms":{"linux-x64":{"root":"{home}/s","include":["*"],)"
         R"("exclude":[]}}},"platform":"linux-x64","queuedAt":null,"conflict":)" CONFLICT
         R"(,"lastError":"x","unknown":{"a":1}})",
         R"({"slot":"default","baseRevisionId":"r1","syncedFingerprint":"f","syncedAt":"t",)"
         R"("rules":{"enabled":true,"unity":null,"platforms":{"linux-x64":{"root":"{home}/s",)"
         R"("include":["*"],"exclude":[]}}},"platform":"linux-x64","queuedAt":null,"conflict":)" CONFLICT
         R"(,"lastError":"x"})"},
        // Recorded later: written only when known, so older files keep their form.
        {"file system recorded", text<SyncState>, R"({"syncedFileSystem":"9295d58f","slot":"s"})",
         R"({"slot":"s","baseRevisionId":null,"syncedFingerprint":null,"syncedAt":null,)"
         R"("rules":null,"platform":null,"queuedAt":null,"conflict":null,"lastError":null,)"
         R"("syncedFileSystem":"9295d58f"})"},
        {"file system null", text<SyncState>, R"({"syncedFileSystem":null})", default_state},
        {"root recorded", text<SyncState>,
         R"({"syncedRoot":"/home/me/.game","syncedFileSystem":"9295d58f"})",
         R"({"slot":"default","baseRevisionId":null,"syncedFingerprint":null,"syncedAt":null,)"
         R"("rules":null,"platform":null,"queuedAt":null,"conflict":null,"lastError":null,)"
         R"("syncedFileSystem":"9295d58f","syncedRoot":"/home/me/.game"})"},
        {"root null", text<SyncState>, R"({"syncedRoot":null})", default_state},
        {"what a conflict was found on", text<SyncState>,
         R"({"conflictFileSystem":"9295d58f","conflict":)" CONFLICT
         R"(,"conflictFingerprint":"f"})",
         R"({"slot":"default","baseRevisionId":null,"syncedFingerprint":null,"syncedAt":null,)"
         R"("rules":null,"platform":null,"queuedAt":null,"conflict":)" CONFLICT
         R"(,"lastError":null,"conflictFingerprint":"f","conflictFileSystem":"9295d58f"})"},
        {"what a conflict was found on null", text<SyncState>,
         R"({"conflictFingerprint":null,"conflictFileSystem":null})", default_state},
        {"account recorded", text<SyncState>,
         R"({"account":"a11ce000-0000-4000-8000-000000000001","conflictFingerprint":"f"})",
         R"({"slot":"default","baseRevisionId":null,"syncedFingerprint":null,"syncedAt":null,)"
         R"("rules":null,"platform":null,"queuedAt":null,"conflict":null,"lastError":null,)"
         R"("conflictFingerprint":"f","account":"a11ce000-0000-4000-8000-000000000001"})"},
        {"account null", text<SyncState>, R"({"account":null})", default_state},
        {"rules that do not read", text<SyncState>, R"({"rules":{"enabled":true}})",
         "error: missing field `platforms` at line 1 column 25"},
        {"conflict without cloudHead", text<SyncState>,
         R"({"conflict":{"slot":"s","local":{"deviceName":"a","size":1},)"
         R"("cloud":{"deviceName":"b","size":2},"detectedAt":"t"}})",
         "error: missing field `cloudHead` at line 1 column 113"},
        {"lastError as an object", text<SyncState>, R"({"lastError":{"code":"x","message":"y"}})",
         "error: invalid type: map, expected a string at line 1 column 13"},
    };
    check(cases);
}

}  // namespace
}  // namespace saves
