/*
 * Runs the backup functions on real files in a temporary directory, from listing and creation
 * through pruning to reading back. Tests fingerprint the save folder into a listing and pass it on
 * with a hand-picked time, so the resulting ids can be compared as exact text. Most rewrite
 * slot.sav between calls, since bytes equal to the newest backup's would return that backup
 * instead of making another. Failures are checked by error code and message, and the cases that
 * depend on folder permissions run in a child process.
 */
#include "saves/backups.h"

#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "json/json.h"
#include "saves/archive.h"
#include "testing/temp_dir.h"
#include "testing/unprivileged.h"

namespace saves {
namespace {

using core::testing::folder_names;
using core::testing::TempDir;
using core::testing::write_file;

// The backup folder lies beside the save root and SetUp leaves it uncreated, so tests can see
// whether making a backup creates it. GoogleTest builds a new fixture for each test, so no files
// carry over.
class SaveBackups : public ::testing::Test {
  protected:
    void SetUp() override {
        std::filesystem::create_directories(root());
        write_file(root() / "slot.sav", "save data");
    }
    std::filesystem::path root() const { return dir / "root"; }
    std::filesystem::path folder() const { return dir / "backups" / "my-game"; }
    // Fingerprints the root anew on each call, so a file rewritten just before is picked up.
    LocalSaves listing() const { return *fingerprint(root(), {}, {}); }

