// The cloud-save sync on a disk that fills up, each on a small file system of its own: a
// download that can't be written costs no older backup; a download, an upload or rules this
// computer can't record are held and written once there is room, so more play is no conflict;
// and an upload whose record a restart lost is found in step.
#include <string>

#include <gtest/gtest.h>

#include "saves/archive.h"
#include "saves/backups.h"
#include "saves/conflicts.h"
#include "saves/status.h"
#include "saves/sync.h"
#include "sync_fixture.h"
#include "testing/fixture_required.h"
#include "testing/mounts.h"

namespace saves::sync {
namespace {

using core::testing::read_file;
using core::testing::SmallDisk;
using core::testing::write_file;
using test::Computer;
using test::kind;
using test::SaveSyncTest;
using test::slug;

constexpr std::size_t small_disk_bytes = 1024 * 1024;

// The sync before a launch and the push after an exit, each on a computer of its own.
struct Way {
    std::string computer;
    std::expected<ipc::SyncOutcome, core::CoreError> (*run)(const SaveSync&, const api::ApiClient*,
                                                            std::string_view);
};
const Way launch_and_exit[] = {{"launch", &sync::sync}, {"exit", &sync::push}};

std::vector<UnpackedFile> backed_up(const Computer& pc, const Backup& backup) {
    const auto bytes = backups::read(backups_dir(pc.engine, slug), backup.id);
    EXPECT_TRUE(bytes.has_value()) << backup.id;
    return bytes ? unpack(*bytes).value_or(std::vector<UnpackedFile>{})
                 : std::vector<UnpackedFile>{};
}

// Five different backups, the oldest a save that existed only on this computer; then the save
// disk is full and sync after sync fails to write the cloud's files. None of them makes a copy
// of what the one before backed up, none prunes (nor does a failed restore), and once there is
// room the download completes.
TEST_F(SaveSyncTest, DownloadsThatFailOnAFullSaveDiskCostNoOlderBackup) {
    SmallDisk disk(dir / "home-pc", small_disk_bytes);
    if (!disk.mounted()) {
        TOVRIN_FIXTURE_UNAVAILABLE(disk.error());
    }
    Computer pc(dir.path(), "pc");

    write_file(pc.saves / "a.sav", "only on this computer");
    cloud_head({{"a.sav", "cloud 1"}});
    ASSERT_EQ(kind(sync(pc.engine, client.get(), slug)), "conflict");
    ASSERT_EQ(kind(resolve(pc.engine, *client, slug, ConflictResolution::keep_cloud)),
              "downloaded");
    for (int i = 2; i <= 5; ++i) {
        cloud_head({{"a.sav", "cloud " + std::to_string(i)}});
        ASSERT_EQ(kind(sync(pc.engine, client.get(), slug)), "downloaded");
    }
    const auto older = list_backups(pc.engine, slug);
    ASSERT_EQ(older.size(), max_backups);
    ASSERT_EQ(backed_up(pc, older.back()),
              (std::vector<UnpackedFile>{{"a.sav", "only on this computer"}}));

    cloud_head({{"a.sav", "cloud 6"}, {"more/b.sav", "new"}});
    ASSERT_TRUE(disk.fill());
    for (int attempt = 0; attempt < 5; ++attempt) {
        SCOPED_TRACE(attempt);
        EXPECT_EQ(kind(sync(pc.engine, client.get(), slug)), "error io");
        EXPECT_EQ(read_file(pc.saves / "a.sav"), "cloud 5");
    }
    // The older five, and one backup of the files the download is to replace.
    const auto kept = list_backups(pc.engine, slug);
    ASSERT_EQ(kept.size(), max_backups + 1);
    EXPECT_EQ(std::vector<Backup>(kept.begin() + 1, kept.end()), older);
    EXPECT_EQ(backed_up(pc, kept.front()), (std::vector<UnpackedFile>{{"a.sav", "cloud 5"}}));
    // Nor does a restore that can't write: the oldest backup is still there to restore.
    EXPECT_FALSE(restore(pc.engine, slug, older.back().id).has_value());
    EXPECT_EQ(list_backups(pc.engine, slug), kept);
    EXPECT_EQ(read_file(pc.saves / "a.sav"), "cloud 5");

    disk.free();
    const auto done = sync(pc.engine, client.get(), slug);
    ASSERT_EQ(kind(done), "downloaded");
    EXPECT_EQ(std::get<ipc::SyncDownloaded>(*done).backup, kept.front());
    EXPECT_EQ(read_file(pc.saves / "a.sav"), "cloud 6");
    EXPECT_EQ(read_file(pc.saves / "more" / "b.sav"), "new");
    // A completed download makes room as ever: the five newest stay.
    EXPECT_EQ(list_backups(pc.engine, slug),
              std::vector<Backup>(kept.begin(), kept.begin() + max_backups));
}

// The upload reaches the cloud but its record can't be written on the full data disk: the push
// says so, and once there is room the next sync or push finds the cloud head equal to the local
// files: in step, no conflict and no second upload.
TEST_F(SaveSyncTest, AnUploadTheDataDiskCouldNotRecordIsInStepOnceThereIsRoom) {
    for (const auto& c : launch_and_exit) {
        SCOPED_TRACE(c.computer);
        SmallDisk disk(dir / ("data-" + c.computer), small_disk_bytes);
        if (!disk.mounted()) {
            TOVRIN_FIXTURE_UNAVAILABLE(disk.error());
        }
        Computer pc(dir.path(), c.computer);
        const auto caught_up = kind(sync(pc.engine, client.get(), slug));
        ASSERT_TRUE(caught_up == "up-to-date" || caught_up == "downloaded") << caught_up;
        write_file(pc.saves / "a.sav", "played on " + c.computer);
        const auto before = pc.state();

        ASSERT_TRUE(disk.fill());
        const auto pushed = push(pc.engine, client.get(), slug);
        ASSERT_FALSE(pushed.has_value());
        const auto folder = state_path(pc.engine.play_dir(), slug).parent_path();
        EXPECT_EQ(pushed.error().code(), "io");
        EXPECT_EQ(pushed.error().message(),
                  "Your saves were uploaded to the cloud, but the launcher couldn't record the "
                  "upload on this computer because the disk that holds " +
                      folder.string() +
                      " is full. Free some space there; the next sync then finds your saves "
                      "already in the cloud.");
        EXPECT_EQ(pc.stored(), before);
        const auto slots = client->save_slots(slug);
        ASSERT_TRUE(slots.has_value());
        const auto head = slots->slots.at(0).head;
        ASSERT_TRUE(head.has_value());
        EXPECT_EQ(head->deviceName, c.computer);
        EXPECT_EQ(pc.state().baseRevisionId, head->id);  // held

        disk.free();
        EXPECT_EQ(kind(c.run(pc.engine, client.get(), slug)), "up-to-date");
        const auto after = pc.state();
        EXPECT_FALSE(after.conflict.has_value());
        EXPECT_EQ(after.baseRevisionId, head->id);
        EXPECT_EQ(after.syncedFingerprint,
                  fingerprint(pc.saves, {{"**"}}, {{"*.tmp"}})->fingerprint);
        EXPECT_EQ(kind(sync(pc.engine, client.get(), slug)), "up-to-date");
        EXPECT_EQ(kind(push(pc.engine, client.get(), slug)), "up-to-date");
        EXPECT_EQ(client->save_slots(slug)->slots.at(0).head, head);
    }
}

// Both sides moved while the data disk is full, found by the sync before a launch or by a push
// the cloud refuses: the conflict can't be recorded, but it is held and stands, so nothing is
// played or uploaded over it before the player chooses; once there is room it is on file.
TEST_F(SaveSyncTest, AConflictTheDataDiskCouldNotRecordStands) {
    for (const auto& c : launch_and_exit) {
        SCOPED_TRACE(c.computer);
        SmallDisk disk(dir / ("data-" + c.computer), small_disk_bytes);
        if (!disk.mounted()) {
            TOVRIN_FIXTURE_UNAVAILABLE(disk.error());
        }
        Computer pc(dir.path(), c.computer);
        const auto caught_up = kind(sync(pc.engine, client.get(), slug));
        ASSERT_TRUE(caught_up == "up-to-date" || caught_up == "downloaded") << caught_up;
        write_file(pc.saves / "a.sav", "mine on " + c.computer);
        cloud_head({{"a.sav", "theirs for " + c.computer}});

        ASSERT_TRUE(disk.fill());
        EXPECT_EQ(kind(c.run(pc.engine, client.get(), slug)), "conflict");
        EXPECT_EQ(kind(sync(pc.engine, client.get(), slug)), "conflict");
        EXPECT_FALSE(pc.stored().conflict.has_value());
        disk.free();
        EXPECT_EQ(kind(push(pc.engine, client.get(), slug)), "conflict");
        EXPECT_TRUE(pc.stored().conflict.has_value());
        EXPECT_EQ(read_file(pc.saves / "a.sav"), "mine on " + c.computer);
    }
}

// Keeping this computer's side of a conflict uploads it, but the full data disk can't record
// that: the failure says so. Once there is room the held record is written and the conflict is
// gone; after a restart that lost it, choosing again finds the head equal to the local files,
// in step with no second upload, not a conflict with itself.
TEST_F(SaveSyncTest, AKeepLocalTheDataDiskCouldNotRecordIsInStepOnceThereIsRoom) {
    for (const bool restart : {false, true}) {
        const std::string name = restart ? "restarted" : "running";
        SCOPED_TRACE(name);
        SmallDisk disk(dir / ("data-" + name), small_disk_bytes);
        if (!disk.mounted()) {
            TOVRIN_FIXTURE_UNAVAILABLE(disk.error());
        }
        auto pc = std::make_unique<Computer>(dir.path(), name);
        write_file(pc->saves / "a.sav", "mine " + name);
        cloud_head({{"a.sav", "theirs"}});
        ASSERT_EQ(kind(sync(pc->engine, client.get(), slug)), "conflict");

        ASSERT_TRUE(disk.fill());
        const auto kept = resolve(pc->engine, *client, slug, ConflictResolution::keep_local);
        ASSERT_FALSE(kept.has_value());
        const auto folder = state_path(pc->engine.play_dir(), slug).parent_path();
        EXPECT_EQ(kept.error().code(), "io");
        EXPECT_EQ(kept.error().message(),
                  "Your saves were uploaded to the cloud, but the launcher couldn't record the "
                  "upload on this computer because the disk that holds " +
                      folder.string() +
                      " is full. Free some space there: the launcher records it at the next sync "
                      "or when it closes. Should the conflict still show after that, choose to "
                      "keep this computer's saves again; they are not uploaded twice.");
        const auto head = client->save_slots(slug)->slots.at(0).head;
        ASSERT_TRUE(head.has_value());
        EXPECT_EQ(head->deviceName, name);
        EXPECT_TRUE(pc->stored().conflict.has_value());

        disk.free();
        if (restart) {
            pc = std::make_unique<Computer>(dir.path(), name);
            ASSERT_EQ(kind(sync(pc->engine, client.get(), slug)), "conflict");
            const auto again = resolve(pc->engine, *client, slug, ConflictResolution::keep_local);
            ASSERT_EQ(kind(again), "uploaded");
            EXPECT_EQ(std::get<ipc::SyncUploaded>(*again).revisionId, head->id);
        } else {
            EXPECT_EQ(kind(sync(pc->engine, client.get(), slug)), "up-to-date");
        }
        const auto after = pc->stored();
        EXPECT_FALSE(after.conflict.has_value());
        EXPECT_EQ(after.baseRevisionId, head->id);
        EXPECT_EQ(kind(sync(pc->engine, client.get(), slug)), "up-to-date");
        EXPECT_EQ(client->save_slots(slug)->slots.at(0).head, head);
        EXPECT_EQ(read_file(pc->saves / "a.sav"), "mine " + name);
    }
}

// A download (a new computer's first sync) and an upload (a push after exit) that the full data
// disk could not record are held; the game then saves again, and once there is room the next
// sync uploads on top of that transfer: no conflict with the cloud revision the files came from
// nor with this computer's own upload. While held, the status shows the held record.
TEST_F(SaveSyncTest, ATransferTheDataDiskCouldNotRecordIsHeldThroughMorePlay) {
    for (const bool download : {true, false}) {
        const std::string name = download ? "downloader" : "uploader";
        SCOPED_TRACE(name);
        SmallDisk disk(dir / ("data-" + name), small_disk_bytes);
        if (!disk.mounted()) {
            TOVRIN_FIXTURE_UNAVAILABLE(disk.error());
        }
        Computer pc(dir.path(), name);
        if (download) {
            cloud_head({{"a.sav", "from the cloud"}});
        } else {
            const auto caught_up = kind(sync(pc.engine, client.get(), slug));
            ASSERT_TRUE(caught_up == "up-to-date" || caught_up == "downloaded") << caught_up;
            write_file(pc.saves / "a.sav", "played on " + name);
        }
        const auto before = pc.stored();
        const auto folder = state_path(pc.engine.play_dir(), slug).parent_path().string();

        ASSERT_TRUE(disk.fill());
        const auto moved =
            download ? sync(pc.engine, client.get(), slug) : push(pc.engine, client.get(), slug);
        ASSERT_FALSE(moved.has_value());
        EXPECT_EQ(moved.error().code(), "io");
        EXPECT_EQ(moved.error().message(),
                  download ? "The cloud save was downloaded, but the launcher couldn't record the "
                             "download on this computer because the disk that holds " +
                                 folder +
                                 " is full. Free some space there before you close the "
                                 "launcher: it records the download at the next sync or when it "
                                 "closes."
                           : "Your saves were uploaded to the cloud, but the launcher couldn't "
                             "record the upload on this computer because the disk that holds " +
                                 folder +
                                 " is full. Free some space there; the next sync then finds your "
                                 "saves already in the cloud.");
        const auto head = client->save_slots(slug)->slots.at(0).head;
        ASSERT_TRUE(head.has_value());
        EXPECT_EQ(pc.stored(), before);
        EXPECT_EQ(pc.state().baseRevisionId, head->id);
        const auto shown = status(pc.engine, slug);
        ASSERT_TRUE(shown.has_value());
        EXPECT_EQ(shown->baseRevisionId, head->id);
        EXPECT_FALSE(shown->localChanged);
        // Still full: a sync with nothing to move says that nothing is recorded yet.
        const auto still = sync(pc.engine, client.get(), slug);
        ASSERT_FALSE(still.has_value());
        EXPECT_EQ(still.error().code(), "io");
        EXPECT_TRUE(still.error().message().starts_with(
            "The launcher couldn't record the state of this game's cloud saves on this computer "
            "because the disk that holds " +
            folder + " is full."))
            << still.error().message();

        write_file(pc.saves / "a.sav", "played on " + name + " again");
        disk.free();
        const auto next = sync(pc.engine, client.get(), slug);
        EXPECT_EQ(kind(next), "uploaded");
        if (kind(next) != "uploaded") {
            continue;  // the other case still shows what it does
        }
        const auto newer = client->save_slots(slug)->slots.at(0).head;
        ASSERT_TRUE(newer.has_value());
        EXPECT_EQ(newer->parentId, head->id);
        EXPECT_EQ(newer->deviceName, name);
        EXPECT_EQ(pc.stored().baseRevisionId, newer->id);
        EXPECT_FALSE(pc.stored().conflict.has_value());
        EXPECT_EQ(kind(sync(pc.engine, client.get(), slug)), "up-to-date");
        EXPECT_EQ(read_file(pc.saves / "a.sav"), "played on " + name + " again");
    }
}

// Rules the full data disk could not store are held: the syncs use them (never "disabled"), and
// say that nothing is recorded until there is room; then they are stored with the rest.
TEST_F(SaveSyncTest, RulesTheDataDiskCouldNotStoreAreUsedAndStoredOnceThereIsRoom) {
    SmallDisk disk(dir / "data-pc", small_disk_bytes);
    if (!disk.mounted()) {
        TOVRIN_FIXTURE_UNAVAILABLE(disk.error());
    }
    ASSERT_TRUE(disk.fill());
    Computer pc(dir.path(), "pc");  // records the rules
    EXPECT_FALSE(pc.stored().rules.has_value());
    const auto shown = status(pc.engine, slug);
    ASSERT_TRUE(shown.has_value());
    EXPECT_TRUE(shown->enabled);

    const auto nothing = sync(pc.engine, client.get(), slug);
    EXPECT_EQ(kind(nothing), "error io");
    write_file(pc.saves / "a.sav", "mine");
    const auto pushed = push(pc.engine, client.get(), slug);
    EXPECT_EQ(kind(pushed), "error io");
    const auto head = client->save_slots(slug)->slots.at(0).head;
    ASSERT_TRUE(head.has_value());

    disk.free();
    EXPECT_EQ(kind(sync(pc.engine, client.get(), slug)), "up-to-date");
    const auto stored = pc.stored();
    EXPECT_EQ(stored.rules, test::rules());
    EXPECT_EQ(stored.platform, test::platform);
    EXPECT_EQ(stored.baseRevisionId, head->id);
}

}  // namespace
}  // namespace saves::sync
