#include "install/swap.h"

#include <gtest/gtest.h>

#include "install/state.h"
#include "install_testing/fixture.h"
#include "json/codec.h"
#include "testing/temp_dir.h"

namespace install {
namespace {

namespace fs = std::filesystem;
using namespace install::fixture;
using core::testing::folder_names;
using core::testing::read_file;
using core::testing::TempDir;
using core::testing::write_file;

const contracts::TrustedKeys keys = production_keys();

Build old_build() {
    return make_build("star-fox-2", build_id(1),
                      {{"game", "old game"}, {"data/old.pak", "old pak"}, {"data/same", "same"}});
}
Build new_build() {
    return make_build("star-fox-2", build_id(2),
                      {{"game", "new game"}, {"data/same", "same"}, {"data/new.pak", "new pak"}});
}

// The files of the game folder outside .tovrin, path → content ("<dir>" for folders).
std::map<std::string, std::string> tree(const fs::path& root) {
    std::map<std::string, std::string> files;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        const std::string rel = fs::relative(it->path(), root).string();
        if (rel == ".tovrin") {
            it.disable_recursion_pending();
            continue;
        }
        files[rel] = it->is_directory() ? "<dir>" : read_file(it->path());
    }
    return files;
}

std::map<std::string, std::string> build_tree(const Build& build) {
    std::map<std::string, std::string> files;
    for (const auto& file : build.files) {
        files[file.path] = file.content;
        for (fs::path p = fs::path(file.path).parent_path(); !p.empty(); p = p.parent_path()) {
            files[p.string()] = "<dir>";
        }
    }
    return files;
}

// The one backup a damaged journal left kept aside in `tovrin`; empty when there is none.
fs::path kept_aside(const fs::path& tovrin) {
    fs::path found;
    for (const auto& entry : fs::directory_iterator(tovrin)) {
        if (entry.path().filename().string().starts_with("kept-")) {
            EXPECT_TRUE(found.empty()) << "two kept folders";
            found = entry.path();
        }
    }
    return found;
}

struct Game {
    TempDir tmp;
    fs::path dir = tmp / "star-fox-2";
    fs::path tovrin = dir / ".tovrin";

    bool swap_left_over() const {
        return fs::exists(tovrin / "journal.json") || fs::exists(tovrin / "backup");
    }
    std::string installed_build() const {
        auto loaded = state::read(keys, dir, "star-fox-2");
        return loaded ? loaded->state.buildId : loaded.error().message();
    }
};

TEST(Swap, FreshInstall) {
    Game g;
    fs::create_directories(g.dir);
    const Build next = new_build();
    ASSERT_TRUE(swap::apply(g.dir, stage(g.dir, next, nullptr, "10-1-1")));
    EXPECT_EQ(tree(g.dir), build_tree(next));
    EXPECT_EQ(g.installed_build(), build_id(2));
    EXPECT_FALSE(g.swap_left_over());
    EXPECT_TRUE(folder_names(g.tovrin / "staging/files").empty());
}

TEST(Swap, UpdateMovesRemovesAndKeeps) {
    Game g;
    const Build old = old_build();
    install_directly(g.dir, old);
    write_file(g.dir / "data" / "user.cfg", "mine");
    const Build next = new_build();
    const auto journal = stage(g.dir, next, &old, "10-1-2");
    EXPECT_EQ(journal.removes, std::vector<std::string>{"data/old.pak"});
    ASSERT_TRUE(swap::apply(g.dir, journal));
    auto expected = build_tree(next);
    expected["data/user.cfg"] = "mine";
    EXPECT_EQ(tree(g.dir), expected);
    EXPECT_EQ(g.installed_build(), build_id(2));
    EXPECT_FALSE(g.swap_left_over());
}

TEST(Swap, AFailedMoveRollsBackToTheOldBuild) {
    Game g;
    const Build old = old_build();
    install_directly(g.dir, old);
    // The new build has a file where the user keeps a folder: the swap must stop and undo.
    const Build next = make_build("star-fox-2", build_id(2),
                                  {{"game", "new game"}, {"data/same", "same"}, {"saves", "s"}});
    fs::create_directories(g.dir / "saves");
    write_file(g.dir / "saves" / "slot1", "progress");
    const auto before = tree(g.dir);

    auto applied = swap::apply(g.dir, stage(g.dir, next, &old, "10-1-3"));
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().message(),
              "unsafe path: " + (g.dir / "saves").string() + " is a folder");
    EXPECT_EQ(tree(g.dir), before);
    EXPECT_EQ(g.installed_build(), build_id(1));
    EXPECT_FALSE(g.swap_left_over());
}

