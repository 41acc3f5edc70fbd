// The player's choice in a save conflict acts on the files the conflict showed. Files that
// changed since it was found (the save drive plugged back, a new game at a bare mount point, or
// a conflict stored before the launcher recorded what it was found on) are shown again with
// nothing uploaded, downloaded or backed up; chosen again, the choice acts on them. A conflict
// found in a folder the launcher no longer uses is forgotten by the choices and the restore, as
// by the syncs and the status.
#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "json/json.h"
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

namespace fs = std::filesystem;
using core::testing::read_file;
using core::testing::write_file;
using test::answer;
using test::Computer;
using test::drive_at;
using test::Files;
using test::files_below;
using test::kind;
using test::SaveSyncTest;
using test::slots;
using test::slug;

std::uint64_t total_bytes(const Files& files) {
    std::uint64_t total = 0;
    for (const auto& [name, data] : files) {
        total += data.size();
    }
    return total;
}

// What a backup holds, by name.
Files backed_up(const Computer& pc, const Backup& backup) {
    Files held;
    const auto bytes = backups::read(backups_dir(pc.engine, slug), backup.id);
    const auto files = bytes ? unpack(*bytes) : std::unexpected(bytes.error());
    EXPECT_TRUE(files.has_value()) << files.error().message();
    for (const auto& f : files ? *files : std::vector<UnpackedFile>{}) {
        held[f.name] = f.data;
    }
    return held;
}

// A save folder's files and the SHA-256 of the archive they pack into.
struct Packed {
    Files files;
    std::string sha256;
};

Packed packed(const fs::path& root) {
    const auto listed = fingerprint(root, {}, {});
    const auto archive = listed ? pack(*listed) : std::unexpected(listed.error());
    EXPECT_TRUE(archive.has_value()) << archive.error().message();
    return {files_below(root), archive ? archive_sha256(*archive) : std::string()};
}

// A choice of this computer's side, or both, acted on `here`: the other computer downloads it,
// or it is a slot of its own and the cloud's files (`there`) are used here.
void expect_kept(const Computer& pc, const Computer& other, const api::ApiClient& client,
                 ConflictResolution choice,
                 const std::expected<ipc::SyncOutcome, core::CoreError>& chosen, const Packed& here,
                 const Files& there) {
    if (choice == ConflictResolution::keep_local) {
        ASSERT_EQ(kind(chosen), "uploaded");
        EXPECT_EQ(kind(sync(other.engine, &client, slug)), "downloaded");
        EXPECT_EQ(files_below(other.saves), here.files);
    } else {
        ASSERT_EQ(kind(chosen), "kept-both");
        EXPECT_EQ(files_below(pc.saves), there);
        const auto& kept = std::get<ipc::SyncKeptBoth>(*chosen);
        const auto listed = client.save_slots(slug);
        ASSERT_TRUE(listed.has_value());
        const auto slot = std::ranges::find(listed->slots, kept.localSlot, &api::SaveSlot::slot);
        ASSERT_NE(slot, listed->slots.end());
        ASSERT_TRUE(slot->head.has_value());
        EXPECT_EQ(slot->head->sha256, here.sha256);
    }
    EXPECT_FALSE(pc.state().conflict.has_value());
}

// `pc` uploads `synced`, `other` downloads it and uploads a newer save over it.
void synced_then_moved_on_elsewhere(const Computer& pc, const Computer& other,
                                    const api::ApiClient& client, const std::string& synced) {
    (void)sync(pc.engine, &client, slug);
    write_file(pc.saves / "a.sav", synced);
    EXPECT_EQ(kind(sync(pc.engine, &client, slug)), "uploaded");
    EXPECT_EQ(kind(sync(other.engine, &client, slug)), "downloaded");
    write_file(other.saves / "a.sav", "newer on the other computer, " + synced);
    EXPECT_EQ(kind(sync(other.engine, &client, slug)), "uploaded");
}

// The state file as the launcher wrote it before it recorded what a conflict was found on.
void forget_what_the_conflict_was_found_on(const Computer& pc) {
    const auto path = state_path(pc.engine.play_dir(), slug);
    auto state = json::parse(read_file(path));
    ASSERT_TRUE(state.has_value());
    ASSERT_NE(state->as_object().find("conflict"), nullptr);
    state->as_object().erase("conflictFingerprint");
    state->as_object().erase("conflictFileSystem");
    write_file(path, json::write_value(*state, json::Style::pretty));
}

