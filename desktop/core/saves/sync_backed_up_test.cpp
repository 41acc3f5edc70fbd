// A download or a restore replaces only what it backed up first, in the folder it listed. A
// save folder on a drive that comes back while the cloud save downloads is not written into,
// and files that the new files take the place of but the listing leaves out (the patterns skip
// them) go into the backup before they are replaced.
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "json/json.h"
#include "saves/backups.h"
#include "saves/conflicts.h"
#include "saves/failures.h"
#include "saves/status.h"
#include "saves/sync.h"
#include "sync_fixture.h"
#include "testing/fixture_required.h"
#include "testing/mounts.h"
#include "testing/stuck_drive.h"

namespace saves::sync {
namespace {

namespace fs = std::filesystem;
using core::testing::Drive;
using core::testing::read_file;
using core::testing::write_file;
using test::answer;
using test::Computer;
using test::drive_away;
using test::kind;
using test::SaveSyncTest;
using test::slots;
using test::slug;

constexpr std::uint64_t drive_bytes = 1024 * 1024;
constexpr std::string_view storage_get = "GET /storage/saves/{revisionId}";

// The files of a backup, by name.
std::map<std::string, std::string> backed_up(const Computer& pc, const std::optional<Backup>& b) {
    std::map<std::string, std::string> files;
    if (!b) {
        return files;
    }
    const auto bytes = backups::read(backups_dir(pc.engine, slug), b->id);
    const auto unpacked = bytes ? unpack(*bytes) : std::unexpected(bytes.error());
    for (const auto& file : unpacked.value_or(std::vector<UnpackedFile>{})) {
        files[file.name] = file.data;
    }
    return files;
}

class BackedUpTest : public SaveSyncTest {
  protected:
    // How many storage downloads of a save the server has begun.
    std::uint64_t downloads_begun() {
        const auto stats = json::parse(server->control(net::Method::get, "/stats"));
        const json::Value* requests = stats ? stats->find("requests") : nullptr;
        const json::Value* count = requests ? requests->find(std::string(storage_get)) : nullptr;
        return count && count->is_number() ? count->as_u64() : 0;
    }

