// Refused installs, repair and uninstall end to end: real game folders, signed builds and a
// loopback HTTPS storage that serves chunks by digest.
#include "install/runner.h"

#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "install/apply.h"
#include "install/state.h"
#include "runner_fixture.h"
#include "testing/fifo.h"

namespace install {
namespace {

namespace fs = std::filesystem;
using core::testing::read_file;
using core::testing::TempDir;
using core::testing::write_file;
using fixture::Build;
using test::build;
using test::chunk_size;
using test::first_build;
using test::RunnerTest;

TEST_F(RunnerTest, NotEnoughSpaceIsRefusedBeforeAnythingIsWritten) {
    // The probe reports 1000 free bytes for any path, while the build's four files hold 41,561.
    disk_ = [](const fs::path&) { return std::optional<std::uint64_t>(1000); };
    auto refused = install(first_build());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), "not-enough-space");
    // A temporary is named after the file's digest and its index in the manifest, so this is the
    // first one an install would make.
    EXPECT_FALSE(fs::exists(game_ / ".tovrin" / "staging" / "files" /
                            (first_build().manifest.files[0].sha256 + "-0.tmp")));
    // The refusal also comes before the first chunk request.
    EXPECT_TRUE(storage_.requested().empty());
}

TEST_F(RunnerTest, InstallIntoAFolderWithOtherFilesIsRefused) {
    // The comma operator creates the game folder first and then yields the path of the file to
    // write in it.
    write_file((fs::create_directories(game_), game_ / "stray"), "x");
    auto refused = install(first_build());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), "folder-not-empty");
    // A refused folder is left as it was, without even the engine's own subfolder.
    EXPECT_FALSE(fs::exists(game_ / ".tovrin"));
}

TEST_F(RunnerTest, RepairDownloadsOnlyTheDamagedChunk) {
    const Build& one = first_build();
    ASSERT_TRUE(install(one));
    // The storage's list also holds the install's requests, so the repair's share is counted from
    // here.
    const auto before = storage_.requested().size();
    {
        // Opening for both reading and writing keeps the rest of the file, so its size stays right
        // and only the content is wrong. The block closes the stream, which flushes the four bytes
        // before the repair reads them.
        std::fstream file(game_ / "data" / "level1.pak",
                          std::ios::in | std::ios::out | std::ios::binary);
        // Offset 3 * 4096 + 10 = 12298 falls in the chunk that spans 12288 to 16383, which is
        // index 3.
        file.seekp(3 * chunk_size + 10);
        file.write("XXXX", 4);
    }
    // The second damage touches no content: "game" loses its executable bits but keeps its bytes.
    fs::permissions(game_ / "game",
                    fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                    fs::perm_options::remove);
    download::JobEnv e = env();
    auto repaired = engine_.repair(e);
    ASSERT_TRUE(repaired) << repaired.error().message();
    // "game" is not listed although its mode is put right below: only files with wrong content
    // count as repaired.
    EXPECT_EQ(repaired->filesRepaired, std::vector<std::string>{"data/level1.pak"});
    EXPECT_EQ(repaired->chunksDownloaded, 1u);
    EXPECT_EQ(repaired->filesChecked, 4u);
    expect_installed(one);
    const auto requested = storage_.requested();
    ASSERT_EQ(requested.size() - before, 1u);
    // The manifest's first file is data/level1.pak, not "game", although first_build() names
    // "game" first. The one new request must be for the chunk that was overwritten.
    EXPECT_EQ(requested.back(), one.manifest.files[0].chunks[3].sha256);
    EXPECT_NE(fs::status(game_ / "game").permissions() & fs::perms::owner_exec, fs::perms::none);

    // An intact install: nothing to do.
    auto intact = engine_.repair(e);
    ASSERT_TRUE(intact);
    EXPECT_TRUE(intact->filesRepaired.empty());
}

// A named pipe where a manifest file should be is damage: it never holds a reader, and the
// run replaces it with the file.
TEST_F(RunnerTest, RepairReplacesANamedPipeWhereAFileShouldBe) {
    const Build& one = first_build();
    ASSERT_TRUE(install(one));
    // The pipe needs a free name, so the installed file goes first.
    fs::remove(game_ / "data" / "level1.pak");
    core::testing::FifoInPlace fifo(game_ / "data" / "level1.pak");
    ASSERT_TRUE(fifo.made());
    // Opening a pipe for reading can block until a writer comes. The watch therefore starts before
    // the repair and is settled right after it, before any ASSERT on the result can end the test.
    fifo.watch();
    download::JobEnv e = env();
    auto repaired = engine_.repair(e);
    EXPECT_TRUE(fifo.settle()) << "a reader waited on the pipe";
    ASSERT_TRUE(repaired) << repaired.error().message();
    EXPECT_EQ(repaired->filesRepaired, std::vector<std::string>{"data/level1.pak"});
    expect_installed(one);
}