    TempDir dir;
};

TEST_F(SaveBackups, ListsOnlyWellFormedNamesNewestFirst) {
    std::filesystem::create_directories(folder());
    // Only the first two names are well formed. The others fail on the suffix, a capital letter,
    // 12 or 14 digits before the dash instead of 13, an empty reason, a digit in the reason, an
    // underscore for the dash, and a name that is nothing but the suffix.
    for (const auto* name :
         {"1700000000000-before-download.zip", "1700000000001-before-restore.zip", "notes.txt",
          "1700000000002-Before-restore.zip", "170000000000-before-restore.zip",
          "17000000000000-before-restore.zip", "1700000000003-.zip", "1700000000004-a1.zip",
          "1700000000005_x.zip", ".zip"}) {
        write_file(folder() / name, "x");
    }
    // A well-formed name is not enough: the entry must also be a regular file, which a directory
    // is not.
    std::filesystem::create_directories(folder() / "1700000000006-before-restore.zip");
    // The entry check uses stat, which follows links, so a link to a regular file is listed under
    // its own name.
    std::filesystem::create_symlink(folder() / "1700000000000-before-download.zip",
                                    folder() / "1700000000007-before-keep-cloud.zip");
    const auto listed = backups::list(folder());
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[0].id, "1700000000007-before-keep-cloud.zip");
    EXPECT_EQ(listed[1], (Backup{"1700000000001-before-restore.zip", "2023-11-14T22:13:20.001Z",
                                 "before-restore", 1}));
    EXPECT_EQ(listed[2].reason, "before-download");
    EXPECT_EQ(
        json::write(listed[1]),
        R"({"id":"1700000000001-before-restore.zip","createdAt":"2023-11-14T22:13:20.001Z","reason":"before-restore","size":1})");
    // A folder that can't be opened lists as empty, not as an error.
    EXPECT_TRUE(backups::list(dir / "none").empty());
}

TEST_F(SaveBackups, CreatePacksTheSavesAndPrunesOldestButNeverTheNewOne) {
    // The time is padded to 13 digits, which makes the text order of ids their time order.
    const auto first = backups::create(folder(), listing(), backup_before_download, 5000);
    ASSERT_TRUE(first.has_value());
    ASSERT_TRUE(first->has_value());
    EXPECT_EQ((*first)->id, "0000000005000-before-download.zip");
    write_file(root() / "slot.sav", "save data 2");
    // Other bytes in the same millisecond: the name for 5000 is taken, so the search moves on to
    // 5001.
    const auto same_ms = backups::create(folder(), listing(), backup_before_download, 5000);
    EXPECT_EQ((*same_ms)->id, "0000000005001-before-download.zip");
    // Four more make six backups, one over the limit, so the one from 5000 is pruned.
    for (int i = 0; i < 4; ++i) {
        write_file(root() / "slot.sav", "save data " + std::to_string(3 + i));
        ASSERT_TRUE(backups::create(folder(), listing(), backup_before_restore, 6000 + i));
    }
    std::vector<std::string> ids;
    for (const auto& b : backups::list(folder())) {
        ids.push_back(b.id);
    }
    EXPECT_EQ(ids, (std::vector<std::string>{
                       "0000000006003-before-restore.zip", "0000000006002-before-restore.zip",
                       "0000000006001-before-restore.zip", "0000000006000-before-restore.zip",
                       "0000000005001-before-download.zip"}));

    // The clock was set back: the new backup sorts last yet stays, the oldest other goes.
    write_file(root() / "slot.sav", "save data");
    // The time -7 is raised to 0. These bytes match the very first backup, but only the newest is
    // compared, so a copy is still made. It is the oldest of six by name; pruning skips it as the
    // one to keep and removes 5001 instead.
    const auto back = backups::create(folder(), listing(), backup_before_keep_cloud, -7);
    ASSERT_TRUE(back.has_value());
    ASSERT_TRUE(back->has_value());
    EXPECT_EQ((*back)->id, "0000000000000-before-keep-cloud.zip");
    EXPECT_EQ(folder_names(folder()),
              (std::vector<std::string>{
                  "0000000000000-before-keep-cloud.zip", "0000000006000-before-restore.zip",
                  "0000000006001-before-restore.zip", "0000000006002-before-restore.zip",
                  "0000000006003-before-restore.zip"}));

    const auto bytes = backups::read(folder(), (*back)->id);
    ASSERT_TRUE(bytes.has_value());
    const auto files = unpack(*bytes);
    ASSERT_TRUE(files.has_value());
    EXPECT_EQ(*files, (std::vector<UnpackedFile>{{"slot.sav", "save data"}}));
}

// A sync whose replace fails after its backup is tried again and again with the same files:
// no attempt makes a second copy of them, and none but a completed one prunes.
TEST_F(SaveBackups, SameFilesAsTheNewestBackupMakeNoCopyAndOnlyPruneFrees) {
    // Filled at the front, so it runs newest first like the listing.
    std::vector<std::string> older;
    for (int i = 0; i < 5; ++i) {
        write_file(root() / "slot.sav", "older " + std::to_string(i));
        const auto made = backups::make(folder(), listing(), backup_before_download, 1000 + i);
        ASSERT_TRUE(made.has_value() && made->has_value());
        older.insert(older.begin(), (*made)->id);
    }
    write_file(root() / "slot.sav", "current");
    std::optional<Backup> current;
    // Each attempt passes a later time, yet gets the first attempt's backup back, id included.
    for (int attempt = 0; attempt < 5; ++attempt) {
        SCOPED_TRACE(attempt);
        const auto made =
            backups::make(folder(), listing(), backup_before_download, 2000 + attempt);
        ASSERT_TRUE(made.has_value() && made->has_value());
        if (!current) {
            current = **made;
        }
        EXPECT_EQ(**made, *current);
    }
    EXPECT_EQ(current->id, "0000000002000-before-download.zip");
    auto ids = [&] {
        std::vector<std::string> listed;
        for (const auto& b : backups::list(folder())) {
            listed.push_back(b.id);
        }
        return listed;
    };
    // All six remain, one over the limit, because make leaves pruning to its caller.
    std::vector<std::string> all = older;
    all.insert(all.begin(), current->id);
    EXPECT_EQ(ids(), all);

    // Equal files under another reason are the same backup; other bytes are a new one.
    const auto restore = backups::make(folder(), listing(), backup_before_restore, 3000);
    EXPECT_EQ(**restore, *current);
    write_file(root() / "other.sav", "x");
    // Millisecond 3000 is still free, since the call before it wrote nothing.
    const auto changed = backups::make(folder(), listing(), backup_before_restore, 3000);
    EXPECT_EQ((*changed)->id, "0000000003000-before-restore.zip");

    // Seven backups stand here; pruning to five removes the two oldest, older[4] and older[3].
    backups::prune(folder(), current->id);
    EXPECT_EQ(ids(), (std::vector<std::string>{"0000000003000-before-restore.zip", current->id,
                                               older[0], older[1], older[2]}));
}

TEST_F(SaveBackups, EmptySavesMakeNoBackup) {
    // Fingerprinting a missing folder gives a listing without files, and make returns on that
    // before it creates the backup folder.
    const auto created =
        backups::create(folder(), *fingerprint(dir / "none", {}, {}), backup_before_restore, 1);
    ASSERT_TRUE(created.has_value());
    EXPECT_FALSE(created->has_value());
    EXPECT_FALSE(std::filesystem::exists(folder()));
}

TEST_F(SaveBackups, CreateFailsWhenTheFolderCannotBeMade) {
    // The parent of the backup folder is now a plain file, so creating the directories fails.
    write_file(dir / "backups", "a file where the folder should be");
    const auto created = backups::create(folder(), listing(), backup_before_restore, 1);
    ASSERT_FALSE(created.has_value());
    EXPECT_EQ(created.error().code(), "backup-failed");
    EXPECT_TRUE(created.error().message().starts_with("The local saves couldn't be backed up: "));
}

// Every case runs as an unprivileged user (the tests may run as root, who searches any
// folder), in a child that the alarm ends should it spin on a name.
TEST_F(SaveBackups, AFolderThatCannotTakeANewNameFailsTheBackupAtOnce) {
    namespace fs = std::filesystem;
    // Lets the unprivileged child reach the folders below.
    fs::permissions(dir.path(), fs::perms::all);
    // A folder nobody may search.
    const fs::path unsearchable = dir / "backups" / "unsearchable";
    fs::create_directories(unsearchable);
    // Without an execute bit, looking up any name inside fails with a permission error, which must
    // end the search for a free name.
    fs::permissions(unsearchable, fs::perms::owner_read | fs::perms::owner_write |
                                      fs::perms::group_read | fs::perms::others_read);
    // A folder whose path leaves no room for a backup's name.
    fs::path deep = dir / "backups";
    // At most 20 bytes are left, while the backup's name alone takes 32. The folder itself can
    // still be made.
    constexpr std::size_t deep_length = PATH_MAX - 20;
    while (deep.native().size() < deep_length) {
        // Components stay at 200 bytes or fewer, so it is the whole path that is too long, not one
        // name.
        deep /= std::string(std::min<std::size_t>(200, deep_length - deep.native().size()), 'd');
    }
    fs::create_directories(deep);
    // A file where the folder should be.
    const fs::path file = dir / "backups" / "file";
    write_file(file, "not a folder");

    const LocalSaves saves = listing();
    const std::vector<std::pair<fs::path, std::string>> cases = {
        {unsearchable, "Permission denied"},
        {deep, "File name too long"},
        {file, "Not a directory"},
    };
    for (const auto& [folder, reason] : cases) {
        const auto answer = core::testing::as_unprivileged_user([&] {
            ::alarm(20);
            const auto created = backups::create(folder, saves, backup_before_restore, 1);
            return created ? std::string("created")
                           : created.error().code() + ": " + created.error().message();
        });
        EXPECT_EQ(answer, "backup-failed: The local saves couldn't be backed up: " + reason)
            << folder.native().substr(0, 120);
    }
    // Gives the owner the search right back once the cases are done.
    fs::permissions(unsearchable, fs::perms::owner_all);
}

TEST_F(SaveBackups, ReadsOnlyListedIds) {
    ASSERT_TRUE(backups::create(folder(), listing(), backup_before_restore, 1));
    write_file(dir / "backups" / "0000000000009-before-restore.zip", "other game's");
    // The third id leads to the real file written above, outside the folder. Ids are compared as
    // text with the listed ones before any path is built from them, so it is refused like a
    // missing backup.
    for (const auto* id :
         {"0000000000002-before-restore.zip", "0000000000001-before-restore",
          "../0000000000009-before-restore.zip", "x/../0000000000001-before-restore.zip"}) {
        SCOPED_TRACE(id);
        const auto bytes = backups::read(folder(), id);
        ASSERT_FALSE(bytes.has_value());
        EXPECT_EQ(bytes.error(), (core::CoreError{"not-found", "There is no such backup."}));
    }
}

}  // namespace
}  // namespace saves
