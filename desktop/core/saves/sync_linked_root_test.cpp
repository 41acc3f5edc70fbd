// The cloud-save sync with a save folder behind links: moved to another disk with a link left at
// its old path (`mv`, then `ln -s`), it is listed, synced and written where the link leads, the
// link left as the player made it; reached through a link whose drive is gone, the refusal, the
// status and keeping the cloud save name that link and make nothing through it.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "files/file_system.h"
#include "json/json.h"
#include "saves/backups.h"
#include "saves/conflicts.h"
#include "saves/status.h"
#include "saves/sync.h"
#include "sync_fixture.h"
#include "testing/fixture_required.h"
#include "testing/mounts.h"

namespace saves::sync {
namespace {

namespace fs = std::filesystem;
using core::testing::Drive;
using core::testing::folder_names;
using core::testing::Mount;
using core::testing::read_file;
using core::testing::write_file;
using test::answer;
using test::Computer;
using test::kind;
using test::SaveSyncTest;
using test::slots;
using test::slug;

constexpr std::uint64_t disk_bytes = 1024 * 1024;

// What `mv` does across file systems: the folder copied whole, then removed where it was.
void move_folder(const fs::path& from, const fs::path& to) {
    fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    fs::remove_all(from);
}

// The save folder moved with `mv` to another disk (into a folder there, or to the disk's mount
// point itself) and `ln -s` at its old path: the status lists its files as unchanged, the sync
// goes on (recording the new disk), a new save uploads and the other computer gets it, and a
// newer cloud save is downloaded into the folder the link leads to, the link kept.
TEST_F(SaveSyncTest, AFolderMovedToAnotherDiskBehindALinkSyncsOn) {
    for (const bool to_mount_point : {false, true}) {
        const std::string name = to_mount_point ? "mount" : "folder";
        SCOPED_TRACE(name);
        Computer pc(dir.path(), "pc-" + name);
        (void)sync(pc.engine, client.get(), slug);  // the cloud save of the case before
        fs::remove_all(pc.saves);
        fs::create_directories(pc.saves / "slot");
        write_file(pc.saves / "a.sav", "a of " + name);
        write_file(pc.saves / "slot" / "b.sav", "b of " + name);
        ASSERT_EQ(kind(sync(pc.engine, client.get(), slug)), "uploaded");
        Computer other(dir.path(), "other-" + name);
        ASSERT_EQ(kind(sync(other.engine, client.get(), slug)), "downloaded");
        const auto cloud = slots(*client);

        const auto disk = Mount::tmpfs(dir / ("disk-" + name), disk_bytes);
        if (!disk.mounted()) {
            TOVRIN_FIXTURE_UNAVAILABLE(disk.error());
        }
        const auto moved = to_mount_point ? disk.at() : disk.at() / "my-game";
        if (to_mount_point) {
            for (const auto& entry : fs::directory_iterator(pc.saves)) {
                move_folder(entry.path(), moved / entry.path().filename());
            }
            fs::remove(pc.saves);
        } else {
            move_folder(pc.saves, moved);
        }
        fs::create_directory_symlink(moved, pc.saves);

        const auto shown = status(pc.engine, slug);
        ASSERT_TRUE(shown.has_value()) << shown.error().message();
        EXPECT_EQ(shown->localFiles, 2u);
        EXPECT_FALSE(shown->localChanged);
        EXPECT_EQ(shown->lastError, std::nullopt);
        EXPECT_EQ(shown->lastErrorCode, std::nullopt);
        EXPECT_EQ(answer(sync(pc.engine, client.get(), slug)), "up-to-date");
        EXPECT_EQ(pc.state().syncedFileSystem, fsutil::file_system(moved));
        EXPECT_EQ(slots(*client), cloud);

        write_file(pc.saves / "c.sav", "a new save of " + name);
        EXPECT_EQ(answer(push(pc.engine, client.get(), slug)), "uploaded");
        EXPECT_EQ(read_file(moved / "c.sav"), "a new save of " + name);
        EXPECT_EQ(kind(sync(other.engine, client.get(), slug)), "downloaded");
        EXPECT_EQ(read_file(other.saves / "c.sav"), "a new save of " + name);

        write_file(other.saves / "slot" / "b.sav", "b, newer, from the other computer");
        ASSERT_EQ(kind(push(other.engine, client.get(), slug)), "uploaded");
        const auto got = sync(pc.engine, client.get(), slug);
        ASSERT_EQ(answer(got), "downloaded");
        EXPECT_TRUE(std::get<ipc::SyncDownloaded>(*got).backup.has_value());
        EXPECT_EQ(read_file(moved / "slot" / "b.sav"), "b, newer, from the other computer");
        EXPECT_EQ(fs::read_symlink(pc.saves), moved);
        EXPECT_EQ(folder_names(pc.home), std::vector<std::string>{".my-game"});
        EXPECT_EQ(folder_names(moved), (std::vector<std::string>{"a.sav", "c.sav", "slot"}));
        EXPECT_EQ(kind(sync(pc.engine, client.get(), slug)), "up-to-date");
    }
}

// The sentence of a save folder reached through `link`, which points at `target`, gone.
std::string link_broken(const Computer& pc, const fs::path& link, const fs::path& target) {
    const std::string way_on =
        ", a folder that isn't there (its drive may not be mounted), so nothing was changed and "
        "your cloud saves stay as they are. Bring that drive back, or, if it is gone for good, "
        "remove the link so the save folder can be made anew.";
    if (link == pc.saves) {
        return "The save folder " + pc.saves.string() + " is a link to " + target.string() + way_on;
    }
    return "The save folder " + pc.saves.string() + " is reached through the link " +
           link.string() + ", which points at " + target.string() + way_on;
}

// The save folder on a drive, reached through a link (its home folder's, or its own), the drive
// gone (its mount point bare or removed): the sync, the push, the status and keeping the cloud
// save name the link and where it points, nothing is made through it (nor uploaded, nor
// recorded), and the page is given a code that offers no Keep the cloud's. Either way on
// works: the drive back syncs on; the link removed, the cloud save is kept in the folder made
// anew.
TEST_F(SaveSyncTest, ALinkWhoseDriveIsGoneIsNamedAndNothingIsMadeThroughIt) {
    struct Case {
        std::string name;
        bool root_is_link;  // else the home folder is
        bool removed;       // the mount point goes with the drive
        bool drive_back;    // the way on: the drive back, or the link removed
    };
    const Case cases[] = {{"home-bare-back", false, false, true},
                          {"home-removed-unlinked", false, true, false},
                          {"root-removed-back", true, true, true},
                          {"root-bare-unlinked", true, false, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Computer pc(dir.path(), "pc-" + c.name);
        const auto media = dir / ("media-" + c.name);
        Drive drive(dir / ("store-" + c.name), media, disk_bytes);
        if (!drive.mounted()) {
            TOVRIN_FIXTURE_UNAVAILABLE(drive.error());
        }
        const auto link = c.root_is_link ? pc.saves : pc.home;
        const auto target = c.root_is_link ? media / "my-game" : media / "home";
        fs::create_directories(c.root_is_link ? target : target / ".my-game");
        fs::remove_all(link);
        fs::create_directory_symlink(target, link);
        (void)sync(pc.engine, client.get(), slug);  // the cloud save of the case before
        write_file(pc.saves / "a.sav", "on the drive " + c.name);
        ASSERT_EQ(kind(sync(pc.engine, client.get(), slug)), "uploaded");
        ASSERT_EQ(read_file(target / (c.root_is_link ? "" : ".my-game") / "a.sav"),
                  "on the drive " + c.name);
        const auto state = json::write(pc.state());
        const auto cloud = slots(*client);

        ASSERT_TRUE(drive.pull(c.removed));
        const auto refused = "save-root-link-broken: " + link_broken(pc, link, target);
        EXPECT_EQ(answer(sync(pc.engine, client.get(), slug)), refused);
        EXPECT_EQ(answer(push(pc.engine, client.get(), slug)), refused);
        const auto shown = status(pc.engine, slug);
        ASSERT_TRUE(shown.has_value()) << shown.error().message();
        EXPECT_EQ(shown->lastError, link_broken(pc, link, target));
        EXPECT_EQ(shown->lastErrorCode, "save-root-link-broken");
        EXPECT_EQ(answer(resolve(pc.engine, *client, slug, ConflictResolution::keep_cloud)),
                  refused);
        // Nothing made where the link points, nor beside it; the link as the player made it.
        EXPECT_EQ(fs::exists(media), !c.removed);
        if (!c.removed) {
            EXPECT_TRUE(fs::is_empty(media));
        }
        EXPECT_EQ(fs::read_symlink(link), target);
        if (c.root_is_link) {
            EXPECT_EQ(folder_names(pc.home), std::vector<std::string>{".my-game"});
        }
        EXPECT_EQ(slots(*client), cloud);
        auto after = pc.state();
        after.queuedAt.reset();  // the refused push keeps its upload waiting
        EXPECT_EQ(json::write(after), state);

        if (c.drive_back) {
            ASSERT_TRUE(drive.plug()) << drive.error();
            EXPECT_EQ(kind(sync(pc.engine, client.get(), slug)), "up-to-date");
            EXPECT_EQ(read_file(pc.saves / "a.sav"), "on the drive " + c.name);
            continue;
        }
        ASSERT_TRUE(fs::remove(link));
        const auto missing = status(pc.engine, slug);
        ASSERT_TRUE(missing.has_value()) << missing.error().message();
        EXPECT_EQ(missing->lastErrorCode, "save-root-missing");
        EXPECT_EQ(kind(resolve(pc.engine, *client, slug, ConflictResolution::keep_cloud)),
                  "downloaded");
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(pc.saves)));
        EXPECT_EQ(read_file(pc.saves / "a.sav"), "on the drive " + c.name);
        EXPECT_EQ(fs::exists(media), !c.removed);
        EXPECT_EQ(slots(*client), cloud);
    }
}

// A computer that never synced (a launcher set up anew, say) whose save folder, or its home
// folder, is a link to a drive that is gone: the sync that would download the cloud save and
// restoring a backup name the link and the way on, as for a folder that was synced there, and
// make nothing through it.
TEST_F(SaveSyncTest, ANeverSyncedFolderBehindALinkThatLeadsNowhereNamesTheLink) {
    for (const bool root_is_link : {true, false}) {
        const std::string name = root_is_link ? "root" : "home";
        SCOPED_TRACE(name);
        Computer pc(dir.path(), "pc-" + name);
        const auto elsewhere = dir / ("elsewhere-" + name);
        fs::create_directories(elsewhere);
        write_file(elsewhere / "a.sav", "kept elsewhere, " + name);
        const auto backup = backups::create(backups_dir(pc.engine, slug),
                                            *fingerprint(elsewhere, {}, {}), "before-restore", 0);
        ASSERT_TRUE(backup.has_value() && backup->has_value());
        const auto gone = dir / ("gone-" + name);
        const auto link = root_is_link ? pc.saves : pc.home;
        const auto target = gone / "saves";
        fs::remove_all(link);
        fs::create_directory_symlink(target, link);
        cloud_head({{"a.sav", "the cloud save of " + name}});
        const auto state = json::write(pc.state());

        const auto refused = "save-root-link-broken: " + link_broken(pc, link, target);
        const auto shown = status(pc.engine, slug);
        ASSERT_TRUE(shown);
        EXPECT_EQ(shown->lastErrorCode.value_or("") + ": " + shown->lastError.value_or(""),
                  refused);
        EXPECT_EQ(answer(sync(pc.engine, client.get(), slug)), refused);
        const auto restored = restore(pc.engine, slug, (**backup).id);
        ASSERT_FALSE(restored.has_value());
        EXPECT_EQ(answer(restored.error()), refused);
        EXPECT_FALSE(fs::exists(gone));
        EXPECT_EQ(fs::read_symlink(link), target);
        EXPECT_EQ(json::write(pc.state()), state);
    }
}

}  // namespace
}  // namespace saves::sync
