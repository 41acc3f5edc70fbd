// What a replace of the save files leaves beside the root, read back by the next sync or status:
// a journal that names places outside the root, or a staging folder not as a replace leaves it,
// is set aside untouched; a replace killed while its files move is undone before the status
// answers, whatever the files are called and also in a root that is a mount of its own.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <functional>
#include <iterator>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "replace_kill_testing.h"
#include "saves/archive.h"
#include "saves/failures.h"
#include "saves/status.h"
#include "saves/sync.h"
#include "sync_fixture.h"
#include "testing/fixture_required.h"
#include "testing/mounts.h"

namespace saves::sync {
namespace {

namespace fs = std::filesystem;
using core::testing::folder_names;
using core::testing::read_file;
using core::testing::TempDir;
using core::testing::write_file;
using test::answer;
using test::Computer;
using test::kind;
using test::SaveSyncTest;
using test::slug;

// Everything below `base` but the paths in `skip` and, with `skip_staging`, a replace's staging
// and set-aside folders: each entry's mode and content (a link's target), not following links.
std::map<std::string, std::string> snapshot(const fs::path& base, const std::vector<fs::path>& skip,
                                            bool skip_staging = false) {
    std::map<std::string, std::string> seen;
    for (auto it = fs::recursive_directory_iterator(base); it != fs::recursive_directory_iterator();
         ++it) {
        if (std::find(skip.begin(), skip.end(), it->path()) != skip.end() ||
            (skip_staging && it->path().filename().string().starts_with(".tovrin-replace"))) {
            it.disable_recursion_pending();
            continue;
        }
        struct stat st {};
        ::lstat(it->path().c_str(), &st);
        std::string what = std::to_string(st.st_mode) + " ";
        if (S_ISREG(st.st_mode)) {
            what += read_file(it->path());
        } else if (S_ISLNK(st.st_mode)) {
            what += fs::read_symlink(it->path()).string();
        }
        seen[it->path().lexically_relative(base).string()] = what;
    }
    return seen;
}

// A sync's answer as its kind, or a failure's code and sentence.
// The folders that untrusted journals of `root`'s replaces were set aside in, by name.
std::set<fs::path> set_aside_folders(const fs::path& root) {
    const fs::path staging = staging_folder(root);
    const std::string prefix = staging.filename().string() + "-damaged-";
    std::set<fs::path> found;
    for (const auto& entry : fs::directory_iterator(staging.parent_path())) {
        if (entry.path().filename().string().starts_with(prefix)) {
            found.insert(entry.path());
        }
    }
    return found;
}

// The one folder in `after` that is not in `before`, or an empty path.
fs::path added(const std::set<fs::path>& before, const std::set<fs::path>& after) {
    std::vector<fs::path> extra;
    std::ranges::set_difference(after, before, std::back_inserter(extra));
    return extra.size() == 1 ? extra.front() : fs::path();
}

// The status of a folder a killed replace left half moved: it moves nothing and says the folder
// waits to be put back; the listing of the next sync puts it back, and the status then answers
// for the saves as they were.
std::expected<SavesStatus, core::CoreError> status_once_put_back(const Computer& pc) {
    const auto half = snapshot(pc.saves, {});
    const auto waiting = status(pc.engine, slug);
    EXPECT_TRUE(waiting.has_value());
    EXPECT_EQ(waiting ? waiting->lastErrorCode : std::nullopt, "save-put-back-waiting");
    EXPECT_EQ(snapshot(pc.saves, {}), half) << "the status moved files";
    const auto listed =
        list_root(SaveRoots{pc.saves, {}, {}}, pc.engine.patience(), pc.engine.play_dir());
    EXPECT_TRUE(listed.has_value()) << (listed ? "" : answer(listed.error()));
    return status(pc.engine, slug);
}

std::string inode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return std::to_string(st.st_ino);
}

// Journals planted beside a real save root, each followed by a real sync: nothing outside the
// root changes (nor inside it), the staging folder is kept aside whole under a name of its own,
// and the sync fails with a sentence that says where it went; the sync after it goes on as usual,
// also with earlier ones still set aside. The newest three stay.
TEST_F(SaveSyncTest, AReplaceJournalThatLeavesTheRootIsSetAsideUntouched) {
    Computer pc(dir.path(), "pc");
    write_file(pc.saves / "a.sav", "mine");
    ASSERT_EQ(kind(sync(pc.engine, client.get(), slug)), "uploaded");

    // Beside the root (pc.home) and further up (dir): what a journal could reach through "..".
    write_file(pc.home / "victim.txt", "keep me");
    write_file(dir / "far.txt", "keep me too");
    fs::create_directories(pc.home / "empty");
    const fs::path staging = staging_folder(pc.saves);

    const auto journal = [](std::string aside, std::string staged, std::string made) {
        return R"({"aside":[)" + aside + R"(],"staged":[)" + staged + R"(],"made":[)" + made + "]}";
    };
    const auto with_journal = [](std::string text) {
        return [text](const fs::path& at) { write_file(at / "journal.json", text); };
    };
    struct Case {
        std::string label;
        std::function<void(const fs::path&)> plant;  // what goes into the staging folder
    };
    const std::vector<Case> cases = {
        {"a new file beside the root, by its inode",
         with_journal(journal(
             "", R"({"name":"../victim.txt","inode":)" + inode_of(pc.home / "victim.txt") + "}",
             ""))},
        {"a new file two folders up, by its inode",
         with_journal(journal(
             "", R"({"name":"../../far.txt","inode":)" + inode_of(dir / "far.txt") + "}", ""))},
        {"an old file put back beside the root",
         [&](const fs::path& at) {
             write_file(at / "planted.desktop", "[Desktop Entry]");
             with_journal(journal(R"("../planted.desktop")", "", ""))(at);
         }},
        {"a folder made beside the root", with_journal(journal("", "", R"("../empty")"))},
        {"an absolute name", with_journal(journal(R"("/tmp/x.sav")", "", ""))},
        {"an empty part", with_journal(journal(R"("sub//x.sav")", "", ""))},
        {"a dot part", with_journal(journal(R"("./a.sav")", "", ""))},
        {"a NUL", with_journal(journal(R"("victim.txt\u0000.sav")", "", ""))},
        // An old file may have any name Linux allows; a new file or folder only what an archive
        // holds.
        {"a new file with a backslash",
         with_journal(journal("", R"({"name":"..\\victim.txt","inode":1})", ""))},
        {"a folder made with a colon", with_journal(journal("", "", R"("C:")"))},
        {"a new file of 1,025 bytes",
         with_journal(
             journal("", R"({"name":")" + std::string(1025, 'n') + R"(","inode":1})", ""))},
        // Names that stay below, in a staging folder no replace leaves.
        {"an old file that is a link out of the root",
         [&](const fs::path& at) {
             fs::create_symlink(dir / "far.txt", at / "old" / "linked.sav");
             with_journal(journal(R"("linked.sav")", "", ""))(at);
         }},
        {"\"old\" a link to a folder elsewhere",
         [&](const fs::path& at) {
             fs::remove(at / "old");
             fs::create_symlink(pc.home, at / "old");
             with_journal(journal(R"("victim.txt")", "", ""))(at);
         }},
        {"a journal that is a named pipe",
         [](const fs::path& at) { ASSERT_EQ(::mkfifo((at / "journal.json").c_str(), 0600), 0); }},
        {"a journal that is not JSON", with_journal("{\"aside\":")},
    };
    // Where the version before set one aside, under one fixed name: left as it is.
    fs::path legacy = staging;
    legacy += "-damaged";
    fs::create_directories(legacy / "old");
    write_file(legacy / "old" / "a.sav", "an older save");

    const std::vector<fs::path> skip = {dir / "server"};
    std::vector<fs::path> kept_in_turn;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        fs::create_directories(staging / "old");
        fs::create_directories(staging / "new");
        c.plant(staging);
        const auto before = snapshot(dir.path(), skip, true);
        const auto planted = snapshot(staging, {});
        const auto aside_before = set_aside_folders(pc.saves);

        const auto first = sync(pc.engine, client.get(), slug);
        const fs::path kept = added(aside_before, set_aside_folders(pc.saves));
        ASSERT_FALSE(kept.empty()) << "nothing was kept: " << answer(first);
        EXPECT_EQ(answer(first), answer(core::CoreError::from(failures::journal_set_aside,
                                                              {pc.saves.string(), kept.string()})));
        EXPECT_EQ(snapshot(dir.path(), skip, true), before);
        EXPECT_FALSE(fs::exists(fs::symlink_status(staging)));
        EXPECT_EQ(snapshot(kept, {}), planted);
        kept_in_turn.push_back(kept);

        // Set aside, it holds nothing up, nor do those set aside before it.
        EXPECT_EQ(kind(sync(pc.engine, client.get(), slug)), "up-to-date");
        EXPECT_EQ(read_file(pc.saves / "a.sav"), "mine");
    }
    // The newest three, and the one the version before kept.
    const std::set<fs::path> newest(kept_in_turn.end() - 3, kept_in_turn.end());
    EXPECT_EQ(set_aside_folders(pc.saves), newest);
    EXPECT_EQ(read_file(legacy / "old" / "a.sav"), "an older save");
    EXPECT_EQ(read_file(pc.home / "victim.txt"), "keep me");
}

// A replace killed while its files move, as a download or a restore would run it: the status
// moves nothing and answers that the folder waits to be put back, not for the half-moved folder;
// once the next sync put it back, it answers for the saves as they were.
TEST(SavesStatusAfterAKill, MovesNothingAndSaysAPutBackWaitsUntilTheNextSync) {
    constexpr int count = 400;
    TempDir dir;
    bool cut = false;
    // A replace that got to its end before the kill is no test; each try has its own computer.
    for (int attempt = 0; attempt < 20 && !cut; ++attempt) {
        SCOPED_TRACE(attempt);
        Computer pc(dir / std::to_string(attempt), "pc");
        std::vector<UnpackedFile> files;
        for (int i = 0; i < count; ++i) {
            const auto name = "s" + std::to_string(i) + ".sav";
            write_file(pc.saves / name, "old save number " + std::to_string(i));
            files.push_back({(i % 2 == 0 ? "" : "d/") + name, "new " + std::to_string(i)});
        }
        const auto before = status(pc.engine, slug);
        ASSERT_TRUE(before.has_value()) << before.error().message();
        ASSERT_EQ(before->localFiles, static_cast<std::uint64_t>(count));
        const auto root_before = snapshot(pc.saves, {});
        const auto listing = *fingerprint(pc.saves, {{"**"}}, {{"*.tmp"}});

        // Killed as soon as the first old file has moved aside.
        testing::replace_killed_mid_move(listing, files, pc.saves / "s0.sav");
        cut = fs::exists(staging_folder(pc.saves) / "journal.json");
        if (!cut) {
            continue;
        }
        ASSERT_NE(snapshot(pc.saves, {}), root_before);  // half moved

        // While a sync holds the lock the status answers at once and leaves its replace alone.
        {
            const auto busy = pc.engine.sync_lock().lock();
            ASSERT_TRUE(status(pc.engine, slug).has_value());
            EXPECT_TRUE(fs::exists(staging_folder(pc.saves) / "journal.json"));
        }

        const auto after = status_once_put_back(pc);
        ASSERT_TRUE(after.has_value()) << after.error().message();
        EXPECT_EQ(*after, *before);
        EXPECT_EQ(snapshot(pc.saves, {}), root_before);
        EXPECT_FALSE(fs::exists(fs::symlink_status(staging_folder(pc.saves))));
    }
    EXPECT_TRUE(cut) << "every replace ended before it could be killed";
}

// A replace killed while old files move whose names Linux allows and an archive does not: the
// journal is the launcher's own, so the syncs find the old files back.
// Those syncs refuse to upload the names; renamed, the files go up as they were, never half
// replaced, and come down so on a second computer.
TEST_F(SaveSyncTest, AKilledReplaceOfFilesWithAnyLinuxNameIsUndone) {
    constexpr std::uint64_t count = 300;
    // "autosave 12:30.sav" sorts first, so it is the first file to move aside.
    const std::vector<std::pair<std::string, std::string>> odd = {
        {"autosave 12:30.sav", "autosave 12-30.sav"}, {"slot\\1.sav", "slot-1.sav"}};
    bool cut = false;
    for (int attempt = 0; attempt < 20 && !cut; ++attempt) {
        SCOPED_TRACE(attempt);
        Computer pc(dir / ("try-" + std::to_string(attempt)), "pc");
        for (const auto& [name, renamed] : odd) {
            write_file(pc.saves / name, "old " + name);
        }
        std::vector<UnpackedFile> files;
        for (std::uint64_t i = 0; i < count; ++i) {
            const auto name = "s" + std::to_string(i) + ".sav";
            write_file(pc.saves / name, "old save number " + std::to_string(i));
            files.push_back({name, "new " + std::to_string(i)});
        }
        const auto before = status(pc.engine, slug);
        ASSERT_TRUE(before.has_value()) << before.error().message();
        ASSERT_EQ(before->localFiles, count + odd.size());
        const auto root_before = snapshot(pc.saves, {});
        const auto listing = *fingerprint(pc.saves, {{"**"}}, {{"*.tmp"}});

        testing::replace_killed_mid_move(listing, files, pc.saves / odd[0].first);
        cut = fs::exists(staging_folder(pc.saves) / "journal.json");
        if (!cut) {
            continue;
        }
        ASSERT_NE(snapshot(pc.saves, {}), root_before);  // half moved

        const auto after = status_once_put_back(pc);
        ASSERT_TRUE(after.has_value()) << after.error().message();
        EXPECT_EQ(*after, *before);
        EXPECT_EQ(snapshot(pc.saves, {}), root_before);
        EXPECT_EQ(set_aside_folders(pc.saves), std::set<fs::path>{});
        EXPECT_FALSE(fs::exists(fs::symlink_status(staging_folder(pc.saves))));

        for (int next = 0; next < 2; ++next) {
            SCOPED_TRACE(next);
            const auto synced = sync(pc.engine, client.get(), slug);
            ASSERT_FALSE(synced.has_value()) << kind(synced);
            EXPECT_EQ(synced.error().code(), "save-name-invalid");
            EXPECT_EQ(snapshot(pc.saves, {}), root_before);
        }
        const auto slots = client->save_slots(slug);
        ASSERT_TRUE(slots.has_value());
        EXPECT_TRUE(slots->slots.empty());

        for (const auto& [name, renamed] : odd) {
            fs::rename(pc.saves / name, pc.saves / renamed);
        }
        const auto renamed_root = snapshot(pc.saves, {});
        ASSERT_EQ(kind(sync(pc.engine, client.get(), slug)), "uploaded");
        Computer other(dir.path(), "other");
        ASSERT_EQ(kind(sync(other.engine, client.get(), slug)), "downloaded");
        EXPECT_EQ(folder_names(other.saves).size(), count + odd.size());
        for (const auto& [path, what] : renamed_root) {
            EXPECT_EQ(read_file(other.saves / path), read_file(pc.saves / path)) << path;
        }
    }
    EXPECT_TRUE(cut) << "every replace ended before it could be killed";
}

// A save root that is a file system of its own (a tmpfs mounted there): nothing renames into it
// from beside it, so a replace stages inside it, where the listing never looks. A download into it
// goes through, and a replace killed there is undone before the next sync lists it.
TEST_F(SaveSyncTest, ASaveRootThatIsItsOwnMountTakesDownloads) {
    Computer pc(dir.path(), "pc");
    const core::testing::SmallDisk disk(pc.saves, 16 * 1024 * 1024, 0700);
    if (!disk.mounted()) {
        TOVRIN_FIXTURE_UNAVAILABLE(disk.error());
    }
    cloud_head({{"slot.sav", "from the cloud"}, {"sub/deep.sav", "deep"}});
    const auto downloaded = sync(pc.engine, client.get(), slug);
    ASSERT_EQ(kind(downloaded), "downloaded") << answer(downloaded);
    EXPECT_EQ(read_file(pc.saves / "slot.sav"), "from the cloud");
    EXPECT_EQ(read_file(pc.saves / "sub" / "deep.sav"), "deep");
    EXPECT_EQ(folder_names(pc.saves), (std::vector<std::string>{"slot.sav", "sub"}));
    EXPECT_EQ(folder_names(pc.home), std::vector<std::string>{".my-game"});

    constexpr int count = 300;
    std::vector<UnpackedFile> files;
    for (int i = 0; i < count; ++i) {
        files.push_back({"n" + std::to_string(i) + ".sav", "new " + std::to_string(i)});
    }
    bool cut = false;
    for (int attempt = 0; attempt < 20 && !cut; ++attempt) {
        SCOPED_TRACE(attempt);
        for (int i = 0; i < count; ++i) {
            write_file(pc.saves / ("s" + std::to_string(i) + ".sav"), "old " + std::to_string(i));
        }
        const auto before = status(pc.engine, slug);
        ASSERT_TRUE(before.has_value()) << before.error().message();
        const auto root_before = snapshot(pc.saves, {});
        const auto listing = *fingerprint(pc.saves, {{"**"}}, {{"*.tmp"}});

        testing::replace_killed_mid_move(listing, files, pc.saves / "s0.sav");
        const fs::path staging = staging_folder(pc.saves);
        cut = fs::exists(staging / "journal.json");
        if (!cut) {
            continue;
        }
        EXPECT_EQ(staging.parent_path(), pc.saves);
        // While it is there, the listing passes it by: no upload could carry it.
        const auto half = fingerprint(pc.saves, {{"**"}}, {});
        ASSERT_TRUE(half.has_value());
        for (const auto& file : half->files) {
            EXPECT_FALSE(file.path.starts_with(".tovrin-replace")) << file.path;
        }

        const auto after = status_once_put_back(pc);
        ASSERT_TRUE(after.has_value()) << after.error().message();
        EXPECT_EQ(*after, *before);
        EXPECT_EQ(snapshot(pc.saves, {}), root_before);
        EXPECT_FALSE(fs::exists(fs::symlink_status(staging)));
    }
    EXPECT_TRUE(cut) << "every replace ended before it could be killed";
}

}  // namespace
}  // namespace saves::sync
