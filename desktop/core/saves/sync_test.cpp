// The cloud-save sync against the reference server: every decision of the sync before launch,
// the push and its upload results, downloads that must not be used, conflicts and their three
// resolutions with two computers on one account, restore and status.
#include "saves/sync.h"

#include <gtest/gtest.h>

#include <atomic>

#include "refserver_fixture.h"
#include "saves/archive.h"
#include "saves/conflicts.h"
#include "saves/status.h"
#include "testing/temp_dir.h"

namespace saves::sync {
namespace {

using core::testing::read_file;
using core::testing::TempDir;
using core::testing::write_file;

constexpr std::string_view slug = "my-game";
constexpr std::string_view alice = "refserver-token-alice";
constexpr std::string_view platform = "linux-x64";

constexpr std::string_view catalogue = R"({
  "games": [{"id": "00000000-0000-4000-8000-000000000001", "slug": "my-game", "title": "My Game",
             "cloudSaves": {"enabled": true, "unity": null,
                            "platforms": {"linux-x64": {"root": "{home}/.my-game",
                                                        "include": ["**"], "exclude": ["*.tmp"]}}}}],
  "grants": [{"user": "alice", "game": "my-game", "source": "grant"}]
})";

api::CloudSaves rules() {
    return api::CloudSaves{
        true,
        std::nullopt,
        {{"linux-x64", api::SaveLocation{"{home}/.my-game", {"**"}, {"*.tmp"}}}}};
}

class StepClock final : public auth::clock::Clock {
  public:
    std::int64_t now_ms() const override { return now.fetch_add(1000); }
    mutable std::atomic<std::int64_t> now{1'767'225'600'000};  // 2026-01-01
};

// One computer: its home with the save folder, its launcher data and its engine.
struct Computer {
    Computer(const std::filesystem::path& base, std::string name)
        : home(base / ("home-" + name)),
          saves(home / ".my-game"),
          engine(base / ("data-" + name) / "play", name,
                 roots::SaveRootDirs{home, home / "Documents", roots::OsKind::linux},
                 std::make_shared<StepClock>()) {
        std::filesystem::create_directories(saves);
        record_rules(engine, slug, rules(), platform);
    }
    SyncState state() const { return load_state(engine, slug); }

    std::filesystem::path home;
    std::filesystem::path saves;
    SaveSync engine;
};

std::string kind(const std::expected<ipc::SyncOutcome, core::CoreError>& result) {
    if (!result) {
        return "error " + result.error().code();
    }
    return std::visit([](const auto& v) { return std::string(v.kind.text); }, *result);
}

class SaveSyncTest : public ::testing::Test {
  protected:
    void SetUp() override {
        server = std::make_unique<testing::RefServer>(dir / "server", catalogue);
        ASSERT_TRUE(server->ok()) << "the reference server did not start: " << server->error();
        client = server->client(alice);
        ASSERT_NE(client, nullptr);
    }

    // Makes `files` the cloud head as another computer's upload; gives the revision JSON.
    std::string cloud_head(const std::vector<UnpackedFile>& files, std::string overrides = "") {
        TempDir other;
        for (const auto& f : files) {
            std::filesystem::create_directories((other / f.name).parent_path());
            write_file(other / f.name, f.data);
        }
        const auto archive = *pack(*fingerprint(other.path(), {}, {}));
        return server->control(net::Method::post, "/saves",
                               R"({"account":"alice","game":"my-game","archiveBase64":")" +
                                   base64(archive) + "\"" + overrides + "}");
    }

    static std::string base64(std::string_view bytes) {
        static constexpr char table[] =
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        std::string out;
        std::size_t i = 0;
        for (; i + 2 < bytes.size(); i += 3) {
            const auto n = (std::uint8_t(bytes[i]) << 16) | (std::uint8_t(bytes[i + 1]) << 8) |
                           std::uint8_t(bytes[i + 2]);
            out += {table[n >> 18], table[(n >> 12) & 63], table[(n >> 6) & 63], table[n & 63]};
        }
        if (i + 1 == bytes.size()) {
            const auto n = std::uint8_t(bytes[i]) << 16;
            out += {table[n >> 18], table[(n >> 12) & 63], '=', '='};
        } else if (i + 2 == bytes.size()) {
            const auto n = (std::uint8_t(bytes[i]) << 16) | (std::uint8_t(bytes[i + 1]) << 8);
            out += {table[n >> 18], table[(n >> 12) & 63], table[(n >> 6) & 63], '='};
        }
        return out;
    }

    void fault(std::string rule) { server->control(net::Method::post, "/faults", std::move(rule)); }

    TempDir dir;
    std::unique_ptr<testing::RefServer> server;
    std::shared_ptr<api::ApiClient> client;
};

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

