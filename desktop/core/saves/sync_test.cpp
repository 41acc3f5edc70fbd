// The cloud-save sync against the reference server: every decision of the sync before launch,
// the push and its upload results, and downloads that must not be used.
#include "saves/sync.h"

#include <gtest/gtest.h>

#include "json/json.h"
#include "saves/archive.h"
#include "saves/conflicts.h"
#include "saves/status.h"
#include "sync_fixture.h"
#include "zip_format.h"

namespace saves::sync {
namespace {

using core::testing::read_file;
using core::testing::write_file;
using test::Computer;
using test::kind;
using test::SaveSyncTest;
using test::slug;

TEST_F(SaveSyncTest, SyncBeforeLaunchDecidesByBothSides) {
    Computer pc(dir.path(), "Desk PC");
    // Nothing on either side.
    EXPECT_EQ(kind(sync(pc.engine, client.get(), slug)), "up-to-date");

    // Local files only: uploaded without a base revision.
    write_file(pc.saves / "slot1.sav", "level 1");
    write_file(pc.saves / "scratch.tmp", "excluded");
    auto uploaded = sync(pc.engine, client.get(), slug);
    ASSERT_EQ(kind(uploaded), "uploaded");
    const auto after_upload = pc.state();
    EXPECT_EQ(after_upload.baseRevisionId, std::get<ipc::SyncUploaded>(*uploaded).revisionId);
    EXPECT_EQ(after_upload.syncedFingerprint,
              fingerprint(pc.saves, {{"**"}}, {{"*.tmp"}})->fingerprint);
    EXPECT_TRUE(after_upload.syncedAt.has_value());
    const auto slots = client->save_slots(slug);
    ASSERT_TRUE(slots.has_value());
    EXPECT_EQ(slots->slots.at(0).head->parentId, std::nullopt);
    EXPECT_EQ(kind(sync(pc.engine, client.get(), slug)), "up-to-date");

    // The cloud moved on, the local saves did not: downloaded over them after a backup.
    cloud_head({{"slot1.sav", "level 2"}, {"sub/new.sav", "n"}});
    auto downloaded = sync(pc.engine, client.get(), slug);
    ASSERT_EQ(kind(downloaded), "downloaded");
    EXPECT_EQ(read_file(pc.saves / "slot1.sav"), "level 2");
    EXPECT_EQ(read_file(pc.saves / "sub" / "new.sav"), "n");
    EXPECT_EQ(read_file(pc.saves / "scratch.tmp"), "excluded");
    const auto& backup = std::get<ipc::SyncDownloaded>(*downloaded).backup;
    ASSERT_TRUE(backup.has_value());
    EXPECT_EQ(backup->reason, "before-download");
    EXPECT_EQ(kind(sync(pc.engine, client.get(), slug)), "up-to-date");

    // Both changed: a conflict, recorded, and every later sync and push repeats it.
    write_file(pc.saves / "slot1.sav", "level 3 here");
    cloud_head({{"slot1.sav", "level 3 there"}}, R"(,"deviceName":"Laptop")");
    auto conflict = sync(pc.engine, client.get(), slug);
    ASSERT_EQ(kind(conflict), "conflict");
    const auto recorded = pc.state().conflict;
    ASSERT_TRUE(recorded.has_value());
    EXPECT_EQ(recorded->cloud.deviceName, "Laptop");
    EXPECT_EQ(recorded->local.deviceName, "Desk PC");
    EXPECT_EQ(recorded->local.size, std::string("level 3 here").size() + 1);
    EXPECT_EQ(std::get<ipc::SyncConflict>(*push(pc.engine, client.get(), slug)).conflict,
              *recorded);
    EXPECT_EQ(std::get<ipc::SyncConflict>(*sync(pc.engine, client.get(), slug)).conflict,
              *recorded);
}

// The page tells a game with no save folder here from one not played here yet (no rules
// recorded, which play_service_test shows without the key): only recorded rules say so.
TEST(SavesStatus, RecordedRulesWithoutAFolderHereSaySo) {
    core::testing::TempDir dir;
    Computer pc(dir.path(), "Desk PC");
    write_file(pc.saves / "slot1.sav", "level 1");
    EXPECT_EQ(status(pc.engine, slug)->noSaveFolder, std::nullopt);

    auto elsewhere = test::rules();
    elsewhere.platforms = {{"windows-x64", elsewhere.platforms.at("linux-x64")}};
    auto off = test::rules();
    off.enabled = false;
    for (const auto& rules : {elsewhere, off}) {
        ASSERT_TRUE(record_rules(pc.engine, slug, rules, test::platform));
        const auto shown = status(pc.engine, slug);
        ASSERT_TRUE(shown.has_value());
        EXPECT_FALSE(shown->enabled);
        EXPECT_EQ(shown->localFiles, 0u);
        EXPECT_TRUE(json::write(*shown).ends_with(R"("backups":0,"noSaveFolder":true})"))
            << json::write(*shown);
    }
}

TEST_F(SaveSyncTest, OfflineSyncTouchesNothingAndPushQueuesUntilAConnection) {
    Computer pc(dir.path(), "pc");
    write_file(pc.saves / "a.sav", "a");
    const auto before = read_file(state_path(pc.engine.play_dir(), slug));
    EXPECT_EQ(kind(sync(pc.engine, nullptr, slug)), "offline");
    EXPECT_EQ(read_file(state_path(pc.engine.play_dir(), slug)), before);

    EXPECT_EQ(kind(push(pc.engine, nullptr, slug)), "queued");
    const auto first = pc.state().queuedAt;
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(kind(push(pc.engine, nullptr, slug)), "queued");
    EXPECT_EQ(pc.state().queuedAt, first);
    EXPECT_EQ(list_states(pc.engine), std::vector<std::string>{"my-game"});

    // A server that cannot take the upload now queues it as well, keeping the first time.
    fault(
        R"({"match":{"route":"/api/v1/games/{slug}/saves/{slot}/uploads"},"times":1,"status":503})");
    EXPECT_EQ(kind(push(pc.engine, client.get(), slug)), "queued");
    EXPECT_EQ(pc.state().queuedAt, first);

    EXPECT_EQ(kind(push(pc.engine, client.get(), slug)), "uploaded");
    EXPECT_FALSE(pc.state().queuedAt.has_value());
    EXPECT_TRUE(list_states(pc.engine).empty());
    EXPECT_EQ(kind(push(pc.engine, client.get(), slug)), "up-to-date");
}

// Unchanged saves have nothing left to upload: the push and the sync before launch both end the
// wait (a push refused with the save drive away leaves one whether or not the game saved).
TEST_F(SaveSyncTest, UnchangedSavesClearTheQueueOnPushAndBeforeLaunch) {
    Computer pc(dir.path(), "pc");
    write_file(pc.saves / "a.sav", "a");
    ASSERT_EQ(kind(push(pc.engine, client.get(), slug)), "uploaded");
    auto state = pc.state();
    state.queuedAt = "2026-01-01T00:00:00.000Z";
    ASSERT_TRUE(store_state(pc.engine, slug, state));
    EXPECT_EQ(kind(push(pc.engine, client.get(), slug)), "up-to-date");
    EXPECT_FALSE(pc.stored().queuedAt.has_value());
    ASSERT_TRUE(store_state(pc.engine, slug, state));
    EXPECT_EQ(kind(sync(pc.engine, client.get(), slug)), "up-to-date");
    EXPECT_FALSE(pc.stored().queuedAt.has_value());
}

TEST_F(SaveSyncTest, UploadResults) {
    Computer pc(dir.path(), "pc");
    write_file(pc.saves / "a.sav", "a");

    // Storage answered, even with its answer cut short: the upload failed, it is not queued.
    struct Case {
        std::string rule;
        std::string message;
    };
    const Case cases[] = {
        {R"({"match":{"route":"/storage/saves/{revisionId}","method":"PUT"},"times":1,"status":403})",
         "The save couldn't be uploaded (storage answered 403)."},
        {R"({"match":{"route":"/storage/saves/{revisionId}","method":"PUT"},"times":1,"status":503,"closeAfterBytes":5})",
         "The save couldn't be uploaded (storage answered 503)."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rule);
        fault(c.rule);
        const auto refused = push(pc.engine, client.get(), slug);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error(), (core::CoreError{"upload-failed", c.message}));
        EXPECT_EQ(pc.state().lastError, c.message);
        EXPECT_FALSE(pc.state().queuedAt.has_value());
    }