    // Waits until the server has begun one more download; false when `running` ended first or
    // the generous hang guard passed.
    template <typename Result>
    bool download_begun_after(std::uint64_t before, const std::future<Result>& running) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (downloads_begun() <= before) {
            if (running.wait_for(std::chrono::milliseconds(20)) == std::future_status::ready ||
                std::chrono::steady_clock::now() > until) {
                return false;
            }
        }
        return true;
    }
};

// "Keep the cloud's" for a drive gone for good, the save folder below the drive's mount point
// (the mount point removed as automounters do, left bare, or reached, bare, through a link in the
// home folder), and the player plugs the drive back while the cloud save comes slowly: the drive's
// unsynced save stays on it, nothing is recorded as in step, the upload keeps waiting, and with
// the drive back it goes. A drive back without the save folder (moved elsewhere on it) gets
// none made on it either: the folder above is on another file system than when listed.
TEST_F(BackedUpTest, TheDrivePluggedBackWhileTheCloudSaveDownloadsKeepsItsSave) {
    enum class Mounted { at_home_removed, at_home_bare, behind_home_link };
    struct Case {
        std::string name;
        Mounted how;
        bool folder_on_drive = true;
    };
    const Case cases[] = {{"removed", Mounted::at_home_removed},
                          {"bare", Mounted::at_home_bare},
                          {"link", Mounted::behind_home_link},
                          {"bare-moved", Mounted::at_home_bare, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Computer pc(dir.path(), "pc-" + c.name);
        fs::path mount_point = pc.home;
        fs::remove_all(pc.home);
        if (c.how == Mounted::behind_home_link) {
            mount_point = dir.path() / ("media-" + c.name);
            fs::create_directory_symlink(mount_point, pc.home);
        }
        const auto store = dir.path() / ("drive-" + c.name);
        Drive drive(store, mount_point, drive_bytes);
        if (!drive.mounted()) {
            TOVRIN_FIXTURE_UNAVAILABLE(drive.error());
        }
        fs::create_directories(pc.saves);
        const auto caught_up = kind(sync(pc.engine, client.get(), slug));
        ASSERT_TRUE(caught_up == "up-to-date" || caught_up == "downloaded") << caught_up;
        write_file(pc.saves / "a.sav", "the first hour on " + c.name);
        ASSERT_EQ(kind(sync(pc.engine, client.get(), slug)), "uploaded");
        write_file(pc.saves / "a.sav", "forty-one hours on " + c.name);
        ASSERT_EQ(kind(push(pc.engine, nullptr, slug)), "queued");
        const auto state = json::write(pc.state());
        const auto cloud = slots(*client);
        const auto backups = list_backups(pc.engine, slug);

        // Behind the link the mount point stays: with it gone the link would point at nothing,
        // which keeping the cloud save refuses before any download (sync_linked_root_test).
        ASSERT_TRUE(drive.pull(c.how == Mounted::at_home_removed));
        ASSERT_EQ(answer(sync(pc.engine, client.get(), slug)),
                  "save-root-missing: " + drive_away(pc));
        const auto on_drive = store / (c.folder_on_drive ? ".my-game" : "moved");
        if (!c.folder_on_drive) {
            fs::rename(store / ".my-game", on_drive);
        }
        // The archive comes at a few bytes a second: seconds for the player to plug the drive.
        fault(R"({"match":{"route":"/storage/saves/{revisionId}","method":"GET"},"times":1,)"
              R"("bytesPerSecond":60})");
        const auto before = downloads_begun();
        auto kept = std::async(std::launch::async, [&] {
            return resolve(pc.engine, *client, slug, ConflictResolution::keep_cloud);
        });
        const bool begun = download_begun_after(before, kept);
        const bool plugged = drive.plug();
        const auto result = kept.get();
        ASSERT_TRUE(begun);
        ASSERT_TRUE(plugged) << drive.error();

        EXPECT_EQ(answer(result), "save-root-missing: " + drive_away(pc));
        EXPECT_EQ(read_file(on_drive / "a.sav"), "forty-one hours on " + c.name);
        EXPECT_EQ(fs::exists(pc.saves), c.folder_on_drive);
        EXPECT_EQ(json::write(pc.state()), state);
        EXPECT_EQ(list_backups(pc.engine, slug), backups);
        EXPECT_EQ(slots(*client), cloud);
        if (!c.folder_on_drive) {
            continue;
        }

        EXPECT_EQ(kind(push(pc.engine, client.get(), slug)), "uploaded");
        Computer other(dir.path(), "other-" + c.name);
        ASSERT_EQ(kind(sync(other.engine, client.get(), slug)), "downloaded");
        EXPECT_EQ(read_file(other.saves / "a.sav"), "forty-one hours on " + c.name);
    }
}

// The save folder's drive stops answering while the cloud save comes slowly: the sync ends after
// the bound with the sentence that names the folder, before anything is backed up, replaced or
// recorded. With the drive back, the next sync downloads the cloud save.
TEST_F(BackedUpTest, ADriveThatStopsAnsweringWhileTheCloudSaveComesIsGivenUpOn) {
    const fs::path home = fs::canonical(dir.path()) / "home-stuck";
    const fs::path saves = home / ".my-game";
    core::testing::StuckDrive drive(dir.path() / "store", saves);
    if (!drive.mounted()) {
        TOVRIN_FIXTURE_UNAVAILABLE(drive.error());
    }
    const SaveSync engine(dir.path() / "data-stuck" / "play", "stuck",
                          roots::SaveRootDirs{home, home / "Documents", roots::OsKind::linux},
                          std::make_shared<test::StepClock>(), {}, std::chrono::seconds(1));
    ASSERT_TRUE(record_rules(engine, slug, test::rules(), test::platform));
    write_file(saves / "a.sav", "mine");
    ASSERT_EQ(kind(sync(engine, client.get(), slug)), "uploaded");
    cloud_head({{"a.sav", "theirs"}});
    const std::string state = read_file(state_path(engine.play_dir(), slug));

    fault(R"({"match":{"route":"/storage/saves/{revisionId}","method":"GET"},"times":1,)"
          R"("bytesPerSecond":60})");
    const auto before = downloads_begun();
    auto synced = std::async(std::launch::async, [&] { return sync(engine, client.get(), slug); });
    const bool begun = download_begun_after(before, synced);
    drive.stop();
    EXPECT_TRUE(test::ends_within(synced, drive, std::chrono::seconds(60)))
        << "the download waited for the save folder that doesn't answer";
    const auto result = synced.get();
    ASSERT_TRUE(begun);
    EXPECT_EQ(answer(result),
              "save-root-not-answering: " +
                  base::fill(failures::root_not_answering.sentence, {saves.string()}));
    EXPECT_EQ(read_file(state_path(engine.play_dir(), slug)), state);
    EXPECT_TRUE(list_backups(engine, slug).empty());

    drive.resume();
    EXPECT_EQ(test::answer_once_answering(engine, *client), "downloaded");
    EXPECT_EQ(read_file(saves / "a.sav"), "theirs");
}

// A file the patterns leave out (the game's rules skip "*.tmp") where the cloud save has one of
// that name: the download backs it up before replacing it, a repeated download of such files
// goes on as ever, and a restore backs up what it replaces the same way.
TEST_F(BackedUpTest, FilesTheNewFilesReplaceAreBackedUpFirst) {
    Computer pc(dir.path(), "pc");
    write_file(pc.saves / "a.sav", "mine");
    ASSERT_EQ(kind(sync(pc.engine, client.get(), slug)), "uploaded");
    write_file(pc.saves / "notes.tmp", "the player's own notes");
    ASSERT_EQ(kind(sync(pc.engine, client.get(), slug)), "up-to-date");

    cloud_head({{"a.sav", "theirs"}, {"notes.tmp", "their notes"}});
    const auto first = sync(pc.engine, client.get(), slug);
    ASSERT_EQ(kind(first), "downloaded") << answer(first);
    const auto first_backup = std::get<ipc::SyncDownloaded>(*first).backup;
    EXPECT_EQ(backed_up(pc, first_backup),
              (std::map<std::string, std::string>{{"a.sav", "mine"},
                                                  {"notes.tmp", "the player's own notes"}}));
    EXPECT_EQ(read_file(pc.saves / "notes.tmp"), "their notes");

    cloud_head({{"a.sav", "theirs again"}, {"notes.tmp", "their notes again"}});
    const auto again = sync(pc.engine, client.get(), slug);
    ASSERT_EQ(kind(again), "downloaded") << answer(again);
    EXPECT_EQ(
        backed_up(pc, std::get<ipc::SyncDownloaded>(*again).backup),
        (std::map<std::string, std::string>{{"a.sav", "theirs"}, {"notes.tmp", "their notes"}}));
    EXPECT_EQ(read_file(pc.saves / "notes.tmp"), "their notes again");

    ASSERT_TRUE(first_backup.has_value());
    const auto restored = restore(pc.engine, slug, first_backup->id);
    ASSERT_TRUE(restored.has_value()) << restored.error().message();
    EXPECT_EQ(read_file(pc.saves / "notes.tmp"), "the player's own notes");
    EXPECT_EQ(backed_up(pc, *restored),
              (std::map<std::string, std::string>{{"a.sav", "theirs again"},
                                                  {"notes.tmp", "their notes again"}}));
}

// What the game writes or deletes while the cloud save comes (the server holds it a moment).
class WhileItDownloadsTest : public BackedUpTest {
  protected:
    // Syncs `pc` to the cloud head, doing `meanwhile` once the archive was asked for.
    std::expected<ipc::SyncOutcome, core::CoreError> sync_doing(
        const Computer& pc, const std::function<void()>& meanwhile) {
        fault(R"({"match":{"route":"/storage/saves/{revisionId}","method":"GET"},"times":1,)"
              R"("latencyMs":1500})");
        const auto before = downloads_begun();
        auto synced =
            std::async(std::launch::async, [&] { return sync(pc.engine, client.get(), slug); });
        EXPECT_TRUE(download_begun_after(before, synced));
        meanwhile();
        return synced.get();
    }
};

// A file the game saves while the download runs is not taken for part of the cloud save: it
// stays, and counts as this computer's change, which the next sync uploads.
TEST_F(WhileItDownloadsTest, AFileWrittenMeanwhileIsALocalChange) {
    Computer pc(dir.path(), "pc");
    write_file(pc.saves / "a.sav", "mine");
    ASSERT_EQ(kind(sync(pc.engine, client.get(), slug)), "uploaded");
    cloud_head({{"a.sav", "theirs"}});

    const auto downloaded =
        sync_doing(pc, [&] { write_file(pc.saves / "new.sav", "saved while it downloads"); });
    ASSERT_EQ(answer(downloaded), "downloaded");
    EXPECT_EQ(read_file(pc.saves / "a.sav"), "theirs");
    const auto shown = status(pc.engine, slug);
    ASSERT_TRUE(shown.has_value()) << answer(shown.error());
    EXPECT_TRUE(shown->localChanged);
    EXPECT_EQ(kind(sync(pc.engine, client.get(), slug)), "uploaded");
    Computer other(dir.path(), "other");
    ASSERT_EQ(kind(sync(other.engine, client.get(), slug)), "downloaded");
    EXPECT_EQ(read_file(other.saves / "new.sav"), "saved while it downloads");
}

// A save file deleted while the download runs can't be backed up: the download is refused with
// a sentence that names the file and says the saves were kept, and nothing else changes.
TEST_F(WhileItDownloadsTest, AFileDeletedMeanwhileIsNamed) {
    Computer pc(dir.path(), "pc");
    write_file(pc.saves / "a.sav", "mine");
    write_file(pc.saves / "b.sav", "mine too");
    ASSERT_EQ(kind(sync(pc.engine, client.get(), slug)), "uploaded");
    cloud_head({{"a.sav", "theirs"}});
    const std::string state = read_file(state_path(pc.engine.play_dir(), slug));

    const auto refused = sync_doing(pc, [&] { fs::remove(pc.saves / "b.sav"); });
    EXPECT_EQ(answer(refused),
              "io: " + base::fill(failures::file_gone.sentence, {(pc.saves / "b.sav").string()}));
    EXPECT_EQ(read_file(pc.saves / "a.sav"), "mine");
    EXPECT_EQ(read_file(state_path(pc.engine.play_dir(), slug)), state);
    EXPECT_TRUE(list_backups(pc.engine, slug).empty());
}

}  // namespace
}  // namespace saves::sync