TEST_F(SaveSyncTest, UnchangedSavesKeepTheQueueOnPushAndClearItBeforeLaunch) {
    Computer pc(dir.path(), "pc");
    write_file(pc.saves / "a.sav", "a");
    ASSERT_EQ(kind(push(pc.engine, client.get(), slug)), "uploaded");
    auto state = pc.state();
    state.queuedAt = "2026-01-01T00:00:00.000Z";
    ASSERT_TRUE(store_state(pc.engine, slug, state));
    EXPECT_EQ(kind(push(pc.engine, client.get(), slug)), "up-to-date");
    EXPECT_TRUE(pc.state().queuedAt.has_value());
    EXPECT_EQ(kind(sync(pc.engine, client.get(), slug)), "up-to-date");
    EXPECT_FALSE(pc.state().queuedAt.has_value());
}

TEST_F(SaveSyncTest, UploadResults) {
    Computer pc(dir.path(), "pc");
    write_file(pc.saves / "a.sav", "a");

    fault(
        R"({"match":{"route":"/storage/saves/{revisionId}","method":"PUT"},"times":1,"status":403})");
    const auto refused = push(pc.engine, client.get(), slug);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(),
              (core::CoreError{"upload-failed",
                               "The save couldn't be uploaded (storage answered 403)."}));
    EXPECT_EQ(pc.state().lastError, "The save couldn't be uploaded (storage answered 403).");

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
    };
    const Case cases[] = {
        {R"(,"size":3)", "", "save-download-mismatch"},
        {R"(,"sha256":")" + std::string(64, 'a') + "\"", "", "save-download-mismatch"},
        {"",
         R"({"match":{"route":"/api/v1/games/{slug}/saves/{slot}/revisions/{revisionId}/url"},"times":1,"body":{"url":"http://127.0.0.1:9/x","expiresAt":"2030-01-01T00:00:00.000Z"}})",
         "not-found"},
        // Last: the connection is dropped however often it is tried again.
        {"", R"({"match":{"route":"/storage/saves/{revisionId}","method":"GET"},"reset":true})",
         "offline"},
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
        EXPECT_EQ(read_file(pc.saves / "a.sav"), "mine");
        EXPECT_EQ(list_backups(pc.engine, slug).size(), backups_before);
    }
}

