/*
 * Pins the JSON form of the installed state, the swap operation and the journal, since files
 * already written to disk must stay readable. Each case reads a text into a record and compares
 * what is written back, or the exact error, with the expected text. The compact form is tested for
 * what it accepts and refuses, the indented one for its layout.
 */
#include "install/records.h"

#include <gtest/gtest.h>

#include "json/golden.h"

namespace install {
namespace {

using json::testing::Case;
using json::testing::check;
using json::testing::pretty;
using json::testing::text;

// Kept as a string literal so that it can be joined to the raw strings around it; its fields are
// not decoded by these tests.
#define ENVELOPE R"({"v":1,"kid":"k1","purpose":"build-manifest","payload":"e30","sig":"c2ln"})"
// Has no outer braces, so that a case can add a key after it or nest it in a journal.
#define STATE_FIELDS                                                                          \
    R"("schema":1,"gameSlug":"star-miner","gameId":"g-1","buildId":"b-7","version":"1.0.2",)" \
    R"("channel":"stable","platform":"linux-x64","envelope":)" ENVELOPE                       \
    R"(,"installedAt":1700000000,"swapId":"1-2-3")"

// Unknown keys are dropped from the state but refused inside the envelope. A record may also come
// as an array in field order, which needs all ten elements, and is written back as an object.
// Schema 2 passes unchanged, so the codec itself does not limit the number.
TEST(InstallRecords, Golden) {
    // The columns show where reading stops: 40 is the last letter of the null, before the missing
    // fields matter; 67 is the brace closing the operation without hadOld, before the journal's
    // own missing fields are noticed; 134 is the bracket ending the array of nine.
    const Case cases[] = {
        {"installed state", text<InstalledState>, "{" STATE_FIELDS ",\"later\":[true]}",
         "{" STATE_FIELDS "}"},
        {"array form", text<InstalledState>,
         R"([1,"star-miner","g-1","b-7","1.0.2","stable","linux-x64",)" ENVELOPE
         R"(,1700000000,"1-2-3"])",
         "{" STATE_FIELDS "}"},
        {"array form with nine", text<InstalledState>,
         R"([1,"star-miner","g-1","b-7","1.0.2","stable","linux-x64",)" ENVELOPE R"(,1])",
         "error: invalid length 9, expected struct InstalledState with 10 elements at line 1 "
         "column 134"},
        {"schema 2 still reads", text<InstalledState>,
         R"({"schema":2,"gameSlug":"s","gameId":"g","buildId":"b","version":"v","channel":"beta",)"
         R"("platform":"macos-arm64","envelope":)" ENVELOPE R"(,"installedAt":0,"swapId":""})",
         R"({"schema":2,"gameSlug":"s","gameId":"g","buildId":"b","version":"v","channel":"beta",)"
         R"("platform":"macos-arm64","envelope":)" ENVELOPE R"(,"installedAt":0,"swapId":""})"},
        {"installedAt missing", text<InstalledState>,
         R"({"schema":1,"gameSlug":"s","gameId":"g","buildId":"b","version":"v","channel":"beta",)"
         R"("platform":"macos-arm64","envelope":)" ENVELOPE R"(,"swapId":""})",
         "error: missing field `installedAt` at line 1 column 208"},
        {"gameId null", text<InstalledState>, R"({"schema":1,"gameSlug":"s","gameId":null})",
         "error: invalid type: null, expected a string at line 1 column 40"},
        {"envelope with an unknown key", text<InstalledState>,
         R"({"envelope":{"v":1,"kid":"k","purpose":"p","payload":"e30","sig":"s","x":1}})",
         "error: unknown field `x`, expected one of `v`, `kid`, `purpose`, `payload`, `sig` at "
         "line 1 column 72"},
        {"journal with nothing to move", text<Journal>,
         R"({"swapId":"1-2-3","ops":[],"removes":[],"newState":{)" STATE_FIELDS "}}",
         R"({"swapId":"1-2-3","ops":[],"removes":[],"newState":{)" STATE_FIELDS "}}"},
        {"op without hadOld", text<Journal>,
         R"({"swapId":"1","ops":[{"path":"bin/game","staged":"staging/files/0"}]})",
         "error: missing field `hadOld` at line 1 column 67"},
        {"op as an array", text<SwapOp>, R"(["a/b","staging/files/1",true])",
         R"({"path":"a/b","staged":"staging/files/1","hadOld":true})"},
    };
    check(cases);
}

// Any change of indent, key order or line breaks fails here: two spaces a level, and one array
// element after another on its own lines.
TEST(InstallRecords, FileLayout) {
    // The journal and the state inside it have different swap ids here, and both come back as they
    // were: the codec does not compare them.
    const Case cases[] = {
        {"journal", pretty<Journal>,
         R"({"swapId":"9-8-7","ops":[{"path":"a","staged":"staging/files/a","hadOld":false}],)"
         R"("removes":["old.txt"],"newState":{)" STATE_FIELDS "}}",
         R"({
  "swapId": "9-8-7",
  "ops": [
    {
      "path": "a",
      "staged": "staging/files/a",
      "hadOld": false
    }
  ],
  "removes": [
    "old.txt"
  ],
  "newState": {
    "schema": 1,
    "gameSlug": "star-miner",
    "gameId": "g-1",
    "buildId": "b-7",
    "version": "1.0.2",
    "channel": "stable",
    "platform": "linux-x64",
    "envelope": {
      "v": 1,
      "kid": "k1",
      "purpose": "build-manifest",
      "payload": "e30",
      "sig": "c2ln"
    },
    "installedAt": 1700000000,
    "swapId": "1-2-3"
  }
})"},
    };
    check(cases);
}

}  // namespace
}  // namespace install
