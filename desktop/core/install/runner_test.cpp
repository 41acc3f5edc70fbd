// Install, update, repair and uninstall end to end: real game folders, signed builds and a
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
#include "install_testing/chunk_server.h"
#include "install_testing/fixture.h"
#include "install_testing/static_source.h"
#include "testing/https_server.h"
#include "testing/recording_sleeper.h"
#include "testing/temp_dir.h"
#include "testing/test_pki.h"

namespace install {
namespace {

namespace fs = std::filesystem;
using core::testing::read_file;
using core::testing::TempDir;
using core::testing::write_file;
using fixture::Build;
using fixture::BuildFile;
using fixture::content_of;

constexpr std::string_view slug = "star-fox-2";
constexpr std::size_t chunk_size = 4096;

Build build(int id, std::vector<BuildFile> files) {
    return fixture::make_build(slug, fixture::build_id(id), std::move(files), chunk_size);
}

class NoEvents final : public ipc::EventSink {
  public:
    void emit(ipc::AppEvent) override {}
};

class RunnerTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { core::testing::trust_test_ca(); }

    RunnerTest()
        : game_(temp_ / std::string(slug)),
          source_(std::make_shared<fixture::StaticSource>(storage_.base())),
          limiter_(0, download::steady_clock(), net::system_sleeper()),
          tracker_(std::make_shared<NoEvents>(), std::string(slug), "") {}

    download::JobEnv env() {
        return download::JobEnv{game_,    source_, *download::fetch::http_client(),
                                limiter_, {},      *control_,
                                tracker_, disk_,   connections_,
                                sleeper_, {}};
    }

    std::expected<InstallReport, DownloadError> install(const Build& b, bool update = false) {
        storage_.add(b, chunk_size);
        source_->current = &b;
        download::JobEnv e = env();
        return engine_.install_or_update(e, InstallJob{std::string(slug), contracts::this_platform,
                                                       contracts::GameChannel::stable, update});
    }

    // Every file of the build is on disk with its content, and installed.json names it.
    void expect_installed(const Build& b) {
        for (const auto& file : b.files) {
            EXPECT_EQ(read_file(game_ / file.path), file.content) << file.path;
        }
        auto loaded = state::read(production_keys(), game_, slug);
        ASSERT_TRUE(loaded) << loaded.error().message();
        EXPECT_EQ(loaded->state.buildId, b.manifest.buildId);
        EXPECT_FALSE(fs::exists(game_ / ".tovrin" / "staging"));
        EXPECT_FALSE(fs::exists(game_ / ".tovrin" / "journal.json"));
    }

    TempDir temp_;
    fs::path game_;
    fixture::ChunkServer storage_{chunk_size / 2};
    std::shared_ptr<fixture::StaticSource> source_;
    download::BandwidthLimiter limiter_;
    std::unique_ptr<download::JobControl> control_ = std::make_unique<download::JobControl>();
    download::ProgressTracker tracker_;
    std::shared_ptr<core::testing::RecordingSleeper> sleeper_ =
        std::make_shared<core::testing::RecordingSleeper>();
    std::function<std::optional<std::uint64_t>(const fs::path&)> disk_;
    std::uint32_t connections_ = 4;
    Engine engine_{production_keys()};
};

const Build& first_build() {
    static const Build b = build(1, {{"game", content_of(1, 3 * chunk_size + 100), true},
                                     {"data/level1.pak", content_of(2, 5 * chunk_size)},
                                     {"data/level2.pak", content_of(3, 2 * chunk_size + 1)},
                                     {"data/old.txt", content_of(4, 500)}});
    return b;
}

TEST_F(RunnerTest, FreshInstallThenUpdateReusesMovesAndRemoves) {
    const Build& one = first_build();
    auto installed = install(one);
    ASSERT_TRUE(installed) << installed.error().message();
    expect_installed(one);
    EXPECT_EQ(installed->filesWritten, 4u);
    EXPECT_EQ(installed->chunksDownloaded, 13u);
    EXPECT_NE(fs::status(game_ / "game").permissions() & fs::perms::owner_exec, fs::perms::none);
    EXPECT_EQ(fs::status(game_ / "data/old.txt").permissions() & fs::perms::owner_exec,
              fs::perms::none);

    // Level 1 changes one chunk, level 2 moves, old.txt goes, new.txt comes.
    std::string level1 = content_of(2, 5 * chunk_size);
    level1[2 * chunk_size + 7] ^= 1;
    const Build two = build(2, {{"game", content_of(1, 3 * chunk_size + 100), true},
                                {"data/level1.pak", level1},
                                {"maps/level2.pak", content_of(3, 2 * chunk_size + 1)},
                                {"data/new.txt", content_of(5, 300)}});
    write_file(game_ / "save.dat", "the player's save");
    const auto before = storage_.requested().size();
    auto updated = install(two, true);
    ASSERT_TRUE(updated) << updated.error().message();
    expect_installed(two);
    EXPECT_FALSE(fs::exists(game_ / "data" / "old.txt"));
    EXPECT_FALSE(fs::exists(game_ / "data" / "level2.pak"));
    EXPECT_EQ(read_file(game_ / "save.dat"), "the player's save");
    const InstallReport expected{false,  two.manifest.buildId, chunk_size + 300, 2, 7, 1, 2, 3,
                                 "1.0.0"};
    EXPECT_EQ(*updated, expected);
    // Only the two new chunks went over the wire.
    const auto requested = storage_.requested();
    EXPECT_EQ(requested.size() - before, 2u);

    // The same build again: nothing downloaded, no staging folder.
    auto again = install(two, true);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->alreadyCurrent);
    EXPECT_EQ(again->filesKept, 4u);
    EXPECT_FALSE(fs::exists(game_ / ".tovrin" / "staging"));
    EXPECT_EQ(storage_.requested().size(), requested.size());
}

