// The download queue on real folders: its file, enqueue rules and the commands in each status,
// with a scripted job runner and a recording sink.
#include "queue/queue.h"

#include <map>
#include <set>
#include <tuple>

#include <gtest/gtest.h>

#include "queue_testing/queue_fixture.h"

namespace download {
namespace {

namespace fs = std::filesystem;
using core::testing::read_file;
using core::testing::write_file;
using test::FakeRunner;
using test::QueueTest;
using test::wait_status;

constexpr auto stable = contracts::GameChannel::stable;

TEST_F(QueueTest, OpenReadsIdsAndRequeuesInterruptedJobs) {
    {
        auto queue = open();
        auto job = queue->enqueue(JobKind::install, "first-game", library(), stable);
        ASSERT_TRUE(job);
        EXPECT_EQ(job->id, 1u);
        EXPECT_EQ(job->buildId, "");
        queue->shutdown();
    }
    QueueFile file;
    file.nextId = 3;
    for (auto [id, status] : {std::pair{7u, JobStatus::running}, {9u, JobStatus::paused}}) {
        Job job;
        job.id = id;
        job.gameSlug = "game-" + std::to_string(id);
        job.library = library().string();
        job.status = status;
        file.jobs.push_back(job);
    }
    write_file(folder() / "queue.json", *queue_file_text(file));
    auto queue = open();
    auto jobs = queue->list();
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_EQ(jobs[0].status, JobStatus::queued);
    EXPECT_EQ(jobs[1].status, JobStatus::paused);
    queue->recover_and_start({});
    EXPECT_TRUE(runner_->wait_started(7));
    EXPECT_EQ(queue->enqueue(JobKind::install, "new-game", library(), stable)->id, 10u);
    queue->shutdown();
    EXPECT_EQ(runner_->started(), std::vector<std::uint64_t>{7});
}

TEST_F(QueueTest, CorruptFileIsMovedAsideAndUnreadableFileIsLeftAlone) {
    write_file(folder() / "queue.json", "{\"nextId\": -1");
    {
        auto queue = open();
        EXPECT_TRUE(queue->list().empty());
        EXPECT_EQ(read_file(folder() / "queue.json.corrupt"), "{\"nextId\": -1");
        EXPECT_FALSE(queue->file_problem());
        ASSERT_TRUE(queue->enqueue(JobKind::install, "some-game", library(), stable));
        EXPECT_EQ(stored().jobs.size(), 1u);
        queue->shutdown();
    }
    fs::remove(folder() / "queue.json");
    fs::create_directories(folder() / "queue.json");  // cannot be read as a file
    auto queue = open();
    EXPECT_TRUE(queue->file_problem());
    ASSERT_TRUE(queue->enqueue(JobKind::install, "some-game", library(), stable));
    EXPECT_TRUE(fs::is_directory(folder() / "queue.json"));
    queue->shutdown();
}

TEST_F(QueueTest, AFileThatReadsAgainKeepsItsJobsAtTheFirstWrite) {
    QueueFile file;
    file.nextId = 5;
    for (auto [id, slug, status] : {std::tuple{1u, "kept-game", JobStatus::paused},
                                    {2u, "some-game", JobStatus::queued},
                                    {4u, "done-game", JobStatus::done}}) {
        Job job;
        job.id = id;
        job.gameSlug = slug;
        job.library = library().string();
        job.status = status;
        file.jobs.push_back(job);
    }
    // Unreadable while the queue opens, readable again before its first write.
    fs::create_directories(folder() / "queue.json");
    auto queue = open();
    EXPECT_TRUE(queue->file_problem());
    fs::remove(folder() / "queue.json");
    write_file(folder() / "queue.json", *queue_file_text(file));

    auto added = queue->enqueue(JobKind::install, "some-game", library(), stable);
    ASSERT_TRUE(added);
    EXPECT_FALSE(queue->file_problem());
    const auto stored_jobs = stored().jobs;
    std::map<std::string, Job> by_slug;
    for (const auto& job : stored_jobs) {
        by_slug[job.gameSlug] = job;
    }
    // The file's jobs are kept under new ids; its open job for a game queued since is dropped.
    ASSERT_EQ(stored_jobs.size(), 3u);
    EXPECT_EQ(by_slug["kept-game"].status, JobStatus::paused);
    EXPECT_EQ(by_slug["done-game"].status, JobStatus::done);
    EXPECT_EQ(by_slug["some-game"].id, added->id);
    std::set<std::uint64_t> ids;
    for (const auto& job : stored_jobs) {
        ids.insert(job.id);
    }
    EXPECT_EQ(ids.size(), 3u);
    EXPECT_EQ(queue->list().size(), 3u);
    queue->shutdown();

    // A file that reads again but is damaged is moved aside, not overwritten.
    fs::remove(folder() / "queue.json");
    fs::create_directories(folder() / "queue.json");
    queue = open();
    fs::remove(folder() / "queue.json");
    write_file(folder() / "queue.json", "{\"nextId\": -1");
    ASSERT_TRUE(queue->enqueue(JobKind::install, "other-game", library(), stable));
    EXPECT_EQ(read_file(folder() / "queue.json.corrupt"), "{\"nextId\": -1");
    queue->shutdown();
}

TEST_F(QueueTest, EnqueueRefusesBadSlugsAndSecondOpenJobs) {
    auto queue = open();
    for (const std::string& slug : std::vector<std::string>{"", "Capital", "-lead", "trail-",
                                                            "dou--ble", std::string(65, 'a')}) {
        auto refused = queue->enqueue(JobKind::install, slug, library(), stable);
        ASSERT_FALSE(refused) << slug;
        EXPECT_EQ(refused.error().code(), "library");
        EXPECT_EQ(refused.error().message(), "not a game slug: " + slug);
    }
    auto first = queue->enqueue(JobKind::install, "two-words", library(), stable);
    ASSERT_TRUE(first);
    auto second = queue->enqueue(JobKind::repair, "two-words", temp_.path() / "other", stable);
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().is<DownloadError::AlreadyQueued>());
    ASSERT_TRUE(runner_->wait_started(first->id));
    runner_->finish(first->id, json::Value(true));
    ASSERT_TRUE(wait_status(*queue, first->id, JobStatus::done));
    EXPECT_TRUE(queue->enqueue(JobKind::repair, "two-words", library(), stable));
    queue->shutdown();
}

TEST_F(QueueTest, NoPlatformRefusesEveryEnqueue) {
    DownloadQueue::Options options;
    options.folder = folder();
    options.slot = std::make_shared<ChunkSourceSlot>();
    options.sink = sink_;
    options.runner = std::make_shared<FakeRunner>();
    auto queue = DownloadQueue::open(std::move(options));
    auto refused = queue->enqueue(JobKind::install, "a-game", library(), stable);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is<DownloadError::UnsupportedPlatform>());
}

}  // namespace
}  // namespace download
