// The queue driving the real engine: an install end to end against a loopback HTTPS storage,
// paused while it downloads and resumed without fetching a verified chunk twice.
#include <gtest/gtest.h>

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

    auto slot = std::make_shared<ChunkSourceSlot>();
    slot->set(std::make_shared<install::fixture::StaticSource>(storage.base(), &build));
    auto client = fetch::http_client();
    ASSERT_TRUE(client);
    auto sink = std::make_shared<test::RecordingSink>();
    DownloadQueue::Options options;
    options.folder = temp.path() / "downloads";
    options.slot = slot;
    options.sink = sink;
    options.config.platform = contracts::this_platform;
    options.config.connections = 2;
    options.runner = queue::engine_runner(install::production_keys(), *client);
    auto opened = DownloadQueue::open(std::move(options));
    ASSERT_TRUE(opened) << opened.error().message();
    auto queue = std::move(*opened);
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

}  // namespace
}  // namespace download
