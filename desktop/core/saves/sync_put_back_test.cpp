// What the put-back of a download given up before its files counted takes back, read against the
// reference server: only the files the replace wrote with the bytes it wrote them (whatever their
// time or inode says), a journal of an older launcher whole, and never a dead end where a folder
// the journal names is a folder no more, a file can't be read or a folder can't be searched.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/json.h"
#include "replace_kill_testing.h"
#include "saves/archive.h"
#include "saves/backups.h"
#include "saves/conflicts.h"
#include "saves/sync.h"
#include "sync_fixture.h"
#include "testing/locked_folder.h"
#include "testing/unprivileged.h"

namespace saves::sync {
namespace {

namespace fs = std::filesystem;
using core::testing::read_file;
using core::testing::write_file;
using test::answer;
using test::Computer;
using test::Files;
using test::files_below;
using test::kind;
using test::SaveSyncTest;
using test::slug;

// The save folder as the game's rules give it.
SaveRoots roots_of(const Computer& pc) {
    return SaveRoots{pc.saves, {"**"}, {"*.tmp"}};
}

// `old` in the save folder, in step with the cloud; `cloud` the cloud's next save, from another
// computer; then a download of it whose caller stopped waiting before its files counted: every file
// moved, the journal left for the put-back before the next listing.
class PutBackTest : public SaveSyncTest {
  protected:
    void given_up_download(const Computer& pc, const Files& old, const Files& cloud) {
        ASSERT_NO_FATAL_FAILURE(in_step(pc, old));
        const auto files = unpacked(cloud);
        cloud_head(files);
        ReplaceTurn turn;
        ASSERT_EQ(turn.stop_waiting(), ReplaceTurn::Found::before_counting);
        ASSERT_FALSE(replace_files(listing(pc), files, &turn).has_value());
        ASSERT_TRUE(fs::exists(journal(pc)));
        ASSERT_EQ(files_below(pc.saves), cloud);
    }

    // The save folder holds `old`, downloaded from the cloud, in step with it.
    void in_step(const Computer& pc, const Files& old) {
        cloud_head(unpacked(old));
        ASSERT_EQ(test::kind(sync(pc.engine, client.get(), slug)), "downloaded");
        ASSERT_EQ(files_below(pc.saves), old);
    }

    static std::vector<UnpackedFile> unpacked(const Files& files) {
        std::vector<UnpackedFile> out;
        for (const auto& [name, data] : files) {
            out.push_back({name, data});
        }
        return out;
    }

    static LocalSaves listing(const Computer& pc) {
        const auto roots = roots_of(pc);
        auto listed = fingerprint(pc.saves, roots.include, roots.exclude);
        EXPECT_TRUE(listed.has_value());
        return listed.value_or(LocalSaves{});
    }

    static fs::path journal(const Computer& pc) {
        return staging_folder(pc.saves) / "journal.json";
    }