    ASSERT_EQ(kind(push(pc.engine, client.get(), slug)), "uploaded");
    EXPECT_FALSE(pc.state().lastError.has_value());

    // The slot moved on elsewhere: the push is refused with the cloud's head.
    const auto head = cloud_head({{"a.sav", "theirs"}}, R"(,"deviceName":"Laptop")");
    write_file(pc.saves / "a.sav", "mine");
    const auto conflict = push(pc.engine, client.get(), slug);
    ASSERT_EQ(kind(conflict), "conflict");
    EXPECT_EQ(std::get<ipc::SyncConflict>(*conflict).conflict.cloud.deviceName, "Laptop");
    EXPECT_NE(head.find(*std::get<ipc::SyncConflict>(*conflict).conflict.cloud.revisionId),
              std::string::npos);
}

TEST_F(SaveSyncTest, DownloadsThatDoNotMatchAreNotUsed) {
    Computer pc(dir.path(), "pc");
    write_file(pc.saves / "a.sav", "mine");
    ASSERT_EQ(kind(push(pc.engine, client.get(), slug)), "uploaded");
    const auto backups_before = list_backups(pc.engine, slug).size();

    struct Case {
        std::string overrides;
        std::string rule;
        std::string code;
        std::string message = "";  // not checked when empty
    };
    const Case cases[] = {
        {R"(,"size":3)", "", "save-download-mismatch"},
        {R"(,"sha256":")" + std::string(64, 'a') + "\"", "", "save-download-mismatch"},
        {"",
         R"({"match":{"route":"/api/v1/games/{slug}/saves/{slot}/revisions/{revisionId}/url"},"times":1,"body":{"url":"http://127.0.0.1:9/x","expiresAt":"2030-01-01T00:00:00.000Z"}})",
         "not-found"},
        // Storage answered, so the player is not offline: a refusal names its status, and a
        // body cut short fails its checksum.
        {"",
         R"({"match":{"route":"/storage/saves/{revisionId}","method":"GET"},"times":1,"status":503})",
         "http-503", "The cloud save couldn't be downloaded (storage answered 503)."},
        {"",
         R"({"match":{"route":"/storage/saves/{revisionId}","method":"GET"},"times":1,"closeAfterBytes":10})",
         "save-download-mismatch"},
        // Last: the connection is dropped however often it is tried again.
        {"", R"({"match":{"route":"/storage/saves/{revisionId}","method":"GET"},"reset":true})",
         "offline", "Cloud saves need a connection to the Tovrin Launcher server."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code + c.overrides);
        // Each case makes a fresh head that this computer has not seen.
        cloud_head({{"a.sav", "theirs"}}, c.overrides);
        if (!c.rule.empty()) {
            fault(c.rule);
        }
        const auto result = sync(pc.engine, client.get(), slug);
        EXPECT_EQ(kind(result), "error " + c.code);
        if (!result && !c.message.empty()) {
            EXPECT_EQ(result.error().message(), c.message);
        }
        EXPECT_EQ(read_file(pc.saves / "a.sav"), "mine");
        EXPECT_EQ(list_backups(pc.engine, slug).size(), backups_before);
    }
}