TEST(Swap, AFileWhereTheNewBuildNeedsAFolderStopsTheSwap) {
    Game g;
    const Build old = old_build();
    install_directly(g.dir, old);
    write_file(g.dir / "mods", "the user's file");
    const auto before = tree(g.dir);
    const Build next = make_build("star-fox-2", build_id(2), {{"game", "2"}, {"mods/x", "x"}});
    auto applied = swap::apply(g.dir, stage(g.dir, next, &old, "10-1-4"));
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().message(), "unsafe path: mods: not a real folder");
    EXPECT_EQ(tree(g.dir), before);
    EXPECT_EQ(g.installed_build(), build_id(1));
}

TEST(Swap, EveryNameIsCheckedInAFolderAlreadyWalked) {
    // A folder is walked once for all its files; each file's own name is still checked, and
    // a refusal stops the swap before anything is written.
    const std::vector<std::pair<std::string, std::function<void(install::Journal&)>>> cases{
        {"op",
         [](auto& j) {
             j.ops.push_back({"data/../up", j.ops.at(0).staged, false});
         }},
        {"removal", [](auto& j) { j.removes.push_back("data/../up"); }},
    };
    for (const auto& [name, spoil] : cases) {
        Game g;
        const Build old = old_build();
        install_directly(g.dir, old);
        auto journal = stage(g.dir, new_build(), &old, "10-1-5");
        spoil(journal);
        const auto before = tree(g.dir);

        auto applied = swap::apply(g.dir, journal);
        ASSERT_FALSE(applied) << name;
        EXPECT_EQ(applied.error().message(),
                  swap::target_path(g.dir, "data/../up").error().message())
            << name;
        EXPECT_EQ(tree(g.dir), before) << name;
        EXPECT_FALSE(g.swap_left_over()) << name;
        EXPECT_EQ(g.installed_build(), build_id(1)) << name;
    }
}

TEST(Swap, RollbackDecisionOnEveryCombination) {
    // Indexed by target, staged, backup, hadOld.
    for (int bits = 0; bits < 16; ++bits) {
        const bool t = bits & 8, s = bits & 4, b = bits & 2, had_old = bits & 1;
        const bool new_in_place = t && !s && !(!b && had_old);
        const swap::RollbackStep expected{new_in_place, b, new_in_place && !b};
        EXPECT_EQ(swap::decide(t, s, b, had_old), expected)
            << "target " << t << " staged " << s << " backup " << b << " hadOld " << had_old;
    }
    // The cases that matter, spelled out.
    EXPECT_EQ(swap::decide(true, false, true, true), (swap::RollbackStep{true, true, false}));
    EXPECT_EQ(swap::decide(true, false, false, true), (swap::RollbackStep{false, false, false}));
    EXPECT_EQ(swap::decide(true, false, false, false), (swap::RollbackStep{true, false, true}));
    EXPECT_EQ(swap::decide(true, true, true, true), (swap::RollbackStep{false, true, false}));
    EXPECT_EQ(swap::decide(false, true, false, false), (swap::RollbackStep{false, false, false}));
}

// A journal on disk, as a crash right after its write leaves it.
void write_journal(const Game& g, const install::Journal& journal) {
    fs::create_directories(g.tovrin / "backup");
    write_file(g.tovrin / "journal.json", json::write(journal, json::Style::pretty));
}

TEST(Swap, RecoverAfterACrashBeforeTheFirstMoveKeepsTheOldBuild) {
    Game g;
    const Build old = old_build();
    install_directly(g.dir, old);
    const auto before = tree(g.dir);
    write_journal(g, stage(g.dir, new_build(), &old, "10-2-1"));
    ASSERT_TRUE(swap::recover(g.dir));
    EXPECT_EQ(tree(g.dir), before);
    EXPECT_EQ(g.installed_build(), build_id(1));
    EXPECT_FALSE(g.swap_left_over());
    EXPECT_TRUE(swap::recover(g.dir));  // nothing left to do
}