    // The put-back alone, as the next sync's listing makes it.
    static std::string put_back(const Computer& pc) {
        const auto listed = list_root(roots_of(pc), pc.engine.patience(), pc.engine.play_dir());
        return listed ? "put back" : answer(listed.error());
    }
};

// Each new file's journal entry without the fields named: as an older launcher wrote it.
void strip_journal(const fs::path& journal, const std::vector<std::string>& fields) {
    auto read = json::parse(read_file(journal));
    ASSERT_TRUE(read.has_value());
    for (auto& file : read->as_object().find("staged")->as_array()) {
        for (const auto& field : fields) {
            file.as_object().erase(field);
        }
    }
    write_file(journal, json::write(*read));
}

void set_modified(const fs::path& file, const struct timespec& when) {
    const struct timespec times[2] = {when, when};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

// The put-back takes a file for the one the replace wrote by its content: a save the game wrote
// in place with the same size, whose time a tool then set back, is the player's and stays (the
// cloud's save meets it as a conflict); a file only touched is the replace's and goes, so the
// folder is whole again and the next sync downloads cleanly. A journal an older launcher wrote is
// put back whole by its own rule.
TEST_F(PutBackTest, APutBackTakesBackTheBytesItWroteWhateverTheirTime) {
    const Files old = {{"slot0.sav", "old slot0"}, {"slot1.sav", "old slot1"}, {"d/s2.sav", "s2"}};
    const Files cloud = {
        {"slot0.sav", "new slot0"}, {"slot1.sav", "new slot1"}, {"d/s2.sav", "S2"}};
    const std::string progress = "NEW SLOT0";  // the player's, as long as the cloud's
    struct Case {
        std::string label;
        std::function<void(const Computer& pc)> after;
        Files put_back;
        std::string next;  // the sync after
    };
    const auto rewritten_time_kept = [&](const Computer& pc) {
        struct stat st {};
        ASSERT_EQ(::stat((pc.saves / "slot0.sav").c_str(), &st), 0);
        std::ofstream(pc.saves / "slot0.sav", std::ios::binary | std::ios::trunc) << progress;
        set_modified(pc.saves / "slot0.sav", st.st_mtim);
    };
    Files kept_progress = old;
    kept_progress["slot0.sav"] = progress;
    const std::vector<Case> cases = {
        {"rewritten in place, its time set back", rewritten_time_kept, kept_progress, "conflict"},
        {"touched",
         [](const Computer& pc) {
             set_modified(pc.saves / "slot0.sav", {.tv_sec = 2'000'000'000, .tv_nsec = 0});
         },
         old, "downloaded"},
        {"an older launcher's journal (the inode alone), the files as it left them",
         [](const Computer& pc) {
             strip_journal(journal(pc), {"size", "modifiedNs", "sha256"});
         },
         old, "downloaded"},
        {"the journal of the launcher before (no content)",
         [](const Computer& pc) { strip_journal(journal(pc), {"sha256"}); }, old, "downloaded"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.label);
        Computer pc(dir / std::to_string(i), "pc");
        ASSERT_NO_FATAL_FAILURE(given_up_download(pc, old, cloud));
        ASSERT_NO_FATAL_FAILURE(c.after(pc));

        EXPECT_EQ(put_back(pc), "put back");
        EXPECT_EQ(files_below(pc.saves), c.put_back);
        EXPECT_FALSE(fs::exists(staging_folder(pc.saves)));
        EXPECT_EQ(answer(sync(pc.engine, client.get(), slug)), c.next);
        if (c.next == "downloaded") {
            EXPECT_EQ(files_below(pc.saves), cloud);
        } else {
            EXPECT_EQ(files_below(pc.saves), c.put_back);
        }
    }
}

// A folder the journal names that is a folder no more when the put-back comes: the cloud's save
// made a save file a folder (the put-back brings the file back at its name), or the game made a
// folder of new files a file or a link. What stands there stays untouched, the put-back goes on
// past it, and the syncs go on; keeping the cloud save is a way on where the game's file stands.
TEST_F(PutBackTest, AFolderThatIsAFolderNoMoreStopsNoSync) {
    struct Case {
        std::string label;
        Files old;
        Files cloud;
        std::function<void(const Computer& pc)> game;
        Files put_back;
        std::string next;                          // the sync after
        std::optional<ConflictResolution> choice;  // then
        std::string resolved;
    };
    const Files old_folder = {{"sub/x.sav", "old x"}, {"a.sav", "old a"}};
    const Files new_folder = {{"sub/x.sav", "new x"}, {"a.sav", "new a"}};
    const std::vector<Case> cases = {
        {"a save file the cloud's save made a folder",
         {{"slot", "old slot"}, {"a.sav", "old a"}},
         {{"slot/x.sav", "new x"}, {"a.sav", "new a"}},
         [](const Computer&) {},
         {{"slot", "old slot"}, {"a.sav", "old a"}},
         "downloaded",
         std::nullopt,
         ""},
        {"a folder the game made a file",
         old_folder,
         new_folder,
         [](const Computer& pc) {
             fs::remove_all(pc.saves / "sub");
             write_file(pc.saves / "sub", "the game's");
         },
         {{"sub", "the game's"}, {"a.sav", "old a"}},
         "conflict",
         ConflictResolution::keep_cloud,
         "downloaded"},
        {"a folder the game made a link",
         old_folder,
         new_folder,
         [](const Computer& pc) {
             fs::remove_all(pc.saves / "sub");
             fs::create_directories(pc.home / "elsewhere");
             write_file(pc.home / "elsewhere" / "x.sav", "not below the root");
             fs::create_directory_symlink(pc.home / "elsewhere", pc.saves / "sub");
         },
         {{"a.sav", "old a"}},
         "conflict",
         ConflictResolution::keep_local,
         "uploaded"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.label);
        Computer pc(dir / std::to_string(i), "pc");
        ASSERT_NO_FATAL_FAILURE(given_up_download(pc, c.old, c.cloud));
        c.game(pc);
        const auto link = fs::symlink_status(pc.saves / "sub").type();

        EXPECT_EQ(put_back(pc), "put back");
        EXPECT_EQ(files_below(pc.saves), c.put_back);
        EXPECT_EQ(fs::symlink_status(pc.saves / "sub").type(), link);
        EXPECT_FALSE(fs::exists(staging_folder(pc.saves)));
        if (fs::exists(pc.home / "elsewhere")) {
            EXPECT_EQ(read_file(pc.home / "elsewhere" / "x.sav"), "not below the root");
        }
        EXPECT_EQ(answer(sync(pc.engine, client.get(), slug)), c.next);
        if (c.choice) {
            EXPECT_EQ(answer(resolve(pc.engine, *client, slug, *c.choice)), c.resolved);
            EXPECT_EQ(answer(sync(pc.engine, client.get(), slug)), "up-to-date");
        }
        if (c.next == "downloaded" || c.choice == ConflictResolution::keep_cloud) {
            EXPECT_EQ(files_below(pc.saves), c.cloud);
        }
    }
}

// The files of a backup, by name.
Files backed_up(const Computer& pc, const std::optional<Backup>& backup) {
    Files files;
    const auto bytes = backup ? backups::read(backups_dir(pc.engine, slug), backup->id)
                              : std::unexpected(core::CoreError{"none", "no backup"});
    const auto unpacked = bytes ? unpack(*bytes) : std::unexpected(bytes.error());
    for (const auto& file : unpacked.value_or(std::vector<UnpackedFile>{})) {
        files[file.name] = file.data;
    }
    return files;
}

// A save the game wrote again with the bytes the replace wrote, under another inode (a copy
// renamed over it, as many games save; the file made a folder and back) holds what the cloud
// holds: the put-back takes it back with the rest, so the folder is the old save again, and the
// next sync downloads the cloud's save whole, its backup holding every old file, never a mix.
TEST_F(PutBackTest, TheSameBytesUnderANewInodeArePutBack) {
    const Files old = {{"slot0.sav", "old slot0"}, {"slot1.sav", "old slot1"}, {"d/s2.sav", "s2"}};
    const Files cloud = {
        {"slot0.sav", "new slot0"}, {"slot1.sav", "new slot1"}, {"d/s2.sav", "S2"}};
    struct Case {
        std::string label;
        std::function<void(const fs::path& file, const std::string& bytes)> again;
    };
    const std::vector<Case> cases = {
        {"written to a copy renamed over it",
         [](const fs::path& file, const std::string& bytes) {
             fs::path copy = file;
             copy += ".tmp";
             write_file(copy, bytes);
             fs::rename(copy, file);
         }},
        {"made a folder and back",
         [](const fs::path& file, const std::string& bytes) {
             fs::remove(file);
             fs::create_directory(file);
             fs::remove(file);
             write_file(file, bytes);
         }},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.label);
        Computer pc(dir / std::to_string(i), "pc");
        ASSERT_NO_FATAL_FAILURE(given_up_download(pc, old, cloud));
        const fs::path file = pc.saves / "slot0.sav";
        // Held by a second name, so the file written again can't take its inode.
        fs::create_hard_link(file, pc.home / "held");
        struct stat before {};
        ASSERT_EQ(::stat(file.c_str(), &before), 0);
        c.again(file, cloud.at("slot0.sav"));
        struct stat after {};
        ASSERT_EQ(::stat(file.c_str(), &after), 0);
        ASSERT_NE(after.st_ino, before.st_ino);

        EXPECT_EQ(put_back(pc), "put back");
        EXPECT_EQ(files_below(pc.saves), old);
        EXPECT_FALSE(fs::exists(staging_folder(pc.saves)));
        const auto synced = sync(pc.engine, client.get(), slug);
        EXPECT_EQ(kind(synced), "downloaded");
        EXPECT_EQ(files_below(pc.saves), cloud);
        if (synced && std::holds_alternative<ipc::SyncDownloaded>(*synced)) {
            EXPECT_EQ(backed_up(pc, std::get<ipc::SyncDownloaded>(*synced).backup), old);
        }
    }
}

// A download of a cloud save that changed a.sav and b/locked.sav stages every file of it, so the
// files the cloud did not change are staged with the player's own bytes. Cut short where such a
// file still stands in the folder (the commit stopped before moving it aside, or an undo that
// stopped part of the way already brought it back), the undo leaves it: every file is there with
// its bytes, and the way on downloads the cloud's save whole.
TEST_F(PutBackTest, FilesTheCloudDidNotChangeOutliveADownloadCutShort) {
    Files old = {{"a.sav", "old a"},
                 {"b/locked.sav", "old locked"},
                 {"c.sav", "same c"},
                 {"d.sav", "same d"}};
    // Enough files after c.sav that a kill lands before they have all moved.
    for (int i = 100; i < 120; ++i) {
        old["e" + std::to_string(i) + ".sav"] = "same e" + std::to_string(i);
    }
    Files cloud = old;
    cloud["a.sav"] = "new a";
    cloud["b/locked.sav"] = "new locked";
    Files played = old;
    played["a.sav"] = "the player's a";
    constexpr std::string_view ended = "ended before the kill";

    // The player's b/ takes no removal (by its mode, or the immutable flag for root): the commit
    // fails moving b/locked.sav aside, after a.sav and before the rest.
    const auto with_b_locked = [](const Computer& pc, const std::function<std::string()>& act) {
        if (!core::testing::refuse_new_entries(pc.saves / "b", true)) {
            return std::string("b/ can't be made to refuse removals here");
        }
        auto answered = act();
        core::testing::refuse_new_entries(pc.saves / "b", false);
        return answered;
    };
    struct Case {
        std::string label;
        Files local;         // the folder before the download, and after it was cut short
        bool keeping_cloud;  // the way on: keep the cloud save, or else sync
        // With the cloud's save the head: cuts its download short and gives what that answered.
        std::function<std::string(Computer& pc)> cut_short;
        std::string answered;  // how that answer starts
    };
    const std::string kept = "io: The save files couldn't be written, so the local save was kept: ";
    const std::vector<Case> cases = {
        {"a commit refused by a folder, through the sync", old, false,
         [&](Computer& pc) {
             return with_b_locked(pc, [&] { return answer(sync(pc.engine, client.get(), slug)); });
         },
         kept},
        {"a commit refused by a folder, keeping the cloud save", played, true,
         [&](Computer& pc) {
             EXPECT_EQ(answer(sync(pc.engine, client.get(), slug)), "conflict");
             return with_b_locked(pc, [&] {
                 return answer(resolve(pc.engine, *client, slug, ConflictResolution::keep_cloud));
             });
         },
         kept},
        {"killed while the old files move aside", old, false,
         [&](Computer& pc) {
             testing::replace_killed_mid_move(listing(pc), unpacked(cloud), pc.saves / "a.sav");
             return fs::exists(journal(pc)) ? put_back(pc) : std::string(ended);
         },
         "put back"},
        {"an undo killed once an unchanged file is back, run again", old, false,
         [&](Computer& pc) {
             ReplaceTurn turn;
             EXPECT_EQ(turn.stop_waiting(), ReplaceTurn::Found::before_counting);
             EXPECT_FALSE(replace_files(listing(pc), unpacked(cloud), &turn).has_value());
             EXPECT_EQ(files_below(pc.saves), cloud);
             testing::put_back_killed_once_back(pc.saves, "c.sav");
             return fs::exists(journal(pc)) ? put_back(pc) : std::string(ended);
         },
         "put back"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.label);
        bool cut = false;
        // A replace or undo that got to its end before the kill is no test: another try.
        for (int attempt = 0; attempt < 20 && !cut; ++attempt) {
            Computer pc(dir / std::to_string(i) / std::to_string(attempt), "pc");
            ASSERT_NO_FATAL_FAILURE(in_step(pc, old));
            for (const auto& [name, data] : c.local) {
                if (old.at(name) != data) {
                    write_file(pc.saves / name, data);
                }
            }
            cloud_head(unpacked(cloud));
            const auto answered = c.cut_short(pc);
            cut = answered != ended;
            if (!cut) {
                continue;
            }
            EXPECT_TRUE(answered.starts_with(c.answered)) << answered;
            EXPECT_EQ(files_below(pc.saves), c.local);
            EXPECT_FALSE(fs::exists(staging_folder(pc.saves)));

            const auto way_on =
                c.keeping_cloud ? resolve(pc.engine, *client, slug, ConflictResolution::keep_cloud)
                                : sync(pc.engine, client.get(), slug);
            EXPECT_EQ(answer(way_on), "downloaded");
            EXPECT_EQ(files_below(pc.saves), cloud);
        }
        EXPECT_TRUE(cut) << "every try ended before it could be killed";
    }
}

// Hands the computer's folders to the unprivileged user, whom a mode binds, when the tests run
// as root (who reads any file).
void hand_to_unprivileged(const fs::path& base) {
    if (::geteuid() != 0) {
        return;
    }
    ASSERT_EQ(::chmod(base.parent_path().c_str(), 0755), 0);
    ASSERT_EQ(
        ::lchown(base.c_str(), core::testing::unprivileged_uid, core::testing::unprivileged_gid),
        0);
    for (const auto& entry : fs::recursive_directory_iterator(base)) {
        ASSERT_EQ(::lchown(entry.path().c_str(), core::testing::unprivileged_uid,
                           core::testing::unprivileged_gid),
                  0);
    }
}

// A save file the game or the player made unreadable since the replace (mode 000, as its owner)
// isn't proven to be the replace's: the put-back keeps it as the player's and finishes, the old
// files back around it. A listing that can't read it then names it; once it reads again, the
// sync meets it and the cloud's save as a conflict, and keeping the cloud save is a way on.
// The put-back and the listing run as the folder's owner, an unprivileged user, whom the mode
// binds (the tests may run as root, who reads any file).
TEST_F(PutBackTest, AnUnreadableFileIsKeptAndThePutBackFinishes) {
    const Files old = {{"slot0.sav", "old slot0"}, {"slot1.sav", "old slot1"}, {"d/s2.sav", "s2"}};
    const Files cloud = {
        {"slot0.sav", "new slot0"}, {"slot1.sav", "new slot1"}, {"d/s2.sav", "S2"}};
    const fs::path base = dir / "pc";
    Computer pc(base, "pc");
    ASSERT_NO_FATAL_FAILURE(given_up_download(pc, old, cloud));
    ASSERT_NO_FATAL_FAILURE(hand_to_unprivileged(base));
    const fs::path unreadable = pc.saves / "slot0.sav";
    ASSERT_EQ(::chmod(unreadable.c_str(), 0), 0);

    // The put-back before the listing, then the listing.
    EXPECT_EQ(core::testing::as_unprivileged_user([&] { return put_back(pc); }),
              "io: The save file " + unreadable.string() +
                  " can't be read: Permission denied (os error 13). Make it readable again, or "
                  "move it out of the save folder, then try again.");
    Files kept = old;
    kept["slot0.sav"] = cloud.at("slot0.sav");
    EXPECT_EQ(files_below(pc.saves), kept);
    EXPECT_FALSE(fs::exists(staging_folder(pc.saves)));

    ASSERT_EQ(::chmod(unreadable.c_str(), 0644), 0);
    EXPECT_EQ(answer(sync(pc.engine, client.get(), slug)), "conflict");
    EXPECT_EQ(answer(resolve(pc.engine, *client, slug, ConflictResolution::keep_cloud)),
              "downloaded");
    EXPECT_EQ(files_below(pc.saves), cloud);
}

// A folder in the save folder that the player or the game made unsearchable (mode 000, as its
// owner) hides what is below it: a new file there, in the old save's folder or in one the replace
// made, isn't proven to be the replace's and stays, and an old file that would come back into it
// stays out; the put-back finishes around it. Once the folders open again, the sync meets them
// and the cloud's save as a conflict, and keeping the cloud save is a way on.
TEST_F(PutBackTest, AnUnsearchableFolderIsKeptAndThePutBackFinishes) {
    const Files old = {{"slot0.sav", "old slot0"}, {"d/s2.sav", "s2"}};
    // "d" the old save's folder, "e" one the replace made.
    const Files cloud = {
        {"slot0.sav", "new slot0"}, {"d/s2.sav", "S2"}, {"d/s3.sav", "s3"}, {"e/s4.sav", "s4"}};
    const fs::path base = dir / "pc";
    Computer pc(base, "pc");
    ASSERT_NO_FATAL_FAILURE(given_up_download(pc, old, cloud));
    ASSERT_NO_FATAL_FAILURE(hand_to_unprivileged(base));
    for (const char* shut : {"d", "e"}) {
        ASSERT_EQ(::chmod((pc.saves / shut).c_str(), 0), 0);
    }

    // The put-back before the listing, then the listing, which can't open the folders.
    EXPECT_EQ(core::testing::as_unprivileged_user([&] { return put_back(pc); }),
              "io: Permission denied (os error 13)");
    EXPECT_FALSE(fs::exists(staging_folder(pc.saves)));
    for (const char* shut : {"d", "e"}) {
        ASSERT_EQ(::chmod((pc.saves / shut).c_str(), 0755), 0);
    }
    Files kept = cloud;
    kept["slot0.sav"] = old.at("slot0.sav");
    EXPECT_EQ(files_below(pc.saves), kept);

    EXPECT_EQ(answer(sync(pc.engine, client.get(), slug)), "conflict");
    EXPECT_EQ(answer(resolve(pc.engine, *client, slug, ConflictResolution::keep_cloud)),
              "downloaded");
    EXPECT_EQ(files_below(pc.saves), cloud);
}

}  // namespace
}  // namespace saves::sync
