/*
 * Pins how the play records are read from JSON and written back, including the exact error texts.
 * Each row of the table gives a name, the function for one record type, an input and the expected
 * text, which is either the record written out again or a message starting with "error: ". Stored
 * files depend on these forms, so a changed default, field order or number range shows up here as
 * a differing row.
 */
#include "play/session_records.h"

#include <gtest/gtest.h>

#include "json/golden.h"

namespace play {
namespace {

using json::testing::Case;
using json::testing::check;
using json::testing::pretty;
using json::testing::text;

// Expected by two rows, one reading an object and one an array. Neither input holds
// `skipCloudSaves`, so it must come out as false, and the unknown `extra` of the object must be
// dropped.
constexpr std::string_view running_out =
    R"({"id":"s1","gameSlug":"g","gameId":"i","deviceId":"d","pid":4242,"processStart":99,)"
    R"("startedMs":-5,"lastSeenMs":10,"skipCloudSaves":false})";

// Absent optionals are not all written alike: `syncedMs` and `lastPlayedAt` appear as null, while
// an absent `accountId` is left out. Arrays fill fields by position: a running session may stop
// after its eight leading values, but a local session needs all 8 elements, so six are refused
// although the same fields pass as an object. A repeated field of a record is an error, whereas a
// repeated slug under `server` keeps the later entry: "zeta" ends with 3 seconds, not 1, and is
// written after "alpha".
TEST(PlayRecords, Golden) {
    // Columns in the errors count from 1 and point at the last character read. In
    // `{"pid":4294967296}` the key and colon end at column 7 and the ten digits at 17; the value
    // is one more than a u32 holds.
    const Case cases[] = {
        {"empty store", pretty<StoreFile>, "{}",
         "{\n  \"running\": [],\n  \"sessions\": [],\n  \"server\": {}\n}"},
        {"empty array", text<StoreFile>, "[]", R"({"running":[],"sessions":[],"server":{}})"},
        {"running without skipCloudSaves", text<RunningSession>,
         R"({"id":"s1","gameSlug":"g","gameId":"i","deviceId":"d","pid":4242,"processStart":99,
             "startedMs":-5,"lastSeenMs":10,"extra":{"list":[1,{"a":null}]}})",
         running_out},
        {"running as an array", text<RunningSession>, R"(["s1","g","i","d",4242,99,-5,10])",
         running_out},
        {"pid above 32 bits", text<RunningSession>, R"({"pid":4294967296})",
         "error: invalid value: integer `4294967296`, expected u32 at line 1 column 17"},
        {"negative pid", text<RunningSession>, R"({"pid":-1})",
         "error: invalid value: integer `-1`, expected u32 at line 1 column 9"},
        {"negative process start", text<RunningSession>, R"({"processStart":-1})",
         "error: invalid value: integer `-1`, expected u64 at line 1 column 18"},
        {"fractional start", text<RunningSession>, R"({"startedMs":1.5})",
         "error: invalid type: floating point `1.5`, expected i64 at line 1 column 16"},
        {"session not yet reported", text<LocalSession>,
         R"({"id":"a","gameSlug":"g","gameId":"i","deviceId":"d","startedMs":1,"endedMs":2})",
         R"({"id":"a","gameSlug":"g","gameId":"i","deviceId":"d","startedMs":1,"endedMs":2,)"
         R"("syncedMs":null})"},
        {"session played for an account", text<LocalSession>,
         R"({"id":"a","gameSlug":"g","gameId":"i","deviceId":"d","startedMs":1,"endedMs":2,)"
         R"("accountId":"alice"})",
         R"({"id":"a","gameSlug":"g","gameId":"i","deviceId":"d","startedMs":1,"endedMs":2,)"
         R"("syncedMs":null,"accountId":"alice"})"},
        {"session array needs the optional", text<LocalSession>, R"(["a","g","i","d",1,2])",
         "error: invalid length 6, expected struct LocalSession with 8 elements at line 1 column "
         "21"},
        {"total without lastPlayedAt", text<ServerTotal>, R"({"totalSeconds":60,"fetchedMs":7})",
         R"({"totalSeconds":60,"lastPlayedAt":null,"fetchedMs":7})"},
        {"total without fetchedMs", text<ServerTotal>, R"({"totalSeconds":60})",
         "error: missing field `fetchedMs` at line 1 column 19"},
        {"running given as null", text<StoreFile>, R"({"running":null})",
         "error: invalid type: null, expected a sequence at line 1 column 15"},
        {"repeated field", text<StoreFile>, R"({"sessions":[],"sessions":[]})",
         "error: duplicate field `sessions` at line 1 column 25"},
        {"server totals by slug, later entry wins", text<StoreFile>,
         R"({"server":{"zeta":{"totalSeconds":1,"fetchedMs":1},)"
         R"("alpha":{"totalSeconds":2,"fetchedMs":2,"lastPlayedAt":"2024-01-01T00:00:00.000Z"},)"
         R"("zeta":{"totalSeconds":3,"fetchedMs":3}}})",
         R"({"running":[],"sessions":[],"server":{)"
         R"("alpha":{"totalSeconds":2,"lastPlayedAt":"2024-01-01T00:00:00.000Z","fetchedMs":2},)"
         R"("zeta":{"totalSeconds":3,"lastPlayedAt":null,"fetchedMs":3}}})"},
    };
    // The array takes its length from its rows, so adding a case above needs no count changed.
    check(cases);
}

}  // namespace
}  // namespace play
