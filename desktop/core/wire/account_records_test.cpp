// Golden cases of the account-side records: user, library, ownership, builds, play time, errors
// and cloud saves, read on both paths and written both ways.
#include <gtest/gtest.h>

#include "json/golden.h"
#include "wire/build.h"
#include "wire/library.h"
#include "wire/saves.h"
#include "wire/user.h"

namespace api {
namespace {

using json::testing::Case;
using json::testing::expect_round_trips;
using json::testing::from_value;
using json::testing::pretty;
using json::testing::text;
using json::testing::to_value;

// Pins how the account-side records are read and written, as tables of input and exact output or
// error text. Each table entry picks a path through its function: text reads JSON text, from_value
// reads an already parsed value, to_value writes a value, and pretty writes indented text. The
// tables go to the shared check, so a change in field order, null handling or error wording shows
// up as a differing string. Two further tests cover the nesting limit and reading back what was
// written.
TEST(AccountRecords, UserGoldenCases) {
    // Errors from text end in a position, errors from a value don't. The column is that of the
    // last character read: the missing-organisations input is 39 characters long and its closing
    // brace is column 39, while the null email ends at column 37. The two paths also differ on a
    // repeated key: text fails at column 16, the closing quote of the second "sub", but a value
    // keeps "b". A fourth array element is "trailing characters" in text and "invalid length 4" in
    // a value.
    static constexpr Case cases[] = {
        {"me: unknown keys skipped, declaration order", text<Me>,
         R"({"sub":"u1","name":"Ann","email":"a@x","publisherOrgs":[{"id":"o1","name":"Org","role":"owner","slug":"x"}],"extra":{"a":[1,{}]}})",
         R"({"sub":"u1","name":"Ann","email":"a@x","publisherOrgs":[{"id":"o1","name":"Org","role":"owner"}]})"},
        {"me: value keys sorted", to_value<Me>,
         R"({"sub":"u1","name":"Ann","email":"a@x","publisherOrgs":[{"role":"owner","name":"Org","id":"o1"}]})",
         R"({"email":"a@x","name":"Ann","publisherOrgs":[{"id":"o1","name":"Org","role":"owner"}],"sub":"u1"})"},
        {"me: empty organisations", text<Me>, R"(["u1","Ann","a@x",[]])",
         R"({"sub":"u1","name":"Ann","email":"a@x","publisherOrgs":[]})"},
        {"me: missing organisations", text<Me>, R"({"sub":"u1","name":"Ann","email":"a@x"})",
         "error: missing field `publisherOrgs` at line 1 column 39"},
        {"me: first missing in declaration order", from_value<Me>, R"({"email":"a@x"})",
         "error: missing field `sub`"},
        {"me: null email is no value", text<Me>,
         R"({"sub":"u1","name":"Ann","email":null,"publisherOrgs":[]})",
         "error: invalid type: null, expected a string at line 1 column 37"},
        {"me: short array", from_value<Me>, R"(["u1","Ann","a@x"])",
         "error: invalid length 3, expected struct Me with 4 elements"},
        {"me: organisations not a list", from_value<Me>,
         R"({"sub":"u1","name":"Ann","email":"a@x","publisherOrgs":{}})",
         "error: invalid type: map, expected a sequence"},
        {"me: failing organisation fails the profile", from_value<Me>,
         R"({"sub":"u1","name":"Ann","email":"a@x","publisherOrgs":[{"id":"o1","name":"Org"}]})",
         "error: missing field `role`"},
        {"organisation: two elements", text<PublisherOrg>, R"(["o","n"])",
         "error: invalid length 2, expected struct PublisherOrg with 3 elements at line 1 column "
         "9"},
        {"organisation: four elements from text", text<PublisherOrg>, R"(["a","b","c","d"])",
         "error: trailing characters at line 1 column 14"},
        {"organisation: four elements from a value", from_value<PublisherOrg>,
         R"(["a","b","c","d"])", "error: invalid length 4, expected fewer elements in array"},
        {"organisation: wrong kind", text<PublisherOrg>, "true",
         "error: invalid type: boolean `true`, expected struct PublisherOrg at line 1 column 4"},
        {"person: only sub, absent written as null", text<Person>, R"({"sub":"s"})",
         R"({"sub":"s","name":null,"email":null})"},
        {"person: pretty", pretty<Person>, R"({"email":null,"sub":"s","name":"N"})",
         "{\n  \"sub\": \"s\",\n  \"name\": \"N\",\n  \"email\": null\n}"},
        {"person: missing sub", text<Person>, R"({"name":"N"})",
         "error: missing field `sub` at line 1 column 12"},
        {"person: duplicate key from text", text<Person>, R"({"sub":"a","sub":"b"})",
         "error: duplicate field `sub` at line 1 column 16"},
        {"person: duplicate key from a value keeps the later", from_value<Person>,
         R"({"sub":"a","sub":"b"})", R"({"sub":"b","name":null,"email":null})"},
        {"person: array needs every position", from_value<Person>, R"(["s",null])",
         "error: invalid length 2, expected struct Person with 3 elements"},
        {"person: array with nulls", from_value<Person>, R"(["s",null,null])",
         R"({"sub":"s","name":null,"email":null})"},
        {"person: trailing comma in array", text<Person>, R"(["s",null,null,])",
         "error: trailing comma at line 1 column 16"},
        {"person: text after the record", text<Person>, R"({"sub":"s"} x)",
         "error: trailing characters at line 1 column 13"},
    };
    // The columns in the table count from 1 over the exact input, so adding a space or renaming a
    // key in an input also moves the expected column. In the case with text after the record, the
    // brace closes at 11, the space is 12 and the refused "x" is 13.
    json::testing::check(cases);
}

// One answer that holds several oddities at once: a channel list given twice, an empty platform
// key, a build and a play time in array form, and a nextCursor at both levels that the record
// doesn't keep. It is shared by two golden cases here and by the round-trip test, so a change to
// it must be carried into both expected outputs.
constexpr std::string_view library_answer =
    R"({"items":[{"game":{"id":"g","slug":"s","title":"T"},"channels":{"windows-x64":[],)"
    R"("linux-x64":[{"channel":"stable","buildId":"b0","version":"0"}],)"
    R"("linux-x64":[["beta","b1","1.0"]],"":[]},"playtime":[3600,null],"cloudSaves":true,)"
    R"("nextCursor":"x"}],"nextCursor":"c"})";

// Covers the library answer from the outside in: the whole response, then a single entry, then the
// play time. Testing the entry and the play time on their own keeps the inputs short and the
// expected errors tied to one level.
TEST(AccountRecords, LibraryGoldenCases) {
    // "linux-x64" comes twice in the shared answer, first with build b0 and then with b1; the
    // expected output has b1 alone, so the later list replaces the earlier one and they aren't
    // merged. That leniency belongs to map keys: a repeated record field, such as "playtime" in
    // text, is an error at column 31. Platform keys come out sorted even where fields keep
    // declaration order, which puts the empty key first. An absent ownership or image address is
    // written as null.
    static constexpr Case cases[] = {
        {"library: later channel list wins, keys sorted, absent written as null",
         text<LibraryResponse>, library_answer,
         R"({"items":[{"game":{"id":"g","slug":"s","title":"T","iconUrl":null,"capsuleUrl":null},)"
         R"("ownership":null,"channels":{"":[],"linux-x64":[{"channel":"beta","buildId":"b1",)"
         R"("version":"1.0"}],"windows-x64":[]},"playtime":{"totalSeconds":3600,)"
         R"("lastPlayedAt":null},"cloudSaves":true}]})"},
        {"library: value keys sorted", to_value<LibraryResponse>, library_answer,
         R"({"items":[{"channels":{"":[],"linux-x64":[{"buildId":"b1","channel":"beta",)"
         R"("version":"1.0"}],"windows-x64":[]},"cloudSaves":true,"game":{"capsuleUrl":null,)"
         R"("iconUrl":null,"id":"g","slug":"s","title":"T"},"ownership":null,)"
         R"("playtime":{"lastPlayedAt":null,"totalSeconds":3600}}]})"},
        {"library: empty", text<LibraryResponse>, R"({"items":[]})", R"({"items":[]})"},
        {"library: missing items", text<LibraryResponse>, R"({"nextCursor":null})",
         "error: missing field `items` at line 1 column 19"},
        {"library: null items", from_value<LibraryResponse>, R"({"items":null})",
         "error: invalid type: null, expected a sequence"},
        {"library: one-field array form", text<LibraryResponse>, "[]",
         "error: invalid length 0, expected struct LibraryResponse with 1 element at line 1 column "
         "2"},
        {"entry: missing cloud-save flag", from_value<LibraryEntry>,
         R"({"game":["g","s","T",null,null],"channels":{},"playtime":[0,null]})",
         "error: missing field `cloudSaves`"},
        {"entry: cloud-save flag is no number", from_value<LibraryEntry>,
         R"({"game":["g","s","T",null,null],"channels":{},"playtime":[0,null],"cloudSaves":0})",
         "error: invalid type: integer `0`, expected a boolean"},
        {"entry: both missing names game", from_value<LibraryEntry>,
         R"({"channels":{},"playtime":[0,null]})", "error: missing field `game`"},
        {"entry: present field faults first", from_value<LibraryEntry>,
         R"({"channels":null,"playtime":[0,null]})", "error: invalid type: null, expected a map"},
        {"entry: channel list null", from_value<LibraryEntry>,
         R"({"game":["g","s","T",null,null],"channels":{"linux-x64":null},"playtime":[0,null],"cloudSaves":true})",
         "error: invalid type: null, expected a sequence"},
        {"entry: repeated field from text", text<LibraryEntry>,
         R"({"playtime":[1,null],"playtime":[2,null]})",
         "error: duplicate field `playtime` at line 1 column 31"},
        {"entry: array of four", from_value<LibraryEntry>,
         R"([["g","s","T",null,null],null,{},[0,null]])",
         "error: invalid length 4, expected struct LibraryEntry with 5 elements"},
        {"entry: array of five with no ownership", text<LibraryEntry>,
         R"([["g","s","T",null,null],null,{},[0,null],false])",
         R"({"game":{"id":"g","slug":"s","title":"T","iconUrl":null,"capsuleUrl":null},"ownership":null,"channels":{},"playtime":{"totalSeconds":0,"lastPlayedAt":null},"cloudSaves":false})"},
        {"entry: unknown channel fails the entry", from_value<LibraryEntry>,
         R"({"game":["g","s","T",null,null],"channels":{"linux-x64":[["nightly","b","v"]]},"playtime":[0,null],"cloudSaves":true})",
         "error: unknown variant `nightly`, expected one of `stable`, `beta`, `internal`"},
        {"playtime: largest u64", text<Playtime>, R"({"totalSeconds":18446744073709551615})",
         R"({"totalSeconds":18446744073709551615,"lastPlayedAt":null})"},
        {"playtime: negative", text<Playtime>, R"({"totalSeconds":-1})",
         "error: invalid value: integer `-1`, expected u64 at line 1 column 18"},
        {"playtime: fraction", from_value<Playtime>, R"({"totalSeconds":1.5})",
         "error: invalid type: floating point `1.5`, expected u64"},
        {"playtime: beyond u64", from_value<Playtime>, R"({"totalSeconds":18446744073709551616})",
         "error: invalid type: floating point `18446744073709552000.0`, expected u64"},
        {"playtime: digits in a string", from_value<Playtime>, R"({"totalSeconds":"12"})",
         "error: invalid type: string \"12\", expected u64"},
        {"playtime: whole number as float", from_value<Playtime>, R"({"totalSeconds":2.0})",
         "error: invalid type: floating point `2.0`, expected u64"},
        {"playtime: one element", text<Playtime>, "[3600]",
         "error: invalid length 1, expected struct Playtime with 2 elements at line 1 column 6"},
        {"playtime: any last-played text", text<Playtime>, R"([3600,"yesterday"])",
         R"({"totalSeconds":3600,"lastPlayedAt":"yesterday"})"},
    };
    // Order of faults matters in the entry cases. With game and cloudSaves both missing, the error
    // names game, the earlier field. With channels set to null and game missing, the bad value is
    // reported, since present fields are read before missing ones are looked for. For play time,
    // 18446744073709551615 is the largest u64 and is kept exactly; one more is read as a floating
    // point number and refused, as is 2.0, although it is whole.
    json::testing::check(cases);
}

// Sets two kinds of enumerated text side by side: the ownership source, which accepts unknown
// words, and the build channel, which doesn't. The claim cases then use a smaller game record,
// GameRef, that has no image fields.
TEST(AccountRecords, OwnershipGoldenCases) {
    // "gift" is read as "other" and also written back as "other", so the original word is lost,
    // while "Stable" fails because letter case counts. An optional field may be left out of an
    // object but not out of an array: a game with three keys is accepted, yet ["g","s","T"] is
    // refused because five positions are expected. In the array form a null has to hold the place.
    static constexpr Case cases[] = {
        {"game: images absent", text<LibraryGame>, R"({"id":"","slug":"","title":""})",
         R"({"id":"","slug":"","title":"","iconUrl":null,"capsuleUrl":null})"},
        {"game: image address of wrong kind", from_value<LibraryGame>,
         R"({"id":"g","slug":"s","title":"T","iconUrl":5})",
         "error: invalid type: integer `5`, expected a string"},
        {"game: keys are case-sensitive", from_value<LibraryGame>,
         R"({"ID":"g","slug":"s","title":"T"})", "error: missing field `id`"},
        {"game: three-element array", text<LibraryGame>, R"(["g","s","T"])",
         "error: invalid length 3, expected struct LibraryGame with 5 elements at line 1 column "
         "13"},
        {"game: five-element array", text<LibraryGame>, R"(["g","s","T",null,"c"])",
         R"({"id":"g","slug":"s","title":"T","iconUrl":null,"capsuleUrl":"c"})"},
        {"ownership: unknown source reads as other", text<Ownership>,
         R"({"source":"gift","acquiredAt":"t","betaAccess":true})",
         R"({"source":"other","acquiredAt":"t","betaAccess":true})"},
        {"ownership: other itself", from_value<Ownership>, R"(["other","t",false])",
         R"({"source":"other","acquiredAt":"t","betaAccess":false})"},
        {"ownership: no default for beta access", from_value<Ownership>,
         R"({"source":"key","acquiredAt":"t"})", "error: missing field `betaAccess`"},
        {"ownership: beta access as a string", from_value<Ownership>,
         R"({"source":"key","acquiredAt":"t","betaAccess":"true"})",
         "error: invalid type: string \"true\", expected a boolean"},
        {"ownership: source named first", from_value<Ownership>, R"({"acquiredAt":"t"})",
         "error: missing field `source`"},
        {"channel build: array form", text<ChannelBuild>, R"(["beta","b","v"])",
         R"({"channel":"beta","buildId":"b","version":"v"})"},
        {"channel build: letter case counts", text<ChannelBuild>, R"(["Stable","b","v"])",
         "error: unknown variant `Stable`, expected one of `stable`, `beta`, `internal` at line 1 "
         "column 9"},
        {"channel build: one-key object from text", text<ChannelBuild>,
         R"({"channel":{"beta":null},"buildId":"b","version":"v"})",
         R"({"channel":"beta","buildId":"b","version":"v"})"},
        {"channel build: one-key object from a value", from_value<ChannelBuild>,
         R"({"channel":{"beta":null},"buildId":"b","version":"v"})",
         R"({"channel":"beta","buildId":"b","version":"v"})"},
        {"channel build: one-key object with a value", from_value<ChannelBuild>,
         R"({"channel":{"beta":1},"buildId":"b","version":"v"})",
         "error: invalid type: integer `1`, expected unit"},
        {"channel build: empty object from a value", from_value<ChannelBuild>,
         R"({"channel":{},"buildId":"b","version":"v"})",
         "error: invalid value: map, expected map with a single key"},
        {"channel build: two keys from a value", from_value<ChannelBuild>,
         R"({"channel":{"beta":null,"stable":null},"buildId":"b","version":"v"})",
         "error: invalid value: map, expected map with a single key"},
        {"channel build: empty object from text", text<ChannelBuild>, R"({"channel":{}})",
         "error: expected value at line 1 column 13"},
        {"channel build: two keys from text", text<ChannelBuild>,
         R"({"channel":{"beta":null,"stable":null}})", "error: expected value at line 1 column 23"},
        {"channel build: number from text", text<ChannelBuild>, R"({"channel":7})",
         "error: expected value at line 1 column 12"},
        {"channel build: number from a value", from_value<ChannelBuild>, R"({"channel":7})",
         "error: invalid type: integer `7`, expected string or map"},
        {"channel build: null from a value", from_value<ChannelBuild>, R"({"channel":null})",
         "error: invalid type: null, expected string or map"},
        {"claim: extra keys ignored, declaration order", text<OwnershipResponse>,
         R"({"acquiredAt":"t","betaAccess":true,"source":"claim","game":{"title":"T","id":"g","slug":"s","iconUrl":"i"}})",
         R"({"game":{"id":"g","slug":"s","title":"T"},"source":"claim","acquiredAt":"t"})"},
        {"claim: game lacks title", text<OwnershipResponse>,
         R"({"game":{"id":"g","slug":"s"},"source":"claim","acquiredAt":"t"})",
         "error: missing field `title` at line 1 column 29"},
        {"claim: array form", text<OwnershipResponse>, R"([["g","s","T"],"key","t"])",
         R"({"game":{"id":"g","slug":"s","title":"T"},"source":"key","acquiredAt":"t"})"},
        {"claim: two elements", text<OwnershipResponse>, R"([["g","s","T"],"key"])",
         "error: invalid length 2, expected struct OwnershipResponse with 3 elements at line 1 "
         "column 21"},
        {"claim: null game", from_value<OwnershipResponse>,
         R"({"game":null,"source":"claim","acquiredAt":"t"})",
         "error: invalid type: null, expected struct GameRef"},
    };
    // A channel may also be written as an object with one key and a null value, {"beta":null}, and
    // it comes out as plain "beta". Both paths accept that form but word the failures differently:
    // for an empty object, text reports "expected value" at column 13, the closing brace, and a
    // value reports "expected map with a single key". An error inside a nested record is placed
    // there: the missing title is reported at column 29, the brace that closes the game, not the
    // claim.
    json::testing::check(cases);
}

// Groups the smaller records around builds: the query and answer for a current build, chunk links,
// play sessions and the error body. Most matter in one direction, so requests are checked mainly
// as written values and answers as read text.
TEST(AccountRecords, BuildPlaytimeAndErrorGoldenCases) {
    // Strictness changes inside one document. An unknown key "x" beside the manifest is skipped,
    // but the same key within the manifest envelope is an error that lists the allowed fields. The
    // envelope can also be an array, [1,"k","p","e","s"], taken in the order v, kid, purpose,
    // payload, sig. In the chunk links, "bb" appears with u1 and then u3; u3 is kept and "aa" is
    // written before it.
    static constexpr Case cases[] = {
        {"current-build query pairs come out sorted", to_value<CurrentBuildQuery>,
         R"({"platform":"linux-x64","channel":"beta"})",
         R"({"channel":"beta","platform":"linux-x64"})"},
        {"current-build query: unknown platform", text<CurrentBuildQuery>,
         R"({"platform":"linux-arm64","channel":"beta"})",
         "error: unknown variant `linux-arm64`, expected one of `linux-x64`, `windows-x64`, "
         "`macos-arm64`, `macos-x64` at line 1 column 25"},
        {"current build: unknown top-level key ignored", text<CurrentBuildResponse>,
         R"({"buildId":"b","version":"1","manifest":{"v":1,"kid":"k","purpose":"build-manifest","payload":"e30","sig":"AA"},"x":[1]})",
         R"({"buildId":"b","version":"1","manifest":{"v":1,"kid":"k","purpose":"build-manifest","payload":"e30","sig":"AA"}})"},
        {"current build: the envelope keeps its strict rules", text<CurrentBuildResponse>,
         R"({"buildId":"b","version":"1","manifest":{"v":1,"kid":"k","purpose":"p","payload":"e","sig":"s","x":1}})",
         "error: unknown field `x`, expected one of `v`, `kid`, `purpose`, `payload`, `sig` at "
         "line 1 column 98"},
        {"current build: three-element array", text<CurrentBuildResponse>,
         R"(["b","1",[1,"k","p","e","s"]])",
         R"({"buildId":"b","version":"1","manifest":{"v":1,"kid":"k","purpose":"p","payload":"e","sig":"s"}})"},
        {"current build: two-element array", text<CurrentBuildResponse>, R"(["b","1"])",
         "error: invalid length 2, expected struct CurrentBuildResponse with 3 elements at line 1 "
         "column 9"},
        {"current build: missing manifest", text<CurrentBuildResponse>,
         R"({"buildId":"b","version":"1"})", "error: missing field `manifest` at line 1 column 29"},
        {"chunk links: empty map", text<ChunkUrlsResponse>, R"({"urls":{},"expiresAt":"t"})",
         R"({"urls":{},"expiresAt":"t"})"},
        {"chunk links: later duplicate wins", text<ChunkUrlsResponse>,
         R"({"urls":{"bb":"u1","aa":"u2","bb":"u3"},"expiresAt":"t"})",
         R"({"urls":{"aa":"u2","bb":"u3"},"expiresAt":"t"})"},
        {"chunk links: missing expiry", text<ChunkUrlsResponse>, R"({"urls":{}})",
         "error: missing field `expiresAt` at line 1 column 11"},
        {"chunk links: two-field array", from_value<ChunkUrlsResponse>, R"([{}])",
         "error: invalid length 1, expected struct ChunkUrlsResponse with 2 elements"},
        {"chunk request value", to_value<ChunkUrlsRequest>, R"({"sha256s":["a","b"]})",
         R"({"sha256s":["a","b"]})"},
        {"play session: declaration order", text<PlaytimeSession>,
         R"({"deviceId":"d","endedAt":"e","gameId":"g","id":"i","startedAt":"s"})",
         R"({"id":"i","gameId":"g","startedAt":"s","endedAt":"e","deviceId":"d"})"},
        {"play session: value sorted", to_value<PlaytimeSession>,
         R"({"id":"i","gameId":"g","startedAt":"s","endedAt":"e","deviceId":"d"})",
         R"({"deviceId":"d","endedAt":"e","gameId":"g","id":"i","startedAt":"s"})"},
        {"play report value", to_value<PlaytimeRequest>, R"({"sessions":[["i","g","s","e","d"]]})",
         R"({"sessions":[{"deviceId":"d","endedAt":"e","gameId":"g","id":"i","startedAt":"s"}]})"},
        {"play answer: zero", text<PlaytimeResponse>, R"({"accepted":0})", R"({"accepted":0})"},
        {"play answer: negative", text<PlaytimeResponse>, R"({"accepted":-1})",
         "error: invalid value: integer `-1`, expected u64 at line 1 column 14"},
        {"play answer: one-field array", text<PlaytimeResponse>, "[]",
         "error: invalid length 0, expected struct PlaytimeResponse with 1 element at line 1 "
         "column 2"},
        {"error body", text<ApiError>, R"({"error":{"code":"nope","message":"No."},"x":1})",
         R"({"error":{"code":"nope","message":"No."}})"},
        {"error body without message", text<ApiError>, R"({"error":{"code":"nope"}})",
         "error: missing field `message` at line 1 column 24"},
        {"error body of one field", from_value<ApiError>, "[]",
         "error: invalid length 0, expected struct ApiError with 1 element"},
        {"error body fields", from_value<ApiErrorBody>, R"(["c"])",
         "error: invalid length 1, expected struct ApiErrorBody with 2 elements"},
    };
    // A record with a single field still counts its array elements, so "[]" fails with length 0
    // and isn't read as an empty answer. For the accepted count, 0 is valid and -1 fails at column
    // 14, the last digit, as an invalid value rather than a wrong type.
    json::testing::check(cases);
}

// Written in declaration order, without spaces and with parentId spelled out as null, because it
// is compared as exact output as well as used as input. Reordering its keys would break the case
// that expects it, even though reading would still succeed.
constexpr std::string_view revision = R"({"id":"r2","slot":"main","parentId":null,"sha256":"ab",)"
                                      R"("size":5,"deviceName":"pc","createdAt":"t"})";

// Follows a cloud save from its revision to the slots, the upload and download answers, and the
// conflict answer that nests an error body and a head.
TEST(AccountRecords, CloudSaveGoldenCases) {
    // An empty parentId stays "" and isn't turned into null, so the two remain distinct. A key in
    // the wrong letter case counts as unknown, and the result depends on the field: "ID" leaves
    // the required id missing and fails, while "ParentId" is skipped and parentId silently becomes
    // null. With slot and createdAt both missing, slot is named, as it is declared earlier. Six
    // elements in text are refused at column 24, the closing bracket.
    static constexpr Case cases[] = {
        {"revision: parent absent written as null", text<SaveRevision>,
         R"({"createdAt":"t","deviceName":"pc","size":5,"sha256":"ab","slot":"main","id":"r2"})",
         revision},
        {"revision: pretty", pretty<SaveRevision>, revision,
         "{\n  \"id\": \"r2\",\n  \"slot\": \"main\",\n  \"parentId\": null,\n  \"sha256\": "
         "\"ab\",\n"
         "  \"size\": 5,\n  \"deviceName\": \"pc\",\n  \"createdAt\": \"t\"\n}"},
        {"revision: empty parent stays a value", text<SaveRevision>,
         R"(["r","s","","h",0,"d","t"])",
         R"({"id":"r","slot":"s","parentId":"","sha256":"h","size":0,"deviceName":"d","createdAt":"t"})"},
        {"revision: largest size", text<SaveRevision>,
         R"(["r","s",null,"h",18446744073709551615,"d","t"])",
         R"({"id":"r","slot":"s","parentId":null,"sha256":"h","size":18446744073709551615,"deviceName":"d","createdAt":"t"})"},
        {"revision: negative size", from_value<SaveRevision>, R"(["r","s",null,"h",-1,"d","t"])",
         "error: invalid value: integer `-1`, expected u64"},
        {"revision: null size", from_value<SaveRevision>, R"(["r","s",null,"h",null,"d","t"])",
         "error: invalid type: null, expected u64"},
        {"revision: slot named before createdAt", from_value<SaveRevision>,
         R"({"id":"r","sha256":"h","size":1,"deviceName":"d"})", "error: missing field `slot`"},
        {"revision: id key in other case leaves id missing", from_value<SaveRevision>,
         R"({"ID":"r","slot":"s","sha256":"h","size":1,"deviceName":"d","createdAt":"t"})",
         "error: missing field `id`"},
        {"revision: parent key in other case is unknown", from_value<SaveRevision>,
         R"({"id":"r","slot":"s","ParentId":"p","sha256":"h","size":1,"deviceName":"d","createdAt":"t"})",
         R"({"id":"r","slot":"s","parentId":null,"sha256":"h","size":1,"deviceName":"d","createdAt":"t"})"},
        {"revision: six elements", text<SaveRevision>, R"(["r","s",null,"h",1,"d"])",
         "error: invalid length 6, expected struct SaveRevision with 7 elements at line 1 column "
         "24"},
        {"slot: no head", text<SaveSlot>, R"({"slot":"main"})", R"({"slot":"main","head":null})"},
        {"slot: nested unknown keys ignored", text<SaveSlot>,
         R"({"slot":"main","head":{"id":"r","slot":"main","sha256":"h","size":1,"deviceName":"d","createdAt":"t","x":[{}]}})",
         R"({"slot":"main","head":{"id":"r","slot":"main","parentId":null,"sha256":"h","size":1,"deviceName":"d","createdAt":"t"}})"},
        {"slot: missing name", from_value<SaveSlot>, R"({"head":null})",
         "error: missing field `slot`"},
        {"slots: empty", text<SaveSlotsResponse>, R"({"slots":[]})", R"({"slots":[]})"},
        {"slots: missing", text<SaveSlotsResponse>, "{}",
         "error: missing field `slots` at line 1 column 2"},
        {"slots: one-field array", from_value<SaveSlotsResponse>, "[]",
         "error: invalid length 0, expected struct SaveSlotsResponse with 1 element"},
        {"upload body: first upload, keys sorted", to_value<SaveUploadRequest>,
         R"({"sha256":"ab","size":5,"deviceName":"pc"})",
         R"({"baseRevisionId":null,"deviceName":"pc","sha256":"ab","size":5})"},
        {"upload answer: three fields", from_value<SaveUploadResponse>, R"(["r","u"])",
         "error: invalid length 2, expected struct SaveUploadResponse with 3 elements"},
        {"download link: missing expiry", from_value<SaveRevisionUrlResponse>, R"({"url":"u"})",
         "error: missing field `expiresAt`"},
        {"conflict head: one field", from_value<SaveConflictHead>, "[]",
         "error: invalid length 0, expected struct SaveConflictHead with 1 element"},
        {"conflict head: null refused", from_value<SaveConflictHead>, R"({"head":null})",
         "error: invalid type: null, expected struct SaveRevision"},
        {"conflict: null error", from_value<SaveConflict>, R"({"error":null})",
         "error: invalid type: null, expected struct ApiErrorBody"},
        {"conflict: null conflict", from_value<SaveConflict>,
         R"({"error":["save-conflict","m"],"conflict":null})",
         "error: invalid type: null, expected struct SaveConflictHead"},
    };
    // The head is optional in a slot but required in a conflict: a slot without one is written
    // with "head":null, while SaveConflictHead refuses null and expects a whole SaveRevision. The
    // same holds for the two parts of SaveConflict, where a null error or a null conflict is a
    // type error, not an absent value.
    json::testing::check(cases);
}

// The record's own brace is the first of at most 127 levels, also inside a skipped key.
TEST(AccountRecords, NestingLimitCountsTheRecordItself) {
    // Puts the nesting under "x", a key that Person doesn't have, so the limit is tested on
    // content that is skipped and not stored. The depth must be at least 2: with 1 there would be
    // no brackets and "x" would have no value.
    auto person_with_depth = [](int depth) {
        // The object supplies one level and the brackets the other depth - 1. For 127 that is 1 +
        // 126, for 128 it is 1 + 127.
        return R"({"sub":"s","x":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') +
               "}";
    };
    auto deepest = json::read<Person>(person_with_depth(127));
    // An assertion, not an expectation, because the next line dereferences the result and may only
    // do so when it holds a record.
    ASSERT_TRUE(deepest) << deepest.error().message();
    EXPECT_EQ(deepest->sub, "s");
    // One bracket pair more than the accepted input, so the two reads together fix the limit
    // exactly and not just somewhere near it.
    auto too_deep = json::read<Person>(person_with_depth(128));
    ASSERT_FALSE(too_deep);
    // Compares reason(), whose expected text has no line and column, unlike the errors from text
    // in the tables above.
    EXPECT_EQ(too_deep.error().reason(), "recursion limit exceeded");
}

// Complements the tables, which compare fixed strings, by sending records through writing and
// reading again. The inputs needn't be in written form; array forms and left-out fields are used
// on purpose to vary what is stored.
TEST(AccountRecords, WrittenRecordsReadBack) {
    expect_round_trips<Me>(
        R"({"sub":"u","name":"n","email":"e","publisherOrgs":[{"id":"o","name":"O","role":"r"}]})");
    // Only the required field is given, so name and email have to survive being written as null
    // and read again.
    expect_round_trips<Person>(R"({"sub":"u"})");
    expect_round_trips<LibraryResponse>(library_answer);
    // Fills what the shared library answer leaves out: an ownership, an icon address and a
    // last-played text. The null in the game array stands for the capsule address, whose position
    // can't be dropped.
    expect_round_trips<LibraryEntry>(
        R"({"game":["g","s","T","i",null],"ownership":["purchase","t",true],"channels":{},"playtime":[1,"t"],"cloudSaves":false})");
    // Nests the shared revision as the slot's head. It is copied into a std::string first because
    // a string_view can't be joined to a string with + in C++23.
    expect_round_trips<SaveSlot>(std::string(R"({"slot":"s","head":)") + std::string(revision) +
                                 "}");
}

}  // namespace
}  // namespace api