// The conflict found, then the folder changed before the choice: the choice records the conflict
// anew with what stands there now and answers it, so the dialog shows it; the cloud, the other
// computer's files, this computer's files and its backups stay as they were. Chosen again, it
// acts on those files. Keeping the cloud's backs up what stands, so it acts at once.
TEST_F(SaveSyncTest, AChoiceOnFilesThatChangedSinceTheConflictShowsItAgain) {
    enum class Since {
        drive_back,         // found on the game's autosave on the system disk, the drive then back
        new_game_at_mount,  // found on the drive, then a new game saved at its bare mount point
        stored_before,      // nothing changed, but the conflict was stored by an older version
    };
    struct Case {
        std::string name;
        Since since;
        ConflictResolution choice;
    };
    const Case cases[] = {
        {"back-local", Since::drive_back, ConflictResolution::keep_local},
        {"back-both", Since::drive_back, ConflictResolution::keep_both},
        {"back-cloud", Since::drive_back, ConflictResolution::keep_cloud},
        {"mount-local", Since::new_game_at_mount, ConflictResolution::keep_local},
        {"before-local", Since::stored_before, ConflictResolution::keep_local},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Computer pc(dir.path(), "pc-" + c.name);
        auto drive = drive_at(pc);
        if (!drive.mounted()) {
            TOVRIN_FIXTURE_UNAVAILABLE(drive.error());
        }
        Computer other(dir.path(), "other-" + c.name);
        synced_then_moved_on_elsewhere(pc, other, *client, "synced on the drive, " + c.name);

        if (c.since == Since::drive_back) {
            ASSERT_TRUE(drive.pull(true));
            fs::create_directories(pc.saves);  // the game's own mkdir -p
            write_file(pc.saves / "a.sav", "autosave");
            ASSERT_EQ(kind(push(pc.engine, client.get(), slug)), "conflict");
            ASSERT_TRUE(drive.plug()) << drive.error();
        } else {
            write_file(pc.saves / "a.sav", "played on the drive, " + c.name);
            ASSERT_EQ(kind(sync(pc.engine, client.get(), slug)), "conflict");
            if (c.since == Since::new_game_at_mount) {
                ASSERT_TRUE(drive.pull(false));
                write_file(pc.saves / "c.sav", "a new game at the mount point");
            } else {
                forget_what_the_conflict_was_found_on(pc);
            }
        }
        const auto found = *pc.state().conflict;
        const auto here_packed = packed(pc.saves);
        const auto& here = here_packed.files;
        const auto there = files_below(other.saves);
        const auto cloud = slots(*client);

        const auto chosen = resolve(pc.engine, *client, slug, c.choice);
        if (c.choice == ConflictResolution::keep_cloud) {
            ASSERT_EQ(kind(chosen), "downloaded");
            EXPECT_EQ(files_below(pc.saves), there);
            const auto& backup = std::get<ipc::SyncDownloaded>(*chosen).backup;
            ASSERT_TRUE(backup.has_value());
            EXPECT_EQ(backed_up(pc, *backup), here);
            EXPECT_EQ(slots(*client), cloud);
            continue;
        }
        EXPECT_EQ(kind(chosen), "conflict");
        if (!chosen || !std::holds_alternative<ipc::SyncConflict>(*chosen)) {
            continue;
        }
        const auto& shown = std::get<ipc::SyncConflict>(*chosen).conflict;
        EXPECT_EQ(pc.state().conflict, shown);
        EXPECT_EQ(shown.local.size, total_bytes(here));
        EXPECT_EQ(shown.cloud, found.cloud);
        EXPECT_NE(shown.detectedAt, found.detectedAt);
        EXPECT_EQ(slots(*client), cloud);
        EXPECT_EQ(files_below(pc.saves), here);
        EXPECT_TRUE(list_backups(pc.engine, slug).empty());
        EXPECT_EQ(kind(sync(other.engine, client.get(), slug)), "up-to-date");
        EXPECT_EQ(files_below(other.saves), there);

        const auto again = resolve(pc.engine, *client, slug, c.choice);
        expect_kept(pc, other, *client, c.choice, again, here_packed, there);
    }
}

// A play with cloud saves skipped past a recorded conflict changes this computer's files. The
// dialog opened after it shows them as they are (the cloud side as found), and one press of a
// choice acts on them; a change after the dialog showed them is still refused. While the game
// runs nothing is looked at: the record is shown as it stands.
TEST_F(SaveSyncTest, TheDialogAfterAPlayPastAConflictShowsThisComputerAsItIs) {
    struct Case {
        std::string name;
        ConflictResolution choice;
        bool changed_after_shown = false;
    };
    const Case cases[] = {
        {"local", ConflictResolution::keep_local},
        {"both", ConflictResolution::keep_both},
        {"local-changed-after", ConflictResolution::keep_local, true},
    };
    const auto not_running = [] { return GameRuns::no; };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Computer pc(dir.path(), "pc-" + c.name);
        Computer other(dir.path(), "other-" + c.name);
        synced_then_moved_on_elsewhere(pc, other, *client, "synced, " + c.name);
        write_file(pc.saves / "a.sav", "played here, " + c.name);
        ASSERT_EQ(kind(sync(pc.engine, client.get(), slug)), "conflict");
        const auto found = *pc.state().conflict;

        // The play past it: the game saves more, and a slot of its own.
        write_file(pc.saves / "a.sav", "played on past the conflict, much further, " + c.name);
        write_file(pc.saves / "b.sav", "a second slot");
        const auto while_running = look_again(pc.engine, slug, [] { return GameRuns::yes; });
        ASSERT_TRUE(while_running.has_value()) << while_running.error().message();
        EXPECT_EQ(*while_running, found);

        const auto listed = fingerprint(pc.saves, {}, {});
        ASSERT_TRUE(listed.has_value());
        const auto view = look_again(pc.engine, slug, not_running);
        ASSERT_TRUE(view.has_value()) << view.error().message();
        ASSERT_TRUE(view->has_value());
        EXPECT_EQ((*view)->local.size, total_size(*listed));
        EXPECT_EQ((*view)->local.time, newest_change_text(*listed));
        EXPECT_EQ((*view)->cloud, found.cloud);
        EXPECT_EQ(pc.state().conflict, **view);
        // Shown again unchanged, it is the same view.
        EXPECT_EQ(look_again(pc.engine, slug, not_running), view);

        if (c.changed_after_shown) {
            write_file(pc.saves / "c.sav", "saved after the dialog showed the sides");
            EXPECT_EQ(kind(resolve(pc.engine, *client, slug, c.choice)), "conflict");
            EXPECT_EQ(kind(sync(other.engine, client.get(), slug)), "up-to-date");
            ASSERT_TRUE(look_again(pc.engine, slug, not_running).has_value());
        }
        const auto here = packed(pc.saves);
        const auto there = files_below(other.saves);
        // One press.
        const auto chosen = resolve(pc.engine, *client, slug, c.choice);
        expect_kept(pc, other, *client, c.choice, chosen, here, there);
        EXPECT_EQ(look_again(pc.engine, slug, not_running), std::nullopt);
    }
}

