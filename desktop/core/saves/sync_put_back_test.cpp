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
#include "saves/archive.h"
#include "saves/backups.h"
#include "saves/conflicts.h"
#include "saves/sync.h"
#include "sync_fixture.h"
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
        const auto unpacked = [](const Files& files) {
            std::vector<UnpackedFile> out;
            for (const auto& [name, data] : files) {
                out.push_back({name, data});
            }
            return out;
        };
        cloud_head(unpacked(old));
        ASSERT_EQ(test::kind(sync(pc.engine, client.get(), slug)), "downloaded");
        ASSERT_EQ(files_below(pc.saves), old);
        const auto files = unpacked(cloud);
        cloud_head(files);
        ReplaceTurn turn;
        ASSERT_EQ(turn.stop_waiting(), ReplaceTurn::Found::before_counting);
        const auto roots = roots_of(pc);
        const auto listing = fingerprint(pc.saves, roots.include, roots.exclude);
        ASSERT_TRUE(listing.has_value());
        ASSERT_FALSE(replace_files(*listing, files, &turn).has_value());
        ASSERT_TRUE(fs::exists(journal(pc)));
        ASSERT_EQ(files_below(pc.saves), cloud);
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