TEST(Swap, RecoverAfterTheCommitOnlyDropsTheBackup) {
    Game g;
    const Build next = new_build();
    install_directly(g.dir, next);
    const auto journal = stage(g.dir, next, nullptr, "10-2-2");
    ASSERT_TRUE(state::write(g.dir, journal.newState));
    write_journal(g, journal);
    write_file(g.tovrin / "backup" / "r0", "old");
    ASSERT_TRUE(swap::recover(g.dir));
    EXPECT_EQ(tree(g.dir), build_tree(next));
    EXPECT_FALSE(g.swap_left_over());
}

TEST(Swap, HostileJournalsAreSetAsideWithTheirBackup) {
    const std::vector<std::pair<std::string, std::function<void(install::Journal&)>>> cases{
        {"staged ../../x", [](auto& j) { j.ops.at(0).staged = "../../x"; }},
        {"absolute staged", [](auto& j) { j.ops.at(0).staged = "/etc/hostname"; }},
        {"staged outside staging/files", [](auto& j) { j.ops.at(0).staged = "installed.json"; }},
        {"removes inside .tovrin", [](auto& j) { j.removes.push_back(".tovrin/installed.json"); }},
        {"op path escaping", [](auto& j) { j.ops.at(0).path = "../outside"; }},
        {"swap id with a slash", [](auto& j) { j.swapId = "../x"; }},
    };
    for (const auto& [name, spoil] : cases) {
        Game g;
        const Build old = old_build();
        install_directly(g.dir, old);
        write_file(g.tmp / "outside", "sentinel");
        auto journal = stage(g.dir, new_build(), &old, "10-3-1");
        spoil(journal);
        write_journal(g, journal);
        write_file(g.tovrin / "backup" / "r0", "only copy");
        const auto before = tree(g.dir);

        auto recovered = swap::recover(g.dir);
        ASSERT_FALSE(recovered) << name;
        EXPECT_TRUE(recovered.error().is<DownloadError::StateUnreadable>()) << name;
        EXPECT_NE(recovered.error().message().find("repair the game"), std::string::npos);
        EXPECT_EQ(tree(g.dir), before) << name;
        EXPECT_EQ(read_file(kept_aside(g.tovrin) / "r0"), "only copy") << name;
        EXPECT_TRUE(read_file(kept_aside(g.tovrin) / "journal.json.corrupt") ==
                    json::write(journal, json::Style::pretty))
            << name;
        EXPECT_FALSE(fs::exists(g.tovrin / "journal.json")) << name;
        EXPECT_EQ(read_file(g.tmp / "outside"), "sentinel") << name;
        EXPECT_EQ(g.installed_build(), build_id(1)) << name;
    }
}

TEST(Swap, AJournalThatIsALinkIsSetAsideUntouched) {
    Game g;
    install_directly(g.dir, old_build());
    write_file(g.tmp / "outside.json", "{}");
    fs::create_symlink(g.tmp / "outside.json", g.tovrin / "journal.json");
    auto recovered = swap::recover(g.dir);
    ASSERT_FALSE(recovered);
    EXPECT_TRUE(recovered.error().is<DownloadError::StateUnreadable>());
    EXPECT_TRUE(fs::is_symlink(kept_aside(g.tovrin) / "journal.json.corrupt"));
    EXPECT_EQ(read_file(g.tmp / "outside.json"), "{}");
}

TEST(Swap, ASwapLeftBehindIsUndoneBeforeANewOneEmptiesTheBackup) {
    Game g;
    const Build old = old_build();
    install_directly(g.dir, old);
    const auto before = tree(g.dir);
    // An update died after moving data/old.pak aside.
    write_journal(g, stage(g.dir, new_build(), &old, "10-8-1"));
    fs::rename(g.dir / "data" / "old.pak", g.tovrin / "backup" / "r0");
    // The next swap fails (a folder stands where its file goes) and rolls back.
    fs::create_directories(g.dir / "saves" / "slot");
    const Build next = make_build("star-fox-2", build_id(3), {{"game", "3"}, {"saves", "s"}});
    ASSERT_FALSE(swap::apply(g.dir, stage(g.dir, next, &old, "10-8-2")));
    auto expected = before;
    expected["saves"] = "<dir>";
    expected["saves/slot"] = "<dir>";
    EXPECT_EQ(tree(g.dir), expected);
    EXPECT_EQ(g.installed_build(), build_id(1));
}