TEST_F(SaveSyncTest, ConflictResolutionsWithTwoComputers) {
    Computer desk(dir.path(), "Desk PC");
    Computer laptop(dir.path(), "Laptop");
    write_file(desk.saves / "slot.sav", "desk 1");
    ASSERT_EQ(kind(sync(desk.engine, client.get(), slug)), "uploaded");
    write_file(laptop.saves / "slot.sav", "laptop 1");
    ASSERT_EQ(kind(sync(laptop.engine, client.get(), slug)), "conflict");

    // keep_local: the laptop's saves become the head, built on the desk's revision.
    auto kept = resolve(laptop.engine, *client, slug, ConflictResolution::keep_local);
    ASSERT_EQ(kind(kept), "uploaded");
    EXPECT_FALSE(laptop.state().conflict.has_value());

    // keep_cloud on the desk after it changed too: the laptop's saves come down, the desk's
    // are backed up first.
    write_file(desk.saves / "slot.sav", "desk 2");
    ASSERT_EQ(kind(sync(desk.engine, client.get(), slug)), "conflict");
    auto cloud = resolve(desk.engine, *client, slug, ConflictResolution::keep_cloud);
    ASSERT_EQ(kind(cloud), "downloaded");
    EXPECT_EQ(read_file(desk.saves / "slot.sav"), "laptop 1");
    const auto& backup = std::get<ipc::SyncDownloaded>(*cloud).backup;
    ASSERT_TRUE(backup.has_value());
    EXPECT_EQ(backup->reason, "before-keep-cloud");

    // keep_both on the laptop: its saves go to a slot of their own, the cloud's come down.
    write_file(desk.saves / "slot.sav", "desk 3");
    ASSERT_EQ(kind(sync(desk.engine, client.get(), slug)), "uploaded");
    write_file(laptop.saves / "slot.sav", "laptop 2");
    ASSERT_EQ(kind(sync(laptop.engine, client.get(), slug)), "conflict");
    auto both = resolve(laptop.engine, *client, slug, ConflictResolution::keep_both);
    ASSERT_EQ(kind(both), "kept-both");
    const auto& kept_both = std::get<ipc::SyncKeptBoth>(*both);
    EXPECT_EQ(kept_both.localSlot, "default-laptop-20260101");
    EXPECT_EQ(read_file(laptop.saves / "slot.sav"), "desk 3");
    const auto slots = client->save_slots(slug);
    ASSERT_EQ(slots->slots.size(), 2u);
    EXPECT_EQ(slots->slots[1].slot, "default-laptop-20260101");
    EXPECT_EQ(slots->slots[1].head->id, kept_both.localRevisionId);

    const auto none = resolve(laptop.engine, *client, slug, ConflictResolution::keep_local);
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().code(), "no-conflict");
}

TEST_F(SaveSyncTest, KeepLocalWhenTheSlotMovedOnAgainRecordsTheNewerConflict) {
    Computer pc(dir.path(), "pc");
    write_file(pc.saves / "a.sav", "mine");
    cloud_head({{"a.sav", "first"}});
    ASSERT_EQ(kind(sync(pc.engine, client.get(), slug)), "conflict");
    const auto old_conflict = *pc.state().conflict;
    cloud_head({{"a.sav", "second"}}, R"(,"deviceName":"Third")");
    const auto again = resolve(pc.engine, *client, slug, ConflictResolution::keep_local);
    ASSERT_EQ(kind(again), "conflict");
    const auto newer = *pc.state().conflict;
    EXPECT_EQ(newer.cloud.deviceName, "Third");
    EXPECT_NE(newer.detectedAt, old_conflict.detectedAt);
}

TEST_F(SaveSyncTest, RestoreAndStatus) {
    Computer pc(dir.path(), "pc");
    write_file(pc.saves / "a.sav", "one");
    ASSERT_EQ(kind(sync(pc.engine, client.get(), slug)), "uploaded");
    cloud_head({{"a.sav", "two"}});
    ASSERT_EQ(kind(sync(pc.engine, client.get(), slug)), "downloaded");
    const auto listed = list_backups(pc.engine, slug);
    ASSERT_EQ(listed.size(), 1u);

    auto status_now = status(pc.engine, slug);
    ASSERT_TRUE(status_now.has_value());
    EXPECT_TRUE(status_now->enabled);
    EXPECT_FALSE(status_now->localChanged);
    EXPECT_EQ(status_now->localFiles, 1u);
    EXPECT_EQ(status_now->backups, 1u);
    EXPECT_EQ(status_now->root, (pc.saves).string());

    const auto restored = restore(pc.engine, slug, listed[0].id);
    ASSERT_TRUE(restored.has_value());
    ASSERT_TRUE(restored->has_value());
    EXPECT_EQ((*restored)->reason, "before-restore");
    EXPECT_EQ(read_file(pc.saves / "a.sav"), "one");
    EXPECT_TRUE(status(pc.engine, slug)->localChanged);

    const auto missing = restore(pc.engine, slug, "0000000000001-before-restore.zip");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message(), "There is no such backup.");
}

}  // namespace
}  // namespace saves::sync