// An archive that passes every check but that no file system takes: the local save stays as it
// was, the sentence says so, the state still describes it, and the next sync fails alike.
TEST_F(SaveSyncTest, ADownloadThatCannotBeWrittenKeepsTheLocalSave) {
    Computer pc(dir.path(), "pc");
    write_file(pc.saves / "a.sav", "mine");
    std::filesystem::create_directories(pc.saves / "sub");
    write_file(pc.saves / "sub" / "b.sav", "mine too");
    ASSERT_EQ(kind(push(pc.engine, client.get(), slug)), "uploaded");
    const auto before = pc.state();

    zip::Writer writer;
    for (const std::string& name :
         {std::string("a.sav"), "sub/" + std::string(256, 'n') + ".sav"}) {
        ASSERT_TRUE(writer.start(name).has_value());
        ASSERT_TRUE(writer.write(std::string_view("theirs")).has_value());
    }
    cloud_archive(*writer.finish());
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        const auto result = sync(pc.engine, client.get(), slug);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().code(), "io");
        EXPECT_TRUE(result.error().message().starts_with(
            "The save files couldn't be written, so the local save was kept: "))
            << result.error().message();
        EXPECT_EQ(read_file(pc.saves / "a.sav"), "mine");
        EXPECT_EQ(read_file(pc.saves / "sub" / "b.sav"), "mine too");
        EXPECT_EQ(pc.state(), before);
        EXPECT_FALSE(std::filesystem::exists(staging_folder(pc.saves)));
    }
}

}  // namespace
}  // namespace saves::sync
