// tovrin-engine killed with SIGKILL at random moments during install, update, repair and
// uninstall, then recovered and run again: every time the game folder holds exactly the old or
// exactly the new build, and the rerun finishes the job.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "engine_child.h"
#include "install/state.h"
#include "install_testing/chunk_server.h"
#include "install_testing/fixture.h"
#include "json/codec.h"
#include "testing/https_server.h"
#include "testing/temp_dir.h"
#include "testing/test_pki.h"

namespace {

namespace fs = std::filesystem;
using core::testing::read_file;
using core::testing::TempDir;
using install::fixture::Build;
using install::fixture::BuildFile;

constexpr std::string_view slug = "star-fox-2";
// 65536 bytes. The builds and the chunk server are both given this size, so what the server hands
// out matches what the manifests name.
constexpr std::size_t chunk_size = 64 * 1024;

// The same `n` and size give the same bytes on every call, so two builds can share content by
// using the same number. One byte is taken from each draw of the generator.
std::string content_of(int n, std::size_t size) {
    std::string bytes(size, '\0');
    std::mt19937_64 random(static_cast<std::uint64_t>(n));
    for (auto& byte : bytes) {
        byte = static_cast<char>(random() & 0xff);
    }
    return bytes;
}

// The exit status, or -1 when it was killed.
int run_engine(const std::vector<std::string>& args,
               std::optional<std::chrono::milliseconds> kill_after = std::nullopt) {
    return engine_test::run_engine(args, kill_after).status;
}

// The build the folder holds: every file of the build named by installed.json is there with
// its content; with no installed.json, no file of `next` is there.
void expect_whole(const fs::path& game, const Build* old, const Build& next) {
    auto loaded = install::state::read(install::production_keys(), game, slug);
    if (!loaded) {
        ASSERT_EQ(old, nullptr) << loaded.error().message();
        for (const auto& file : next.files) {
            EXPECT_FALSE(fs::exists(game / file.path)) << file.path;
        }
        return;
    }
    // Any id other than next's has to be the old build's. When there is no old build, `holds` is
    // null and the check below fails the test instead of reading through it.
    const Build* holds = loaded->state.buildId == next.manifest.buildId ? &next : old;
    ASSERT_NE(holds, nullptr);
    ASSERT_EQ(loaded->state.buildId, holds->manifest.buildId);
    for (const auto& file : holds->files) {
        EXPECT_EQ(read_file(game / file.path), file.content) << file.path;
    }
}

// Both tests drive the engine towards two_; one_ is only ever put in place directly, as the
// starting point of an update.
class KillTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { core::testing::trust_test_ca(); }

    void SetUp() override {
        server_.add(one_, chunk_size);
        server_.add(two_, chunk_size);
        write(temp_ / "two.json", two_);
    }
    static void write(const fs::path& path, const Build& b) {
        // The temporary stream closes at the end of this statement, so the manifest is fully
        // written before an engine process reads it.
        std::ofstream(path) << json::write(b.envelope);
    }
    // Install and repair take the same arguments, so a rerun after a kill is the very same
    // command.
    std::vector<std::string> job(const std::string& command) const {
        return {command,
                "--manifest",
                (temp_ / "two.json").string(),
                "--base-url",
                server_.base_url(),
                "--target",
                game_.string(),
                "--ca",
                core::testing::test_pki().ca_file.string(),
                "--connections",
                "4"};
    }

    const Build one_ = install::fixture::make_build(slug, install::fixture::build_id(1),
                                                    {{"game", content_of(1, 600000)},
                                                     {"data/a.pak", content_of(2, 900000)},
                                                     {"data/b.pak", content_of(3, 300000)}},
                                                    chunk_size);
    // Against one_, "game" is unchanged, the bytes of data/a.pak move to maps/a.pak, data/b.pak
    // goes and data/c.pak is new, so one update covers a kept, a moved, a removed and an added
    // file.
    const Build two_ = install::fixture::make_build(slug, install::fixture::build_id(2),
                                                    {{"game", content_of(1, 600000)},
                                                     {"maps/a.pak", content_of(2, 900000)},
                                                     {"data/c.pak", content_of(4, 700000)}},
                                                    chunk_size);
    // Declared before game_, which is built from it.
    TempDir temp_;
    fs::path game_ = temp_ / std::string(slug);
    // Slow enough that a kill lands mid-transfer now and then.
    install::fixture::ChunkServer server_{16384, std::chrono::milliseconds(2)};
    // A fixed seed gives the same delays on every run of the test, though where a kill lands still
    // depends on timing.
    std::mt19937 random_{12345};
};

TEST_F(KillTest, InstallAndUpdateComeBackWhole) {
    for (const bool update : {false, true}) {
        SCOPED_TRACE(update ? "update" : "install");
        fs::remove_all(game_);
        if (update) {
            install::fixture::install_directly(game_, one_);
        }
        // The folder isn't reset between rounds: each kill hits whatever the last round and its
        // recovery left, which may already be the new build.
        for (int round = 0; round < 6; ++round) {
            const auto delay = std::chrono::milliseconds(random_() % 400);
            // The status is ignored, since with a delay of 0 to 399 ms the engine may be killed or
            // may have finished first.
            run_engine(job("install"), delay);
            ASSERT_EQ(run_engine({"recover", "--target", game_.string()}), 0);
            expect_whole(game_, update ? &one_ : nullptr, two_);
        }
        ASSERT_EQ(run_engine(job("install")), 0);
        expect_whole(game_, nullptr, two_);
        // With no old build, expect_whole also accepts a folder with nothing installed, so the
        // build id is checked on its own.
        EXPECT_EQ(install::state::read(install::production_keys(), game_, slug)->state.buildId,
                  two_.manifest.buildId);
    }
}

TEST_F(KillTest, RepairAndUninstallFinishOnTheRerun) {
    install::fixture::install_directly(game_, two_);
    std::string damaged = two_.files[0].content;  // data/c.pak
    // Flipping one bit keeps the file's size, so only its content gives the damage away. Offset
    // 70000 lies past the first 65536 bytes.
    damaged[70000] ^= 1;
    core::testing::write_file(game_ / "data" / "c.pak", damaged);
    for (int round = 0; round < 4; ++round) {
        run_engine(job("repair"), std::chrono::milliseconds(random_() % 200));
        ASSERT_EQ(run_engine({"recover", "--target", game_.string()}), 0);
        const std::string now = read_file(game_ / "data" / "c.pak");
        // The whole file is compared, so a mix of damaged and repaired parts fails. Either whole
        // version is fine, as the kill may come before or after the repair took effect.
        EXPECT_TRUE(now == damaged || now == two_.files[0].content);
    }
    ASSERT_EQ(run_engine(job("repair")), 0);
    EXPECT_EQ(read_file(game_ / "data" / "c.pak"), two_.files[0].content);
    EXPECT_EQ(run_engine({"verify", "--target", game_.string()}), 0);

    // A file that is in no build, so the uninstall has to leave it and the folder around it.
    core::testing::write_file(game_ / "save.dat", "mine");
    for (int round = 0; round < 3; ++round) {
        run_engine({"uninstall", "--target", game_.string()},
                   std::chrono::milliseconds(random_() % 20));
    }
    // An earlier round may already have finished the uninstall, so this also needs status 0 when
    // nothing is left to remove.
    ASSERT_EQ(run_engine({"uninstall", "--target", game_.string()}), 0);
    EXPECT_EQ(read_file(game_ / "save.dat"), "mine");
    EXPECT_FALSE(fs::exists(game_ / "game"));
}

}  // namespace
