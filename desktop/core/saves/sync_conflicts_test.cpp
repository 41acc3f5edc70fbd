// The cloud-save sync against the reference server: conflicts and their three resolutions with
// two computers on one account, restore and status, and save names no computer could unpack.
#include "saves/sync.h"

#include <gtest/gtest.h>

#include "saves/archive.h"
#include "saves/conflicts.h"
#include "saves/failures.h"
#include "saves/status.h"
#include "sync_fixture.h"

namespace saves::sync {
namespace {

namespace fs = std::filesystem;
using core::testing::read_file;
using core::testing::write_file;
using test::Computer;
using test::files_below;
using test::kind;
using test::SaveSyncTest;
using test::slug;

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

// Names Linux allows that no computer unpacks (':' and '\\' read as a drive or a folder
// elsewhere, more than 1,024 bytes): a save folder holding one is refused before anything goes up
// or is backed up, with a sentence that names the file, and the local files stay as they are.
// Renamed as the sentence asks, the files go up and come down whole on a second computer.
TEST_F(SaveSyncTest, ANameNoComputerCanUnpackIsRefusedBeforeUploadOrBackup) {
    Computer desk(dir.path(), "Desk PC");
    const auto head = [&]() -> std::optional<std::string> {
        const auto slots = client->save_slots(slug);
        EXPECT_TRUE(slots.has_value());
        for (const auto& slot : slots ? slots->slots : std::vector<api::SaveSlot>{}) {
            if (slot.slot == "default" && slot.head) {
                return slot.head->id;
            }
        }
        return std::nullopt;
    };
    std::string long_name;
    for (int part = 0; part < 5; ++part) {
        long_name += std::string(205, static_cast<char>('a' + part)) + "/";
    }
    long_name += "x.sav";  // 1,034 bytes, no part longer than a file system takes
    struct Case {
        std::string label;
        std::string name;
        std::string renamed;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"a colon", "autosave 12:30.sav", "autosave 12-30.sav", "its name holds ':'"},
        {"a backslash", "slot\\1.sav", "slot-1.sav", "its name holds '\\'"},
        {"a name of more than 1,024 bytes", long_name, "long.sav",
         "its name is longer than 1,024 bytes"},
    };
    write_file(desk.saves / "ok.sav", "fine");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        fs::create_directories((desk.saves / c.name).parent_path());
        write_file(desk.saves / c.name, "made by the game");
        const auto local = files_below(desk.saves);
        const auto cloud = head();
        const auto refusal = core::CoreError::from(failures::unpackable_name,
                                                   {(desk.saves / c.name).string(), c.reason});

        const auto synced = sync(desk.engine, client.get(), slug);
        ASSERT_FALSE(synced.has_value()) << kind(synced);
        EXPECT_EQ(synced.error(), refusal);
        const auto pushed = push(desk.engine, client.get(), slug);
        ASSERT_FALSE(pushed.has_value()) << kind(pushed);
        EXPECT_EQ(pushed.error(), refusal);
        EXPECT_EQ(head(), cloud);
        EXPECT_EQ(files_below(desk.saves), local);

        fs::rename(desk.saves / c.name, desk.saves / c.renamed);
        ASSERT_EQ(kind(sync(desk.engine, client.get(), slug)), "uploaded");
    }

    // Nothing is replaced without its backup, and no backup is made that can't be restored:
    // keeping the cloud's saves, or restoring a backup, over such a name is refused first.
    Computer laptop(dir.path(), "Laptop");
    write_file(laptop.saves / "autosave 12:30.sav", "the laptop's own");
    ASSERT_EQ(kind(sync(laptop.engine, client.get(), slug)), "conflict");
    const auto laptop_local = files_below(laptop.saves);
    const auto kept = resolve(laptop.engine, *client, slug, ConflictResolution::keep_cloud);
    ASSERT_FALSE(kept.has_value()) << kind(kept);
    EXPECT_EQ(kept.error().code(), "save-name-invalid");
    EXPECT_EQ(files_below(laptop.saves), laptop_local);
    EXPECT_TRUE(list_backups(laptop.engine, slug).empty());
    EXPECT_TRUE(laptop.state().conflict.has_value());

    fs::rename(laptop.saves / "autosave 12:30.sav", laptop.saves / "autosave 12-30.sav");
    ASSERT_EQ(kind(resolve(laptop.engine, *client, slug, ConflictResolution::keep_cloud)),
              "downloaded");
    EXPECT_EQ(files_below(laptop.saves), files_below(desk.saves));
    const auto backups = list_backups(laptop.engine, slug);
    ASSERT_EQ(backups.size(), 1u);

    write_file(laptop.saves / "slot\\2.sav", "made since");
    const auto laptop_now = files_below(laptop.saves);
    const auto restored = restore(laptop.engine, slug, backups[0].id);
    ASSERT_FALSE(restored.has_value());
    EXPECT_EQ(restored.error().code(), "save-name-invalid");
    EXPECT_EQ(files_below(laptop.saves), laptop_now);
    EXPECT_EQ(list_backups(laptop.engine, slug).size(), 1u);
}

}  // namespace
}  // namespace saves::sync
