/*
 * Pins the JSON of the command answers as whole strings. Sync outcomes are written and read back,
 * which covers the choice of variant by its `kind`; the other answers are only written. Expected
 * texts are spelled out by hand, so a renamed key, a changed order or a null that turns into a
 * missing key fails a test.
 */
#include "ipc/results.h"

#include <gtest/gtest.h>

#include "json/codec.h"
#include "json/record_codec.h"  // Cached<Person> is compiled here
#include "save_conflict_fixture.h"

namespace ipc {
namespace {

using testing::conflict;
using testing::conflict_json;

const Backup backup{"bk1", "2024-05-02T08:00:00.000Z", "before-keep-cloud", 2048};
// The JSON of `backup`, kept beside it because the two must change together; it is typed out and
// not produced by json::write, which is under test.
constexpr std::string_view backup_json =
    R"({"id":"bk1","createdAt":"2024-05-02T08:00:00.000Z","reason":"before-keep-cloud",)"
    R"("size":2048})";

TEST(SyncOutcomes, KindFirstAndOnlyTheVariantsKeys) {
    const struct {
        SyncOutcome outcome;
        std::string json;
    } cases[] = {
        {SyncDisabled{}, R"({"kind":"disabled"})"},
        {SyncOffline{}, R"({"kind":"offline"})"},
        {SyncUpToDate{}, R"({"kind":"up-to-date"})"},
        {SyncDownloaded{{}, "r3", std::nullopt},
         R"({"kind":"downloaded","revisionId":"r3","backup":null})"},
        {SyncDownloaded{{}, "r3", backup},
         R"({"kind":"downloaded","revisionId":"r3","backup":)" + std::string(backup_json) + "}"},
        {SyncUploaded{{}, "r4"}, R"({"kind":"uploaded","revisionId":"r4"})"},
        {SyncQueued{}, R"({"kind":"queued"})"},
        {SyncConflict{{}, conflict},
         R"({"kind":"conflict","conflict":)" + std::string(conflict_json) + "}"},
        {SyncKeptBoth{{}, "default-pc", "r5", "r2", std::nullopt},
         R"({"kind":"kept-both","localSlot":"default-pc","localRevisionId":"r5","revisionId":"r2",)"
         R"("backup":null})"},
    };
    // Each row goes both ways: the outcome must give the text, and the text must give an equal
    // outcome, the same alternative included. The JSON is added to the read check's message to
    // show which row failed.
    for (const auto& c : cases) {
        EXPECT_EQ(json::write(c.outcome), c.json);
        EXPECT_EQ(json::read<SyncOutcome>(c.json), c.outcome) << c.json;
    }
}

TEST(Answers, EveryKeyPresentAbsentValuesAsNull) {
    // A fresh answer: not offline, and the empty time appears as null.
    EXPECT_EQ(json::write(Cached<json::Value>{json::Value(true), false, std::nullopt}),
              R"({"data":true,"offline":false,"cachedAt":null})");
    // An offline copy has its time set, and the missing email shows that null is also kept inside
    // the nested `data`.
    EXPECT_EQ(json::write(Cached<api::Person>{
                  {"u1", "Ann", std::nullopt}, true, "2024-05-01T10:00:00.000Z"}),
              R"({"data":{"sub":"u1","name":"Ann","email":null},"offline":true,)"
              R"("cachedAt":"2024-05-01T10:00:00.000Z"})");
    // The list's `offline` and `cachedAt` stand beside `items`, and the item's missing publication
    // time is null.
    EXPECT_EQ(json::write(NewsList{
                  {{"n1", "g1", "Patch", "**new**", std::nullopt, false}}, 1, false, std::nullopt}),
              R"({"items":[{"id":"n1","gameId":"g1","title":"Patch","bodyMd":"**new**",)"
              R"("publishedAt":null,"read":false}],"unread":1,"offline":false,"cachedAt":null})");
    // Signed out while online: `person` is null and the other keys keep their values.
    EXPECT_EQ(json::write(AccountStatus{false, std::nullopt, true, false, true,
                                        TokenStoreKind::encrypted_file, "https://id", "dev-1"}),
              R"({"signedIn":false,"person":null,"online":true,"offlineMode":false,)"
              R"("serverReachable":true,"tokenStore":"encrypted-file","issuer":"https://id",)"
              R"("deviceId":"dev-1"})");
    // `saves` and `savesError` appear as null, but `playtimeError` is absent, being the one member
    // declared with json::omit_none.
    EXPECT_EQ(json::write(LaunchResult{"s1", false, std::nullopt, std::nullopt, std::nullopt}),
              R"({"sessionId":"s1","offline":false,"saves":null,"savesError":null})");
    // All three optional members at once: the sync outcome is nested with its own `kind`, next to
    // both errors.
    EXPECT_EQ(json::write(LaunchResult{"s1", true, SyncOutcome{SyncOffline{}},
                                       CommandError{"offline-mode", "You're offline."},
                                       CommandError{"io", "Not kept."}}),
              R"({"sessionId":"s1","offline":true,"saves":{"kind":"offline"},)"
              R"("savesError":{"code":"offline-mode","message":"You're offline."},)"
              R"("playtimeError":{"code":"io","message":"Not kept."}})");
    // An empty optional at the top level is a bare null, not an empty object.
    EXPECT_EQ(json::write(std::optional<Backup>()), "null");
    EXPECT_EQ(json::write(UpdateStatus{"0.1.0", "appimage", std::nullopt}),
              R"({"currentVersion":"0.1.0","method":"appimage","available":null})");
    EXPECT_EQ(json::write(AvailableUpdate{"0.2.0", "Fixes.", "2024-06-01T00:00:00.000Z", 9, "beta",
                                          true, "deb", false}),
              R"({"version":"0.2.0","notes":"Fixes.","pubDate":"2024-06-01T00:00:00.000Z",)"
              R"("size":9,"channel":"beta","mandatory":true,"method":"deb","ready":false})");
}

}  // namespace
}  // namespace ipc