TEST(Swap, DamagedJournalJsonIsSetAside) {
    Game g;
    install_directly(g.dir, old_build());
    fs::create_directories(g.tovrin / "backup");
    write_file(g.tovrin / "backup" / "o0", "old");
    write_file(g.tovrin / "journal.json", "{\"swapId\": \"1-2-3\", \"ops\": [");
    auto recovered = swap::recover(g.dir);
    ASSERT_FALSE(recovered);
    EXPECT_TRUE(recovered.error().message().starts_with(
        "install state unreadable: the swap journal is damaged ("));
    const fs::path kept = kept_aside(g.tovrin);
    ASSERT_FALSE(kept.empty());
    EXPECT_EQ(read_file(kept / "journal.json.corrupt"), "{\"swapId\": \"1-2-3\", \"ops\": [");

    // The next swap empties its own backup folder, not the kept one; only a run that verified
    // every file drops it.
    const Build next = new_build();
    ASSERT_TRUE(swap::apply(g.dir, stage(g.dir, next, nullptr, "10-9-1")));
    EXPECT_EQ(read_file(kept / "o0"), "old");
    swap::drop_kept_aside(g.dir);
    EXPECT_FALSE(fs::exists(kept));
    EXPECT_EQ(g.installed_build(), next.manifest.buildId);
}

// Each damaged journal is kept in the folder of its own backup, and only the newest three kept
// folders stay; an older one that is a link goes as a link.
TEST(Swap, DamagedJournalsInTurnKeepTheNewestThreeEachWithItsJournal) {
    Game g;
    install_directly(g.dir, old_build());
    TempDir elsewhere;
    write_file(elsewhere / "theirs", "not ours");
    fs::create_directory_symlink(elsewhere.path(), g.tovrin / "kept-1-1-1");
    std::map<std::string, std::string> expected;
    for (int i = 0; i < 5; ++i) {
        const std::string copy = "copy " + std::to_string(i);
        const std::string journal = "{\"swapId\": \"" + std::to_string(i) + "\", \"ops\": [";
        fs::create_directories(g.tovrin / "backup");
        write_file(g.tovrin / "backup" / "o0", copy);
        write_file(g.tovrin / "journal.json", journal);
        auto recovered = swap::recover(g.dir);
        ASSERT_FALSE(recovered);
        EXPECT_TRUE(recovered.error().is<DownloadError::StateUnreadable>());
        EXPECT_FALSE(fs::exists(g.tovrin / "journal.json"));
        if (i >= 2) {
            expected[copy] = journal;
        }
    }
    std::map<std::string, std::string> kept;  // the backup's file → the journal beside it
    for (const auto& name : folder_names(g.tovrin)) {
        if (name.starts_with("kept-")) {
            EXPECT_TRUE(fs::is_directory(fs::symlink_status(g.tovrin / name))) << name;
            kept[read_file(g.tovrin / name / "o0")] =
                read_file(g.tovrin / name / "journal.json.corrupt");
        }
    }
    EXPECT_EQ(kept, expected);
    EXPECT_EQ(read_file(elsewhere / "theirs"), "not ours");
    EXPECT_EQ(g.installed_build(), build_id(1));
}

TEST(Swap, ALauncherFolderThatIsALinkIsNeverEntered) {
    Game g;
    TempDir elsewhere;
    const fs::path sentinel = elsewhere / "sentinel";
    install_directly(sentinel, old_build());
    fs::create_directories(sentinel / ".tovrin" / "backup");
    write_file(sentinel / ".tovrin" / "backup" / "keep", "k");
    write_file(sentinel / ".tovrin" / "journal.json", "{}");
    const auto sentinel_before = tree(sentinel);
    fs::create_directories(g.dir);
    fs::create_directory_symlink(sentinel / ".tovrin", g.tovrin);
    const std::string refusal = "unsafe path: " + g.tovrin.string() + " is a symlink";

    install::Journal journal;
    journal.swapId = "10-4-1";
    journal.newState = installed_state(new_build(), "10-4-1");
    EXPECT_EQ(swap::apply(g.dir, journal).error().message(), refusal);
    EXPECT_EQ(swap::recover(g.dir).error().message(), refusal);
    EXPECT_FALSE(swap::drop_backup(g.dir));
    const fs::path libraries[] = {g.tmp.path()};
    recover_all(libraries);
    EXPECT_EQ(tree(sentinel), sentinel_before);
    EXPECT_EQ(read_file(sentinel / ".tovrin" / "backup" / "keep"), "k");
    EXPECT_EQ(read_file(sentinel / ".tovrin" / "journal.json"), "{}");
}