// A conflict recorded (after a sync there, or at the folder's first sync, where a computer that
// already had saves meets the cloud's), then the launcher started with another home folder: the
// save folder there is one this computer never synced, and the status shows no conflict.
// Neither a choice nor a restore acts on the old folder's record: nothing empty is uploaded over
// the other computer, and a backup is restored into the new folder as into any other.
TEST_F(SaveSyncTest, AChoiceInAnotherHomeFolderForgetsTheOldFoldersConflict) {
    struct Case {
        std::optional<ConflictResolution> choice;  // none: a restore
        bool synced_before = true;
    };
    const Case cases[] = {{ConflictResolution::keep_local},
                          {ConflictResolution::keep_both},
                          {std::nullopt},
                          {ConflictResolution::keep_local, false}};
    for (const auto& [choice, synced_before] : cases) {
        const std::string name = std::string(choice ? json::enum_text(*choice) : "restore") +
                                 (synced_before ? "" : "-first");
        SCOPED_TRACE(name);
        Computer pc(dir.path(), "pc-" + name);
        if (synced_before) {
            (void)sync(pc.engine, client.get(), slug);
            write_file(pc.saves / "a.sav", "synced here, " + name);
            ASSERT_EQ(kind(sync(pc.engine, client.get(), slug)), "uploaded");
        } else {
            write_file(pc.saves / "a.sav", "kept here before any sync, " + name);
        }
        const auto backup = backups::create(backups_dir(pc.engine, slug),
                                            *fingerprint(pc.saves, {}, {}), "before-restore", 0);
        ASSERT_TRUE(backup.has_value() && backup->has_value());
        Computer other(dir.path(), "other-" + name);
        ASSERT_EQ(kind(sync(other.engine, client.get(), slug)), "downloaded");
        write_file(other.saves / "a.sav", "newer on the other computer, " + name);
        ASSERT_EQ(kind(sync(other.engine, client.get(), slug)), "uploaded");
        write_file(pc.saves / "a.sav", "played here, " + name);
        ASSERT_EQ(kind(sync(pc.engine, client.get(), slug)), "conflict");
        const auto cloud = slots(*client);
        const auto there = files_below(other.saves);

        // The same launcher data, another home: its save folder is empty, or for the restore
        // not there yet.
        const auto home = dir.path() / ("moved-home-" + name);
        const auto saves = home / ".my-game";
        fs::create_directories(choice ? saves : home);
        SaveSync moved(pc.engine.play_dir(), "pc-" + name,
                       roots::SaveRootDirs{home, home / "Documents", roots::OsKind::linux},
                       std::make_shared<test::StepClock>());
        const auto shown = status(moved, slug);
        ASSERT_TRUE(shown.has_value()) << shown.error().message();
        EXPECT_EQ(shown->conflict, std::nullopt);

        if (choice) {
            EXPECT_EQ(answer(resolve(moved, *client, slug, *choice)),
                      "no-conflict: There is no save conflict to resolve for this game.");
            EXPECT_TRUE(files_below(saves).empty());
        } else {
            const auto restored = restore(moved, slug, (**backup).id);
            ASSERT_TRUE(restored.has_value()) << restored.error().message();
            EXPECT_EQ(files_below(saves), (Files{{"a.sav", "synced here, " + name}}));
        }
        EXPECT_EQ(stored_state(moved, slug).conflict, std::nullopt);
        EXPECT_EQ(slots(*client), cloud);
        EXPECT_EQ(kind(sync(other.engine, client.get(), slug)), "up-to-date");
        EXPECT_EQ(files_below(other.saves), there);
    }
}

}  // namespace
}  // namespace saves::sync
