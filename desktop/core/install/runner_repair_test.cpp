// Refused installs, repair and uninstall end to end: real game folders, signed builds and a
// loopback HTTPS storage that serves chunks by digest.
#include "install/runner.h"

#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "download/file_io.h"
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
using test::chunk_size;
using test::first_build;
using test::RunnerTest;

TEST_F(RunnerTest, NotEnoughSpaceIsRefusedBeforeAnythingIsWritten) {
    disk_ = [](const fs::path&) { return std::optional<std::uint64_t>(1000); };
    auto refused = install(first_build());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), "not-enough-space");
    EXPECT_FALSE(fs::exists(game_ / ".tovrin" / "staging" / "files" /
                            (first_build().manifest.files[0].sha256 + "-0.tmp")));
    EXPECT_TRUE(storage_.requested().empty());
}

TEST_F(RunnerTest, InstallIntoAFolderWithOtherFilesIsRefused) {
    write_file((fs::create_directories(game_), game_ / "stray"), "x");
    auto refused = install(first_build());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), "folder-not-empty");
    EXPECT_FALSE(fs::exists(game_ / ".tovrin"));
}

TEST_F(RunnerTest, RepairDownloadsOnlyTheDamagedChunk) {
    const Build& one = first_build();
    ASSERT_TRUE(install(one));
    const auto before = storage_.requested().size();
    {
        std::fstream file(game_ / "data" / "level1.pak",
                          std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(3 * chunk_size + 10);
        file.write("XXXX", 4);
    }
    fs::permissions(game_ / "game",
                    fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                    fs::perm_options::remove);
    download::JobEnv e = env();
    auto repaired = engine_.repair(e);
    ASSERT_TRUE(repaired) << repaired.error().message();
    EXPECT_EQ(repaired->filesRepaired, std::vector<std::string>{"data/level1.pak"});
    EXPECT_EQ(repaired->chunksDownloaded, 1u);
    EXPECT_EQ(repaired->filesChecked, 4u);
    expect_installed(one);
    const auto requested = storage_.requested();
    ASSERT_EQ(requested.size() - before, 1u);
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
    fs::remove(game_ / "data" / "level1.pak");
    core::testing::FifoInPlace fifo(game_ / "data" / "level1.pak");
    ASSERT_TRUE(fifo.made());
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
    const Build two = test::build(2, files);
    fs::remove(game_ / "data" / "level2.pak");
    core::testing::FifoInPlace fifo(game_ / "data" / "level2.pak");
    ASSERT_TRUE(fifo.made());
    fifo.watch();
    auto updated = install(two, true);
    EXPECT_TRUE(fifo.settle()) << "a reader waited on the pipe";
    ASSERT_TRUE(updated) << updated.error().message();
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
    EXPECT_EQ(removed->filesRemoved, 3u);
    EXPECT_TRUE(removed->stateTrusted);
    EXPECT_FALSE(removed->folderRemoved);
    std::vector<std::string> leftovers = removed->leftovers;
    std::sort(leftovers.begin(), leftovers.end());
    EXPECT_EQ(leftovers, (std::vector<std::string>{"data/old.txt", "data/user.cfg"}));
    EXPECT_EQ(read_file(outside / "old.txt"), "outside");
    EXPECT_FALSE(fs::exists(game_ / ".tovrin"));

    // A folder that is gone: an empty report.
    auto none = engine_.uninstall(temp_ / "nothing", *control_, tracker_);
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, UninstallReport{});
}

}  // namespace
}  // namespace install
