// What a replace of the save files leaves beside the root, read back by the next sync or status:
// a journal that names places outside the root, or a staging folder not as a replace leaves it,
// is set aside untouched; a replace killed while its files move is undone before the status
// answers.
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>

#include <gtest/gtest.h>

#include "replace_kill_testing.h"
#include "saves/archive.h"
#include "saves/failures.h"
#include "saves/status.h"
#include "saves/sync.h"
#include "sync_fixture.h"

namespace saves::sync {
namespace {

namespace fs = std::filesystem;
using core::testing::read_file;
using core::testing::TempDir;
using core::testing::write_file;
using test::Computer;
using test::kind;
using test::SaveSyncTest;
using test::slug;

// Everything below `base` but the paths in `skip`: each entry's mode and content (a link's
// target), not following links.
std::map<std::string, std::string> snapshot(const fs::path& base,
                                            const std::vector<fs::path>& skip) {
    std::map<std::string, std::string> seen;
    for (auto it = fs::recursive_directory_iterator(base); it != fs::recursive_directory_iterator();
         ++it) {
        if (std::find(skip.begin(), skip.end(), it->path()) != skip.end()) {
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
std::string answer(const core::CoreError& error) {
    return error.code() + ": " + error.message();
}
std::string answer(const std::expected<ipc::SyncOutcome, core::CoreError>& result) {
    return result ? kind(result) : answer(result.error());
}

std::string inode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return std::to_string(st.st_ino);
}

// Journals planted beside a real save root, each followed by a real sync: nothing outside the
// root changes (nor inside it), the staging folder is kept aside whole, and the sync fails with
// a sentence that says where it went; the sync after it goes on as usual.
TEST_F(SaveSyncTest, AReplaceJournalThatLeavesTheRootIsSetAsideUntouched) {
    Computer pc(dir.path(), "pc");
    write_file(pc.saves / "a.sav", "mine");
    ASSERT_EQ(kind(sync(pc.engine, client.get(), slug)), "uploaded");

    // Beside the root (pc.home) and further up (dir): what a journal could reach through "..".
    write_file(pc.home / "victim.txt", "keep me");
    write_file(dir / "far.txt", "keep me too");
    fs::create_directories(pc.home / "empty");
    const fs::path staging = staging_folder(pc.saves);
    fs::path kept = staging;
    kept += "-damaged";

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
        {"a backslash", with_journal(journal(R"("..\\victim.txt")", "", ""))},
        {"a name of 1,025 bytes",
         with_journal(journal("\"" + std::string(1025, 'n') + "\"", "", ""))},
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
    const std::vector<fs::path> skip = {dir / "server", staging, kept};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        fs::create_directories(staging / "old");
        fs::create_directories(staging / "new");
        c.plant(staging);
        const auto before = snapshot(dir.path(), skip);
        const auto planted = snapshot(staging, {});

        EXPECT_EQ(answer(sync(pc.engine, client.get(), slug)),
                  answer(core::CoreError::from(failures::journal_set_aside,
                                               {pc.saves.string(), kept.string()})));
        EXPECT_EQ(snapshot(dir.path(), skip), before);
        EXPECT_FALSE(fs::exists(fs::symlink_status(staging)));
        if (fs::is_directory(fs::symlink_status(kept))) {
            EXPECT_EQ(snapshot(kept, {}), planted);
        } else {
            ADD_FAILURE() << "nothing was kept";
        }

        // Set aside, it holds nothing up.
        EXPECT_EQ(kind(sync(pc.engine, client.get(), slug)), "up-to-date");
        EXPECT_EQ(read_file(pc.saves / "a.sav"), "mine");
        fs::remove_all(kept);
    }

    // One set aside already: the next stays where it is, and every sync says so.
    fs::create_directories(kept);
    fs::create_directories(staging / "old");
    write_file(staging / "journal.json", journal(R"("../victim.txt")", "", ""));
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        EXPECT_EQ(answer(sync(pc.engine, client.get(), slug)),
                  answer(core::CoreError::from(failures::journal_set_aside,
                                               {pc.saves.string(), staging.string()})));
        EXPECT_TRUE(fs::exists(staging / "journal.json"));
    }
    EXPECT_EQ(read_file(pc.home / "victim.txt"), "keep me");
}

// A replace killed while its files move, as a download or a restore would run it: the status
// answers for the saves as they were, not for the half-moved folder, and waits for the sync lock
// like a sync does.
TEST(SavesStatusAfterAKill, UndoesTheKilledReplaceFirst) {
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

        const auto after = status(pc.engine, slug);
        ASSERT_TRUE(after.has_value()) << after.error().message();
        EXPECT_EQ(*after, *before);
        EXPECT_EQ(snapshot(pc.saves, {}), root_before);
        EXPECT_FALSE(fs::exists(fs::symlink_status(staging_folder(pc.saves))));
    }
    EXPECT_TRUE(cut) << "every replace ended before it could be killed";
}

}  // namespace
}  // namespace saves::sync