TEST_F(RunnerTest, PauseKeepsVerifiedBytesForTheResume) {
    connections_ = 1;
    const Build& one = first_build();
    storage_.on_request = [this](std::size_t n) {
        if (n == 5) {
            control_->request_pause();
        }
    };
    auto paused = install(one);
    ASSERT_FALSE(paused);
    EXPECT_EQ(paused.error(), DownloadError(DownloadError::Paused{}));
    EXPECT_TRUE(fs::exists(game_ / ".tovrin" / "staging" / "files"));
    EXPECT_FALSE(fs::exists(game_ / "game"));

    // One connection: every chunk asked for before the one the pause broke off was verified.
    const auto asked = storage_.requested();
    ASSERT_GE(asked.size(), 2u);
    const std::set<std::string> stored(asked.begin(), asked.end() - 1);

    storage_.on_request = nullptr;
    control_ = std::make_unique<download::JobControl>();
    auto resumed = install(one);
    ASSERT_TRUE(resumed) << resumed.error().message();
    expect_installed(one);
    // No chunk verified before the pause went over the wire again.
    const auto requested = storage_.requested();
    for (std::size_t i = asked.size(); i < requested.size(); ++i) {
        EXPECT_FALSE(stored.contains(requested[i])) << requested[i];
    }
    EXPECT_EQ(requested.size() - asked.size() + stored.size(), 13u);
    EXPECT_EQ(resumed->chunksDownloaded, 13u - stored.size());
}

TEST_F(RunnerTest, CancelThenCleanStagingRemovesAFirstInstall) {
    control_->request_cancel();
    auto cancelled = install(first_build());
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error(), DownloadError(DownloadError::Cancelled{}));
    clean_staging(game_, false);
    EXPECT_FALSE(fs::exists(game_));
}

TEST_F(RunnerTest, AStagedFileOfAnEarlierRunKeepsItsGoodChunksOnly) {
    const Build& one = first_build();
    const auto& game_file = one.manifest.files[0];
    // Chunk 0 is right, chunk 1 damaged, chunk 2 and the tail never arrived.
    std::string earlier = one.files[0].content.substr(0, 2 * chunk_size);
    earlier[chunk_size + 5] ^= 0x40;
    fixture::put_file(game_ / ".tovrin" / "staging" / "files" / (game_file.sha256 + "-0.tmp"),
                      earlier);
    auto installed = install(one);
    ASSERT_TRUE(installed) << installed.error().message();
    expect_installed(one);
    const auto requested = storage_.requested();
    EXPECT_EQ(std::count(requested.begin(), requested.end(), game_file.chunks[0].sha256), 0);
    EXPECT_EQ(std::count(requested.begin(), requested.end(), game_file.chunks[1].sha256), 1);
    EXPECT_EQ(installed->chunksDownloaded, 12u);
}

TEST_F(RunnerTest, AChunkInSeveralPlacesIsFetchedOnce) {
    const std::string x = content_of(7, chunk_size);
    const std::string y = content_of(8, chunk_size);
    const Build b = build(3, {{"a.pak", x + y + x},
                              {"b.pak", y},
                              {"sub/c.pak", x + content_of(9, 100)},
                              {"empty.txt", ""}});
    auto installed = install(b);
    ASSERT_TRUE(installed) << installed.error().message();
    expect_installed(b);
    const auto requested = storage_.requested();
    EXPECT_EQ(requested.size(), 3u);
    EXPECT_EQ(std::set<std::string>(requested.begin(), requested.end()).size(), 3u);
    EXPECT_EQ(installed->chunksDownloaded, 3u);
}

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