TEST(Swap, LauncherSubfoldersThatAreLinksAreNeverEntered) {
    Game g;
    const Build old = old_build();
    install_directly(g.dir, old);
    const auto journal = stage(g.dir, new_build(), &old, "10-9-1");
    const auto before = tree(g.dir);
    TempDir elsewhere;
    write_file(elsewhere / "keep", "outside");
    fs::create_directory_symlink(elsewhere.path(), g.tovrin / "backup");
    fs::rename(g.tovrin / "staging" / "files", elsewhere / "files");
    fs::create_directory_symlink(elsewhere / "files", g.tovrin / "staging" / "files");
    const auto outside = folder_names(elsewhere / "files");

    auto applied = swap::apply(g.dir, journal);
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().message(), "unsafe path: .tovrin/staging/files: crosses a symlink");
    EXPECT_EQ(tree(g.dir), before);
    EXPECT_EQ(g.installed_build(), build_id(1));
    EXPECT_EQ(folder_names(elsewhere.path()), (std::vector<std::string>{"files", "keep"}));
    EXPECT_EQ(folder_names(elsewhere / "files"), outside);
}

TEST(Swap, AFolderReplacedByALinkBeforeAnUpdateIsRefused) {
    Game g;
    const Build old = old_build();
    install_directly(g.dir, old);
    const auto journal = stage(g.dir, new_build(), &old, "10-5-1");
    // The game swaps its data folder for a link to a folder outside.
    const fs::path sentinel = g.tmp / "sentinel";
    fs::create_directories(sentinel);
    write_file(sentinel / "old.pak", "outside");
    write_file(sentinel / "same", "outside");
    fs::rename(g.dir / "data", g.tmp / "data-moved");
    fs::create_directory_symlink(sentinel, g.dir / "data");

    auto applied = swap::apply(g.dir, journal);
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().message(), "unsafe path: data: crosses a symlink");
    EXPECT_EQ(folder_names(sentinel), (std::vector<std::string>{"old.pak", "same"}));
    EXPECT_EQ(read_file(sentinel / "old.pak"), "outside");
    EXPECT_EQ(g.installed_build(), build_id(1));
}

TEST(Swap, ALinkSwappedInDuringARollbackKeepsTheBackupAside) {
    Game g;
    const Build old = old_build();
    install_directly(g.dir, old);
    auto journal = stage(g.dir, new_build(), &old, "10-6-1");
    write_journal(g, journal);
    // As if the swap had moved data/old.pak aside and then died; then the game put a link
    // where its folder was.
    fs::rename(g.dir / "data" / "old.pak", g.tovrin / "backup" / "r0");
    const fs::path sentinel = g.tmp / "sentinel";
    fs::create_directories(sentinel);
    fs::rename(g.dir / "data", g.tmp / "data-moved");
    fs::create_directory_symlink(sentinel, g.dir / "data");

    auto recovered = swap::recover(g.dir);
    ASSERT_FALSE(recovered);
    EXPECT_EQ(recovered.error().message(),
              "unsafe path: data/old.pak: could not be put back; the old file is kept as "
              ".tovrin/orphaned-10-6-1/r0");
    EXPECT_EQ(read_file(g.tovrin / "orphaned-10-6-1" / "r0"), "old pak");
    EXPECT_TRUE(fs::is_empty(sentinel));
    EXPECT_FALSE(g.swap_left_over());
}

TEST(Swap, RecoverAllSkipsLinkedGameFolders) {
    TempDir library;
    TempDir elsewhere;
    const Build old = old_build();
    const fs::path real = library / "star-fox-2";
    install_directly(real, old);
    fs::create_directories(real / ".tovrin" / "backup");
    write_file(real / ".tovrin" / "journal.json",
               json::write(stage(real, new_build(), &old, "10-7-1"), json::Style::pretty));

    const fs::path outside = elsewhere / "game";
    install_directly(outside, old);
    fs::create_directories(outside / ".tovrin" / "backup");
    write_file(outside / ".tovrin" / "journal.json", "{}");
    fs::create_directory_symlink(outside, library / "linked");

    const fs::path libraries[] = {library.path(), elsewhere / "missing"};
    recover_all(libraries);
    EXPECT_FALSE(fs::exists(real / ".tovrin" / "journal.json"));
    EXPECT_EQ(read_file(outside / ".tovrin" / "journal.json"), "{}");
}

}  // namespace
}  // namespace install
