// The cloud-save sync with a save folder on a drive of its own (a tmpfs mounted at the save
// root) that is away: the bare mount point left empty, or the mount point removed as desktop
// automounters do. Neither is the player deleting every save: the cloud and the other computers
// keep theirs, and nothing is made at the missing path. A folder this computer never synced
// and one the player emptied are still synced as ever.
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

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
#include "testing/temp_dir.h"

namespace saves::sync {
namespace {

namespace fs = std::filesystem;
using core::testing::Mount;
using core::testing::read_file;
using core::testing::write_file;
using test::answer;
using test::Computer;
using test::drive_at;
using test::drive_away;
using test::kind;
using test::SaveSyncTest;
using test::slots;
using test::slug;

constexpr std::uint64_t drive_bytes = 1024 * 1024;

std::string text(const SyncState& state) {
    return json::write(state);
}

// The state file as the launcher wrote it before it recorded the save folder's file system.
void forget_file_system(const Computer& pc) {
    const auto path = state_path(pc.engine.play_dir(), slug);
    auto state = json::parse(read_file(path));
    ASSERT_TRUE(state.has_value());
    state->as_object().erase("syncedFileSystem");
    write_file(path, json::write_value(*state, json::Style::pretty));
}

// Takes the drive away: unmounted, and with `removed` its mount point gone too.
void take_away(Mount& drive, bool removed) {
    ASSERT_TRUE(drive.unmount());
    if (removed) {
        ASSERT_TRUE(fs::remove(drive.at()));
    }
}

// The drive away both ways, also with a state written before the launcher recorded the save
// folder's file system: the sync, the push (with and without a connection) and the status say
// so; the cloud head, the other computer's saves and this computer's state stay as they are, a
// waiting upload keeps waiting, and nothing is made where the folder was. With the drive back
// the waiting upload goes.
TEST_F(SaveSyncTest, ASaveDriveThatIsAwayIsNoLocalChange) {
    struct Case {
        std::string name;
        bool removed;
        bool state_from_before;
    };
    const Case cases[] = {{"bare", false, false}, {"removed", true, false}, {"old", true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Computer pc(dir.path(), "pc-" + c.name);
        auto drive = drive_at(pc);
        if (!drive.mounted()) {
            TOVRIN_FIXTURE_UNAVAILABLE(drive.error());
        }
        const auto caught_up = kind(sync(pc.engine, client.get(), slug));
        ASSERT_TRUE(caught_up == "up-to-date" || caught_up == "downloaded") << caught_up;
        write_file(pc.saves / "a.sav", "progress on " + c.name);
        ASSERT_EQ(kind(sync(pc.engine, client.get(), slug)), "uploaded");
        Computer other(dir.path(), "other-" + c.name);
        ASSERT_EQ(kind(sync(other.engine, client.get(), slug)), "downloaded");
        // More progress, waiting for a connection.
        write_file(pc.saves / "b.sav", "more on " + c.name);
        ASSERT_EQ(kind(push(pc.engine, nullptr, slug)), "queued");
        if (c.state_from_before) {
            forget_file_system(pc);
        }
        const auto state = pc.state();
        const auto cloud = slots(*client);

        ASSERT_TRUE(drive.pull(c.removed));
        const auto away = drive_away(pc);
        EXPECT_EQ(answer(sync(pc.engine, client.get(), slug)), "save-root-missing: " + away);
        EXPECT_EQ(answer(sync(pc.engine, nullptr, slug)), "save-root-missing: " + away);
        EXPECT_EQ(answer(push(pc.engine, client.get(), slug)), "save-root-missing: " + away);
        EXPECT_EQ(answer(push(pc.engine, nullptr, slug)), "save-root-missing: " + away);
        const auto shown = status(pc.engine, slug);
        ASSERT_TRUE(shown.has_value()) << shown.error().message();
        EXPECT_TRUE(shown->enabled);
        EXPECT_EQ(shown->root, pc.saves.string());
        EXPECT_FALSE(shown->localChanged);
        EXPECT_EQ(shown->localFiles, 0u);
        EXPECT_EQ(shown->queuedAt, state.queuedAt);
        EXPECT_EQ(shown->lastError, away);

        EXPECT_EQ(text(pc.state()), text(state));
        EXPECT_EQ(list_states(pc.engine), std::vector<std::string>{std::string(slug)});
        EXPECT_EQ(fs::exists(pc.saves), !c.removed);
        EXPECT_EQ(slots(*client), cloud);
        EXPECT_EQ(kind(sync(other.engine, client.get(), slug)), "up-to-date");
        EXPECT_EQ(read_file(other.saves / "a.sav"), "progress on " + c.name);

        // The drive is back, with the files it held.
        ASSERT_TRUE(drive.plug()) << drive.error();
        EXPECT_EQ(kind(push(pc.engine, client.get(), slug)), "uploaded");
        EXPECT_EQ(kind(sync(other.engine, client.get(), slug)), "downloaded");
        EXPECT_EQ(read_file(other.saves / "b.sav"), "more on " + c.name);
    }
}

// A conflict recorded before the drive went away is not resolved from the drive's side while
// it is away: keeping both makes nothing at the missing path, keeping this computer's uploads no
// empty save, and the conflict stays for when the drive is back. Nor is a backup restored there.
// (Keeping the cloud's is the way on from a drive gone for good: see sync_other_disk_test.)
TEST_F(SaveSyncTest, AConflictIsNotResolvedIntoASaveDriveThatIsAway) {
    const std::optional<ConflictResolution> choices[] = {
        ConflictResolution::keep_both, ConflictResolution::keep_local, std::nullopt};
    for (const auto choice : choices) {
        const std::string name(choice ? json::enum_text(*choice) : "restore");
        SCOPED_TRACE(name);
        Computer pc(dir.path(), "pc-" + name);
        auto drive = Mount::tmpfs(pc.saves, drive_bytes);
        if (!drive.mounted()) {
            TOVRIN_FIXTURE_UNAVAILABLE(drive.error());
        }
        const auto caught_up = kind(sync(pc.engine, client.get(), slug));
        ASSERT_TRUE(caught_up == "up-to-date" || caught_up == "downloaded") << caught_up;
        write_file(pc.saves / "a.sav", "mine " + name);
        ASSERT_EQ(kind(sync(pc.engine, client.get(), slug)), "uploaded");
        const auto backup = backups::create(backups_dir(pc.engine, slug),
                                            *fingerprint(pc.saves, {}, {}), "before-restore", 0);
        ASSERT_TRUE(backup.has_value() && backup->has_value());
        write_file(pc.saves / "a.sav", "mine again " + name);
        cloud_head({{"a.sav", "theirs " + name}});
        ASSERT_EQ(kind(sync(pc.engine, client.get(), slug)), "conflict");
        const auto state = pc.state();
        const auto cloud = slots(*client);

        take_away(drive, true);
        if (choice) {
            EXPECT_EQ(answer(resolve(pc.engine, *client, slug, *choice)),
                      "save-root-missing: " + drive_away(pc));
        } else {
            const auto restored = restore(pc.engine, slug, (**backup).id);
            EXPECT_EQ(restored ? "restored" : restored.error().message(), drive_away(pc));
        }
        EXPECT_FALSE(fs::exists(fs::symlink_status(pc.saves)));
        EXPECT_EQ(text(pc.state()), text(state));
        EXPECT_EQ(slots(*client), cloud);
    }
}

// The drive pulled while an upload is on its way (the push after a game's exit, the player
// unplugging the drive at once): the revision is recorded with the file system its files were
// listed on, not the bare mount point found once the transfer is done, so the next sync still
// finds the drive away instead of uploading the empty folder. The steps are the push's own.
TEST_F(SaveSyncTest, ADrivePulledDuringAnUploadIsStillMissedAfterwards) {
    Computer pc(dir.path(), "pc");
    auto drive = Mount::tmpfs(pc.saves, drive_bytes);
    if (!drive.mounted()) {
        TOVRIN_FIXTURE_UNAVAILABLE(drive.error());
    }
    write_file(pc.saves / "a.sav", "progress");
    ASSERT_EQ(kind(sync(pc.engine, client.get(), slug)), "uploaded");
    write_file(pc.saves / "b.sav", "more progress");
    auto state = pc.state();
    const auto roots = resolve_roots(pc.engine, state);
    ASSERT_TRUE(roots.has_value() && roots->has_value());
    const auto local = list_root(**roots);
    ASSERT_TRUE(local.has_value());
    const auto uploaded =
        upload(pc.engine, *client, slug, state.slot, state.baseRevisionId, *local);
    ASSERT_TRUE(uploaded.has_value());
    take_away(drive, false);
    ASSERT_EQ(kind(apply_upload(pc.engine, slug, state, *local, uploaded)), "uploaded");
    const auto cloud = slots(*client);

    EXPECT_EQ(answer(sync(pc.engine, client.get(), slug)), "save-root-missing: " + drive_away(pc));
    EXPECT_EQ(slots(*client), cloud);
}

// Beside the drive away, what was always synced still is: a computer that never synced the
// folder downloads into it and makes it, and a folder the player emptied, on the home disk or
// on the drive while it is there, uploads that nothing is left. A folder the player deleted is
// refused until it is made again on its own disk (made again on another, it still is), or until
// the player keeps the cloud save, as the refusal says.
TEST_F(SaveSyncTest, OnlyAFolderSyncedWithFilesThatIsNoLongerThereIsMissed) {
    cloud_head({{"a.sav", "from the cloud"}});
    Computer fresh(dir.path(), "new");
    ASSERT_TRUE(fs::remove(fresh.saves));
    EXPECT_EQ(kind(sync(fresh.engine, client.get(), slug)), "downloaded");
    EXPECT_EQ(read_file(fresh.saves / "a.sav"), "from the cloud");

    Computer home(dir.path(), "home");
    ASSERT_EQ(kind(sync(home.engine, client.get(), slug)), "downloaded");
    // The player deletes the folder itself: refused like a drive away, until the folder is made
    // again; then it is the player's emptied folder.
    ASSERT_EQ(fs::remove_all(home.saves), 2U);
    EXPECT_EQ(answer(sync(home.engine, client.get(), slug)),
              "save-root-missing: " + drive_away(home));
    // Only this check needs a disk of its own: without one, the checks after it still run and
    // the test reports the skip at the end.
    std::optional<std::string> unmounted;
    {
        const auto other_disk = Mount::tmpfs(home.saves, drive_bytes);
        if (other_disk.mounted()) {
            EXPECT_EQ(answer(sync(home.engine, client.get(), slug)),
                      "save-root-missing: " + drive_away(home));
        } else {
            unmounted = other_disk.error();
        }
    }
    ASSERT_TRUE(fs::remove(home.saves));
    ASSERT_EQ(kind(resolve(home.engine, *client, slug, ConflictResolution::keep_cloud)),
              "downloaded");
    EXPECT_EQ(read_file(home.saves / "a.sav"), "from the cloud");
    ASSERT_EQ(fs::remove_all(home.saves), 2U);
    ASSERT_TRUE(fs::create_directory(home.saves));
    EXPECT_EQ(kind(sync(home.engine, client.get(), slug)), "uploaded");
    EXPECT_EQ(kind(sync(fresh.engine, client.get(), slug)), "downloaded");
    EXPECT_FALSE(fs::exists(fresh.saves / "a.sav"));

    Computer drive_pc(dir.path(), "drive");
    const auto drive = Mount::tmpfs(drive_pc.saves, drive_bytes);
    if (!drive.mounted()) {
        TOVRIN_FIXTURE_UNAVAILABLE(drive.error());
    }
    ASSERT_EQ(kind(sync(drive_pc.engine, client.get(), slug)), "downloaded");
    write_file(drive_pc.saves / "a.sav", "on the drive");
    ASSERT_EQ(kind(sync(drive_pc.engine, client.get(), slug)), "uploaded");
    ASSERT_TRUE(fs::remove(drive_pc.saves / "a.sav"));
    EXPECT_EQ(kind(push(drive_pc.engine, client.get(), slug)), "uploaded");
    EXPECT_EQ(client->save_slots(slug)->slots.at(0).head->deviceName, "drive");
    if (unmounted) {
        TOVRIN_FIXTURE_UNAVAILABLE(*unmounted);
    }
}

// The save folder moved to a new disk of its own with its files (a new home disk), in step
// there, then emptied by the player on that disk: that is the player's change, uploaded like
// any other, not a drive that is away.
TEST_F(SaveSyncTest, AFolderMovedToANewDiskWithItsFilesAndEmptiedThereUploads) {
    Computer pc(dir.path(), "pc");
    write_file(pc.saves / "a.sav", "progress");
    ASSERT_EQ(kind(sync(pc.engine, client.get(), slug)), "uploaded");
    Computer other(dir.path(), "other");
    ASSERT_EQ(kind(sync(other.engine, client.get(), slug)), "downloaded");
    const auto drive = Mount::tmpfs(pc.saves, drive_bytes);
    if (!drive.mounted()) {
        TOVRIN_FIXTURE_UNAVAILABLE(drive.error());
    }
    write_file(pc.saves / "a.sav", "progress");
    ASSERT_EQ(kind(sync(pc.engine, client.get(), slug)), "up-to-date");

    ASSERT_TRUE(fs::remove(pc.saves / "a.sav"));
    EXPECT_EQ(answer(sync(pc.engine, client.get(), slug)), "uploaded");
    EXPECT_EQ(kind(sync(other.engine, client.get(), slug)), "downloaded");
    EXPECT_FALSE(fs::exists(other.saves / "a.sav"));
}

// The drive was pulled before the push after the game's exit: the push is refused and its
// upload waits, as one offline does, so the waiting-upload pass takes it up. Once the drive is
// back, what the game saved on it goes, and when it saved nothing the wait is over all the same.
TEST_F(SaveSyncTest, APushRefusedWithTheDriveAwayWaitsUntilItIsBack) {
    struct Case {
        std::string name;
        bool removed;
        bool saved;
    };
    const Case cases[] = {{"bare", false, true}, {"removed", true, true}, {"unsaved", true, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Computer pc(dir.path(), "pc-" + c.name);
        auto drive = drive_at(pc);
        if (!drive.mounted()) {
            TOVRIN_FIXTURE_UNAVAILABLE(drive.error());
        }
        (void)sync(pc.engine, client.get(), slug);
        write_file(pc.saves / "a.sav", "progress " + c.name);
        ASSERT_EQ(kind(sync(pc.engine, client.get(), slug)), "uploaded");
        if (c.saved) {
            write_file(pc.saves / "b.sav", "saved at exit " + c.name);
        }
        ASSERT_TRUE(drive.pull(c.removed));
        const auto cloud = slots(*client);

        EXPECT_EQ(answer(push(pc.engine, client.get(), slug)),
                  "save-root-missing: " + drive_away(pc));
        EXPECT_TRUE(pc.stored().queuedAt.has_value());
        EXPECT_EQ(list_states(pc.engine), std::vector<std::string>{std::string(slug)});
        EXPECT_EQ(slots(*client), cloud);
        EXPECT_EQ(fs::exists(pc.saves), !c.removed);

        ASSERT_TRUE(drive.plug()) << drive.error();
        for (const auto& waiting : list_states(pc.engine)) {
            EXPECT_EQ(kind(push(pc.engine, client.get(), waiting)),
                      c.saved ? "uploaded" : "up-to-date");
        }
        EXPECT_EQ(list_states(pc.engine), std::vector<std::string>{});
        const auto shown = status(pc.engine, slug);
        ASSERT_TRUE(shown.has_value()) << shown.error().message();
        EXPECT_EQ(shown->queuedAt, std::nullopt);
        if (!c.saved) {
            EXPECT_EQ(slots(*client), cloud);
            continue;
        }
        Computer other(dir.path(), "other-" + c.name);
        ASSERT_EQ(kind(sync(other.engine, client.get(), slug)), "downloaded");
        EXPECT_EQ(read_file(other.saves / "b.sav"), "saved at exit " + c.name);
    }
}

// The drive pulled while the cloud save downloads (after it was listed, before its files are
// replaced): the download answers that the folder isn't there as it was, writes nothing where
// it was (no folder made again, nothing in the bare mount point) and records nothing.
TEST_F(SaveSyncTest, ADrivePulledDuringADownloadIsToldAndNothingIsWritten) {
    for (const bool removed : {false, true}) {
        SCOPED_TRACE(removed ? "removed" : "bare");
        Computer pc(dir.path(), removed ? "pc-removed" : "pc-bare");
        auto drive = drive_at(pc);
        if (!drive.mounted()) {
            TOVRIN_FIXTURE_UNAVAILABLE(drive.error());
        }
        (void)sync(pc.engine, client.get(), slug);
        write_file(pc.saves / "a.sav", removed ? "progress removed" : "progress bare");
        ASSERT_EQ(kind(sync(pc.engine, client.get(), slug)), "uploaded");
        cloud_head({{"a.sav", "newer"}});
        const auto head = *client->save_slots(slug)->slots.at(0).head;
        auto state = pc.state();
        const auto roots = resolve_roots(pc.engine, state);
        ASSERT_TRUE(roots.has_value() && roots->has_value());
        const auto local = list_root(**roots);
        ASSERT_TRUE(local.has_value());
        const auto before = text(pc.state());

        ASSERT_TRUE(drive.pull(removed));
        const auto got =
            download(pc.engine, *client, slug, head, state, *local, **roots, "before-download");
        EXPECT_EQ(got ? std::string("downloaded") : answer(got.error()),
                  "save-root-missing: " + drive_away(pc));
        EXPECT_EQ(fs::exists(pc.saves), !removed);
        if (!removed) {
            EXPECT_TRUE(fs::is_empty(pc.saves));
        }
        EXPECT_EQ(text(pc.state()), before);
    }
}

// A save folder on a drive that stops answering (bindfs, its daemon stopped): the listing gives
// up after the bound with the sentence that says so, and lists the folder once it answers again.
// The exit while a sync lists a save folder part of which is on a drive that doesn't answer (its
// slots, a share mounted inside it): the exit's stop ends the wait at once with the sentence,
// well before the bound, and nothing is recorded.
TEST_F(SaveSyncTest, TheExitEndsTheWaitForASaveFolderThatDoesNotAnswer) {
    const fs::path home = fs::canonical(dir.path()) / "home-stuck";
    const fs::path saves = home / ".my-game";
    core::testing::StuckDrive drive(dir.path() / "store", saves / "slots");
    if (!drive.mounted()) {
        TOVRIN_FIXTURE_UNAVAILABLE(drive.error());
    }
    write_file(saves / "slots" / "slot1.sav", "progress");
    std::stop_source exit;
    const SaveSync engine(dir.path() / "data-stuck" / "play", "stuck",
                          roots::SaveRootDirs{home, home / "Documents", roots::OsKind::linux},
                          std::make_shared<test::StepClock>(), exit.get_token());
    ASSERT_TRUE(record_rules(engine, slug, test::rules(), test::platform));
    ASSERT_TRUE(sync(engine, client.get(), slug));
    const fs::path state_file = state_path(engine.play_dir(), slug);
    const std::string before = read_file(state_file);

    drive.stop();
    auto synced = std::async(std::launch::async, [&] { return sync(engine, client.get(), slug); });
    std::this_thread::sleep_for(std::chrono::seconds(1));
    exit.request_stop();
    // Well below the bound of 30 s.
    EXPECT_TRUE(test::ends_within(synced, drive, std::chrono::seconds(15)))
        << "the sync waited for the save folder after the exit";
    const auto refused = synced.get();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              base::fill(failures::root_not_answering.sentence, {saves.string()}));
    EXPECT_EQ(read_file(state_file), before);
}

// What an operation on the game's saves answered: "CODE: MESSAGE" for a failure, as the status
// says why nothing syncs; the outcome's kind, "done" or "status" otherwise.
using Operation = std::function<std::string(const SaveSync&)>;

// Runs `operation` and gives its answer; resumes the drive when it is still waiting after a
// guard far above the bound, so a hang fails the test instead of holding it.
std::string answer_of(const Operation& operation, const SaveSync& engine,
                      core::testing::StuckDrive& drive) {
    auto answered = std::async(std::launch::async, [&] { return operation(engine); });
    EXPECT_TRUE(test::ends_within(answered, drive, std::chrono::seconds(20)))
        << "the operation waited for the save folder that doesn't answer";
    return answered.get();
}

// The save folder itself on a drive that stops answering, or the home folder above it: every
// operation resolves the folder's path before it lists it, and each ends after the bound with
// the sentence that names the folder, the sync lock let go and nothing recorded; once the first
// gave up, the others give up at once. The exit ends the wait at once too. With the drive back,
// the sync goes on.
TEST_F(SaveSyncTest, ASaveFolderOnADriveThatDoesNotAnswerEndsEveryOperationAfterTheBound) {
    const std::vector<std::pair<std::string, Operation>> operations = {
        {"sync", [&](const SaveSync& e) { return answer(sync(e, client.get(), slug)); }},
        {"push", [&](const SaveSync& e) { return answer(push(e, client.get(), slug)); }},
        {"status",
         [](const SaveSync& e) {
             const auto shown = status(e, slug);
             if (!shown) {
                 return answer(shown.error());
             }
             return shown->lastErrorCode.value_or("none") + ": " + shown->lastError.value_or("");
         }},
        {"keep cloud",
         [&](const SaveSync& e) {
             const auto kept = resolve(e, *client, slug, ConflictResolution::keep_cloud);
             return answer(kept);
         }},
        {"restore",
         [](const SaveSync& e) {
             const auto restored = restore(e, slug, "0000000000000-before-download");
             return restored ? std::string("done") : answer(restored.error());
         }},
    };
    struct Case {
        std::string name;
        bool root_itself;  // else the home folder above it is the drive's mount point
    };
    const Case cases[] = {{"the save folder", true}, {"the home folder above it", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path base = fs::canonical(dir.path()) / ("stuck-" + std::to_string(&c - cases));
        const fs::path home = base / "home";
        const fs::path saves = home / ".my-game";
        core::testing::StuckDrive drive(base / "store", c.root_itself ? saves : home);
        if (!drive.mounted()) {
            TOVRIN_FIXTURE_UNAVAILABLE(drive.error());
        }
        // Synced before it stops: the cloud's saves, those of the case before, are here.
        fs::create_directories(saves);
        const roots::SaveRootDirs dirs{home, home / "Documents", roots::OsKind::linux};
        const auto clock = std::make_shared<test::StepClock>();
        const SaveSync engine(base / "data" / "play", "stuck", dirs, clock, {},
                              std::chrono::seconds(1));
        ASSERT_TRUE(record_rules(engine, slug, test::rules(), test::platform));
        ASSERT_TRUE(sync(engine, client.get(), slug));
        const fs::path state_file = state_path(engine.play_dir(), slug);
        const std::string before = read_file(state_file);
        const std::string refused =
            "save-root-not-answering: " +
            base::fill(failures::root_not_answering.sentence, {saves.string()});

        drive.stop();
        for (const auto& [name, operation] : operations) {
            SCOPED_TRACE(name);
            EXPECT_EQ(answer_of(operation, engine, drive), refused);
        }
        EXPECT_EQ(read_file(state_file), before);

        // The exit, long before the bound of a launcher that waits its full time.
        std::stop_source exit;
        const SaveSync leaving(base / "data" / "play", "stuck", dirs, clock, exit.get_token());
        auto synced = std::async(std::launch::async,
                                 [&] { return answer(sync(leaving, client.get(), slug)); });
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        exit.request_stop();
        EXPECT_TRUE(test::ends_within(synced, drive, std::chrono::seconds(15)))
            << "the sync waited for the save folder after the exit";
        EXPECT_EQ(synced.get(), refused);
        EXPECT_EQ(read_file(state_file), before);

        // The touches left waiting end once the drive answers; the sync goes on after them.
        drive.resume();
        write_file(saves / "slot1.sav", "progress with " + c.name);
        EXPECT_EQ(test::answer_once_answering(engine, *client), "uploaded");
    }
}

TEST(SaveRootNotAnswering, TheListingIsBoundedAndListsAgainOnceItAnswers) {
    core::testing::TempDir temp;
    const fs::path root = fs::canonical(temp.path());
    core::testing::StuckDrive drive(root / "store", root / "share");
    if (!drive.mounted()) {
        TOVRIN_FIXTURE_UNAVAILABLE(drive.error());
    }
    const fs::path saves = root / "share" / "saves";
    fs::create_directories(saves);
    write_file(saves / "slot1.sav", "progress");
    const SaveRoots location{saves, {"**"}, {}};
    const fsutil::Patience patience{std::chrono::seconds(1), {}, nullptr};
    const auto first = list_root(location, patience);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->files.size(), 1u);

    drive.stop();
    auto listed = std::async(std::launch::async, [&] { return list_root(location, patience); });
    EXPECT_TRUE(test::ends_within(listed, drive, std::chrono::seconds(20)))
        << "the listing waited for the drive that doesn't answer";
    const auto refused = listed.get();
    ASSERT_FALSE(refused);
    // Not the drive-away code: the page offers no way on that would write there.
    EXPECT_EQ(refused.error().code(), "save-root-not-answering");
    EXPECT_EQ(refused.error().message(),
              base::fill(failures::root_not_answering.sentence, {saves.string()}));

    drive.resume();
    const auto again = list_root(location, {std::chrono::seconds(30), {}, nullptr});
    ASSERT_TRUE(again);
    EXPECT_EQ(again->files.size(), 1u);
}

}  // namespace
}  // namespace saves::sync
