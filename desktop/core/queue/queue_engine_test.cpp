// The queue driving the real engine: an install end to end against a loopback HTTPS storage,
// paused while it downloads and resumed without fetching a verified chunk twice.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "fetch_testing/recording_sink.h"
#include "install/runner.h"
#include "install/state.h"
#include "install_testing/chunk_server.h"
#include "install_testing/fixture.h"
#include "install_testing/static_source.h"
#include "queue/queue.h"
#include "queue_testing/fake_runner.h"
#include "testing/temp_dir.h"
#include "testing/test_pki.h"

namespace download {
namespace {

namespace fs = std::filesystem;
using core::testing::read_file;
using core::testing::TempDir;
using install::fixture::Build;
using install::fixture::content_of;

constexpr std::string_view slug = "moon-base";
constexpr std::size_t chunk_size = 4096;

// A queue in `folder` that runs its jobs through the real engine, two connections at a time,
// on the chunks `storage` serves for `build`.
std::shared_ptr<DownloadQueue> open_engine_queue(const fs::path& folder,
                                                 const install::fixture::ChunkServer& storage,
                                                 const Build& build,
                                                 std::shared_ptr<ipc::EventSink> sink) {
    auto slot = std::make_shared<ChunkSourceSlot>();
    slot->set(std::make_shared<install::fixture::StaticSource>(storage.base(), &build));
    auto client = fetch::http_client();
    if (!client) {
        ADD_FAILURE() << "no storage client";
        return nullptr;
    }
    DownloadQueue::Options options;
    options.folder = folder;
    options.slot = slot;
    options.sink = std::move(sink);
    options.config.platform = contracts::this_platform;
    options.config.connections = 2;
    options.runner = queue::engine_runner(install::production_keys(), *client);
    auto opened = DownloadQueue::open(std::move(options));
    if (!opened) {
        ADD_FAILURE() << opened.error().message();
        return nullptr;
    }
    return std::move(*opened);
}

// How many files the job's staging folder holds whole under their staged names.
std::size_t staged_files(const fs::path& game) {
    std::error_code ec;
    std::size_t staged = 0;
    for (const auto& entry : fs::directory_iterator(game / ".tovrin" / "staging" / "files", ec)) {
        const std::string name = entry.path().filename().string();
        staged += !name.ends_with(".tmp") && name != "resume.log" ? 1 : 0;
    }
    return staged;
}

// Waits (bounded) until more than `than` files are staged whole; false when none came.
bool wait_staged_more(const fs::path& game, std::size_t than) {
    for (int i = 0; i < 5000; ++i) {
        if (staged_files(game) > than) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

TEST(QueueEngineTest, InstallsPausesAndResumesThroughTheRealEngine) {
    core::testing::trust_test_ca();
    TempDir temp;
    const Build build =
        install::fixture::make_build(slug, install::fixture::build_id(1),
                                     {{"game", content_of(1, 3 * chunk_size + 10), true},
                                      {"data/big.pak", content_of(2, 24 * chunk_size)}},
                                     chunk_size);
    // Slow pieces, so that the pause lands while chunks are still coming.
    install::fixture::ChunkServer storage(chunk_size / 4, std::chrono::milliseconds(5));
    storage.add(build, chunk_size);

    auto sink = std::make_shared<test::RecordingSink>();
    auto queue = open_engine_queue(temp.path() / "downloads", storage, build, sink);
    ASSERT_TRUE(queue);
    const fs::path library = temp.path() / "games";
    fs::create_directories(library);

    auto job = queue->enqueue(JobKind::install, std::string(slug), library,
                              contracts::GameChannel::stable);
    ASSERT_TRUE(job);
    for (int i = 0; i < 3000 && storage.requested().size() < 4; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(queue->pause(job->id));
    ASSERT_TRUE(test::wait_status(*queue, job->id, JobStatus::paused)) << *jobs_text(queue->list());
    const auto before_resume = storage.requested();

    ASSERT_TRUE(queue->resume(job->id));
    ASSERT_TRUE(test::wait_status(*queue, job->id, JobStatus::done));
    queue->shutdown();

    for (const auto& file : build.files) {
        EXPECT_EQ(read_file(library / slug / file.path), file.content) << file.path;
    }
    auto done = queue->list().front();
    EXPECT_EQ(done.buildId, build.manifest.buildId);
    ASSERT_TRUE(done.report);
    // Chunks verified before the pause are not asked for again (a chunk cut off mid-way
    // may be asked for once more, from where it stopped).
    std::map<std::string, int> asks;
    for (const auto& digest : storage.requested()) {
        ++asks[digest];
    }
    int asked_twice = 0;
    for (const auto& [digest, count] : asks) {
        asked_twice += count > 1 ? 1 : 0;
    }
    EXPECT_LE(asked_twice, 2);
    EXPECT_LT(before_resume.size(), storage.requested().size());
    const auto states = sink->of<ipc::DownloadStateEvent>();
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.back().state, ipc::DownloadState::done);
}

// A job that starts again, after a pause and after the queue was closed and opened, goes on
// against the same totals: what files staged whole by an earlier run hold counts as done, so
// the bar never moves back and its total stays what the game needs.
TEST(QueueEngineTest, AResumedJobKeepsItsTotalsAndItsBarNeverMovesBack) {
    core::testing::trust_test_ca();
    TempDir temp;
    std::vector<install::fixture::BuildFile> files;
    for (int n = 0; n < 8; ++n) {
        files.push_back(
            {"data/part" + std::to_string(n) + ".pak", content_of(n + 1, 3 * chunk_size)});
    }
    files.push_back({"game", content_of(20, 2 * chunk_size + 10), true});
    const Build build =
        install::fixture::make_build(slug, install::fixture::build_id(1), files, chunk_size);
    std::uint64_t download_total = 0;
    std::uint64_t file_total = 0;
    std::set<std::string> counted;
    for (const auto& file : build.manifest.files) {
        file_total += file.size.value;
        for (const auto& chunk : file.chunks) {
            download_total += counted.insert(chunk.sha256).second ? chunk.size.value : 0;
        }
    }
    install::fixture::ChunkServer storage(chunk_size / 4, std::chrono::milliseconds(10));
    storage.add(build, chunk_size);
    const fs::path library = temp.path() / "games";
    const fs::path game = library / slug;
    fs::create_directories(library);
    auto sink = std::make_shared<test::RecordingSink>();

    auto queue = open_engine_queue(temp.path() / "downloads", storage, build, sink);
    ASSERT_TRUE(queue);
    auto job = queue->enqueue(JobKind::install, std::string(slug), library,
                              contracts::GameChannel::stable);
    ASSERT_TRUE(job);
    // Paused once a file is whole, resumed, and closed with the queue once another is.
    ASSERT_TRUE(wait_staged_more(game, 0));
    ASSERT_TRUE(queue->pause(job->id));
    ASSERT_TRUE(test::wait_status(*queue, job->id, JobStatus::paused));
    const auto paused = queue->list().front().progress;
    ASSERT_TRUE(paused);
    EXPECT_EQ(paused->bytesTotal, download_total);
    const std::size_t staged_at_pause = staged_files(game);
    ASSERT_TRUE(queue->resume(job->id));
    ASSERT_TRUE(wait_staged_more(game, staged_at_pause));
    queue->close();
    queue.reset();

    queue = open_engine_queue(temp.path() / "downloads", storage, build, sink);
    ASSERT_TRUE(queue);
    queue->recover_and_start(std::vector<fs::path>{library});
    ASSERT_TRUE(test::wait_status(*queue, job->id, JobStatus::done)) << *jobs_text(queue->list());
    queue->close();
    for (const auto& file : build.files) {
        EXPECT_EQ(read_file(game / file.path), file.content) << file.path;
    }

    // Every figure the player was shown, in order, as "done/total": each phase's total is the
    // game's, and the bar of the download moves only forwards across the three runs.
    ipc::DownloadState phase = ipc::DownloadState::queued;
    std::string shown;
    std::vector<std::uint64_t> done;
    bool totals_kept = true;
    for (const auto& event : sink->events()) {
        if (const auto* state = std::get_if<ipc::DownloadStateEvent>(&event)) {
            phase = state->state;
            continue;
        }
        const auto* progress = std::get_if<ipc::DownloadProgressEvent>(&event);
        if (progress == nullptr || progress->bytesTotal == 0) {
            continue;  // getting ready: no figures yet
        }
        const bool installing = phase == ipc::DownloadState::installing;
        totals_kept =
            totals_kept && progress->bytesTotal == (installing ? file_total : download_total);
        if (!installing) {
            done.push_back(progress->bytesDone);
        }
        shown += fmt::format(" {}{}/{}", installing ? "installing " : "", progress->bytesDone,
                             progress->bytesTotal);
    }
    EXPECT_TRUE(totals_kept) << "downloading of " << download_total << ", installing of "
                             << file_total << ":" << shown;
    EXPECT_TRUE(std::is_sorted(done.begin(), done.end())) << shown;
    ASSERT_FALSE(done.empty());
    EXPECT_EQ(done.back(), download_total);
}

}  // namespace
}  // namespace download
