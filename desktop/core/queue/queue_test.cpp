// The download queue on real folders: its file, enqueue rules and the commands in each status,
// with a scripted job runner and a recording sink.
#include "queue/queue.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <stop_token>
#include <thread>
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
using namespace std::chrono_literals;

// A second queue on `folder` that waits up to `wait` for the first, or until `stop`.
std::expected<std::shared_ptr<DownloadQueue>, core::CoreError> open_another(
    const fs::path& folder, std::chrono::milliseconds wait, std::stop_token stop = {}) {
    DownloadQueue::Options options;
    options.folder = folder;
    options.config.platform = contracts::this_platform;
    options.runner = std::make_shared<FakeRunner>();
    options.lock_wait = wait;
    options.stop = std::move(stop);
    return DownloadQueue::open(std::move(options));
}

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
    // A job it could not store would be gone at the next start: it is refused with the reason.
    auto refused = queue->enqueue(JobKind::install, "some-game", library(), stable);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), "io");
    EXPECT_TRUE(refused.error().message().starts_with(
        "io: the download queue could not be saved in " + (folder() / "queue.json").string() +
        ", so nothing was changed: "))
        << refused.error().message();
    EXPECT_TRUE(queue->list().empty());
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
    queue.reset();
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
    auto opened = DownloadQueue::open(std::move(options));
    ASSERT_TRUE(opened) << opened.error().message();
    auto queue = std::move(*opened);
    auto refused = queue->enqueue(JobKind::install, "a-game", library(), stable);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is<DownloadError::UnsupportedPlatform>());
}

// A second queue on the folder, in this process or another, never works on a copy of the jobs
// that the first will overwrite: it is refused while the first lives, or waits for it to go and
// then reads what it left.
TEST_F(QueueTest, OneQueueAtATimeOwnsTheFolder) {
    auto queue = open();
    auto a = *queue->enqueue(JobKind::install, "game-a", library(), stable);
    ASSERT_TRUE(runner_->wait_started(a.id));

    auto refused = open_another(folder(), 0ms);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), "queue-busy");
    EXPECT_EQ(refused.error().message(),
              "another Tovrin Launcher process is using the download queue; try again once it "
              "has ended");

    {
        std::stop_source stop;
        std::jthread stopper([&stop] {
            std::this_thread::sleep_for(100ms);
            stop.request_stop();
        });
        auto stopped = open_another(folder(), std::chrono::hours(1), stop.get_token());
        ASSERT_FALSE(stopped);
        EXPECT_EQ(stopped.error().code(), "queue-busy");
    }

    std::jthread closer([&queue, this] {
        std::this_thread::sleep_for(100ms);
        (void)queue->enqueue(JobKind::install, "game-b", library(), stable);
        queue->shutdown();
        queue.reset();
    });
    auto waited = open_another(folder(), std::chrono::minutes(10));
    closer.join();
    ASSERT_TRUE(waited) << waited.error().message();
    const auto jobs = (*waited)->list();
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_EQ(jobs[0].gameSlug, "game-a");
    EXPECT_EQ(jobs[0].status, JobStatus::queued);  // back in the queue at the first one's exit
    EXPECT_EQ(jobs[1].gameSlug, "game-b");
    EXPECT_EQ(jobs[1].status, JobStatus::queued);
}

// Closed, a queue lets go of its folder at once though it lives on (as work let go in a folder
// that doesn't answer keeps it): the next queue takes the folder, and nothing the first is asked
// after reaches the file or marks a library folder.
TEST_F(QueueTest, AClosedQueueLeavesTheFolderToTheNextWhileItLivesOn) {
    auto queue = open();
    auto a = *queue->enqueue(JobKind::install, "game-a", library(), stable);
    ASSERT_TRUE(runner_->wait_started(a.id));
    queue->close();
    EXPECT_EQ(stored().jobs[0].status, JobStatus::queued);  // written before the lock went

    auto next = open_another(folder(), 0ms);
    ASSERT_TRUE(next) << next.error().message();
    ASSERT_TRUE((*next)->enqueue(JobKind::install, "game-b", library(), stable));
    const std::string left = read_file(folder() / "queue.json");

    const fs::path other = library().parent_path() / "other-games";
    fs::create_directories(other);
    auto refused = queue->enqueue(JobKind::install, "game-c", other, stable);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "io: the download queue could not be saved in " +
                                             (folder() / "queue.json").string() +
                                             ", so nothing was changed: the launcher is closing");
    EXPECT_TRUE(fs::is_empty(other));
    EXPECT_FALSE(queue->pause(a.id));
    EXPECT_FALSE(queue->move_job(a.id, 5));
    EXPECT_EQ(read_file(folder() / "queue.json"), left);
    EXPECT_EQ(queue->list()[0].status, JobStatus::queued);
    (*next)->shutdown();
}

// What stands at the lock file's name and is no regular file is replaced; a link's target is
// left alone.
TEST_F(QueueTest, ALinkOrAPipeAtTheLockFilesNameIsReplaced) {
    const fs::path outside = folder().parent_path() / "outside.txt";
    write_file(outside, "not the queue's");
    const fs::path lock = folder() / "queue.lock";
    const std::function<bool()> plants[] = {
        [&] { return ::symlink(outside.c_str(), lock.c_str()) == 0; },
        [&] { return ::mkfifo(lock.c_str(), 0600) == 0; },
    };
    for (const auto& plant : plants) {
        ASSERT_TRUE(plant());
        auto queue = open();
        ASSERT_TRUE(queue);
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(lock)));
        ASSERT_TRUE(queue->enqueue(JobKind::install, "game-a", library(), stable));
        EXPECT_FALSE(open_another(folder(), 0ms));
        queue->shutdown();
        queue.reset();
        fs::remove(lock);
        fs::remove(folder() / "queue.json");
    }
    EXPECT_EQ(read_file(outside), "not the queue's");
}

}  // namespace
}  // namespace download