TEST_F(RunnerTest, UpdateWritesANamedPipeWhereAKeptFileShouldBeAndCopiesNothingFromIt) {
    const Build& one = first_build();
    ASSERT_TRUE(install(one));
    // The new build keeps every file and adds a copy of level2.pak, whose chunks the update
    // would copy from the installed level2.pak.
    std::vector<fixture::BuildFile> files = one.files;
    for (const auto& file : one.files) {
        if (file.path == "data/level2.pak") {
            files.push_back({"data/copy.pak", file.content});
        }
    }
    // The kept files have the same content in both builds, so the update has no reason of its own
    // to write level2.pak.
    const Build two = test::build(2, files);
    fs::remove(game_ / "data" / "level2.pak");
    core::testing::FifoInPlace fifo(game_ / "data" / "level2.pak");
    ASSERT_TRUE(fifo.made());
    fifo.watch();
    auto updated = install(two, true);
    EXPECT_TRUE(fifo.settle()) << "a reader waited on the pipe";
    ASSERT_TRUE(updated) << updated.error().message();
    // The two are data/copy.pak, which is new, and data/level2.pak, where the pipe stood. The
    // other three files are kept.
    EXPECT_EQ(updated->filesWritten, 2u);
    expect_installed(two);
}

TEST_F(RunnerTest, UninstallLeavesUserFilesAndFollowsNoLink) {
    const Build& one = first_build();
    ASSERT_TRUE(install(one));
    write_file(game_ / "data" / "user.cfg", "mine");
    // A planted link where a manifest file was: its target outside stays.
    TempDir outside;
    write_file(outside / "old.txt", "outside");
    fs::remove(game_ / "data" / "old.txt");
    fs::create_symlink(outside / "old.txt", game_ / "data" / "old.txt");

    auto removed = engine_.uninstall(game_, *control_, tracker_);
    ASSERT_TRUE(removed) << removed.error().message();
    // "game", level1.pak and level2.pak go. The link at data/old.txt is not the file the manifest
    // describes, so it is not counted and shows up among the leftovers.
    EXPECT_EQ(removed->filesRemoved, 3u);
    EXPECT_TRUE(removed->stateTrusted);
    // The two leftovers keep the game folder in place.
    EXPECT_FALSE(removed->folderRemoved);
    std::vector<std::string> leftovers = removed->leftovers;
    // Sorted because the test does not depend on the order in which the folder is walked.
    std::sort(leftovers.begin(), leftovers.end());
    EXPECT_EQ(leftovers, (std::vector<std::string>{"data/old.txt", "data/user.cfg"}));
    EXPECT_EQ(read_file(outside / "old.txt"), "outside");
    EXPECT_FALSE(fs::exists(game_ / ".tovrin"));

    // A folder that is gone: an empty report.
    auto none = engine_.uninstall(temp_ / "nothing", *control_, tracker_);
    ASSERT_TRUE(none);
    // A missing folder counts as success, not as an error.
    EXPECT_EQ(*none, UninstallReport{});
}

TEST_F(RunnerTest, EmptyFoldersThroughInstallRepairAndUninstall) {
    // "logs/old" is nested, so "logs" exists only as its parent, which the repair and uninstall
    // checks below make use of.
    const Build one = build(3,
                            {{"game", fixture::content_of(1, 100), true},
                             {"data/level.pak", fixture::content_of(2, 300)}},
                            {"logs/old", "saves"});
    auto installed = install(one);
    ASSERT_TRUE(installed) << installed.error().message();
    EXPECT_TRUE(fs::is_directory(game_ / "logs" / "old"));
    EXPECT_TRUE(fs::is_directory(game_ / "saves"));

    // A repair puts back the folders that went, and says how many.
    fs::remove(game_ / "logs" / "old");
    fs::remove(game_ / "saves");
    download::JobEnv e = env();
    auto repaired = engine_.repair(e);
    ASSERT_TRUE(repaired) << repaired.error().message();
    // "logs" itself was never removed, so only "logs/old" and "saves" count.
    EXPECT_EQ(repaired->dirsRestored, 2u);
    EXPECT_TRUE(fs::is_directory(game_ / "logs" / "old"));
    EXPECT_TRUE(fs::is_directory(game_ / "saves"));

    // The uninstall takes the nested empty folder's parent too, and then the game folder.
    auto removed = engine_.uninstall(game_, *control_, tracker_);
    ASSERT_TRUE(removed) << removed.error().message();
    EXPECT_EQ(removed->leftovers, std::vector<std::string>{});
    EXPECT_TRUE(removed->folderRemoved);
    EXPECT_FALSE(fs::exists(game_));
}

TEST_F(RunnerTest, AnUntrustedUninstallRemovesNoGameFileAndCapsItsLeftovers) {
    const Build& one = first_build();
    ASSERT_TRUE(install(one));
    // installed.json no longer verifies: nothing is removed by the manifest.
    write_file(game_ / ".tovrin" / "installed.json", "{\"broken\": ");
    fs::create_directories(game_ / "many");
    // These 250 files and the four of the build make 254 that stay, more than the report may list.
    // If max_leftovers grows past that, this loop must grow too.
    for (int i = 0; i < 250; ++i) {
        write_file(game_ / "many" / ("f" + std::to_string(i)), "x");
    }
    auto removed = engine_.uninstall(game_, *control_, tracker_);
    ASSERT_TRUE(removed) << removed.error().message();
    EXPECT_FALSE(removed->stateTrusted);
    // Without a state that verifies, the engine cannot tell its files from the user's, so it
    // leaves them all and reports them as leftovers.
    EXPECT_EQ(removed->filesRemoved, 0u);
    EXPECT_FALSE(removed->folderRemoved);
    EXPECT_EQ(removed->leftovers.size(), max_leftovers);
    for (const auto& file : one.files) {
        EXPECT_EQ(read_file(game_ / file.path), file.content) << file.path;
    }
    // The engine's own folder goes even when the state in it is not trusted.
    EXPECT_FALSE(fs::exists(game_ / ".tovrin"));
}

TEST_F(RunnerTest, WhatADamagedJournalKeptOutlivesTheNextSwapUntilARepair) {
    const Build& one = first_build();
    ASSERT_TRUE(install(one));
    fs::create_directories(game_ / ".tovrin" / "backup");
    // Stands for a file that an interrupted swap had moved aside. The journal that would say where
    // it belongs is cut off in the middle of its JSON, so the swap can be neither finished nor
    // undone from it.
    write_file(game_ / ".tovrin" / "backup" / "o0", "only copy");
    write_file(game_ / ".tovrin" / "journal.json", "{\"swapId\": \"1-2-3\", \"ops\": [");

    // An update keeps files it does not check: the kept copy survives its swap.
    std::map<std::string, std::string> content;
    // Keyed by path, so the test need not know the order of one.files.
    for (const auto& file : one.files) {
        content[file.path] = file.content;
    }
    // Flipping one bit keeps the size but changes the digest, so the update has exactly one file
    // to write and three to keep.
    content["data/level1.pak"][5] ^= 1;
    const Build two = build(2, {{"game", content["game"], true},
                                {"data/level1.pak", content["data/level1.pak"]},
                                {"data/level2.pak", content["data/level2.pak"]},
                                {"data/old.txt", content["data/old.txt"]}});
    // The first run meets the damaged journal, sets the backup aside and stops with advice to
    // repair. The same call then succeeds, since that journal no longer stands in its way.
    auto refused = install(two, true);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message().find("repair the game"), std::string::npos);
    auto updated = install(two, true);
    ASSERT_TRUE(updated) << updated.error().message();
    expect_installed(two);
    EXPECT_EQ(updated->filesKept, 3u);
    std::vector<fs::path> kept;
    for (const auto& entry : fs::directory_iterator(game_ / ".tovrin")) {
        if (entry.path().filename().string().starts_with("kept-")) {
            kept.push_back(entry.path());
        }
    }
    // The backup now lives in a single folder whose name starts with "kept-", outside the staging
    // and backup folders that a swap uses.
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(read_file(kept[0] / "o0"), "only copy");

    // A repair has checked every file: the kept copy goes.
    download::JobEnv e = env();
    // The source still points at the second build from the last install() call, so the repair
    // checks against what is installed.
    ASSERT_TRUE(engine_.repair(e));
    EXPECT_FALSE(fs::exists(kept[0]));
}

}  // namespace
}  // namespace install
