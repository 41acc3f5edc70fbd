// The download queue while jobs run and end: finished jobs kept, shutdown, the running count,
// connections, library use, a sink that calls back, cancel and crash recovery.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "library/marks.h"
#include "library/seen_games.h"
#include "queue/queue.h"

#include <gtest/gtest.h>

#include "queue_testing/queue_fixture.h"
#include "testing/eventually.h"

namespace download {
namespace {

namespace fs = std::filesystem;
using core::testing::write_file;
using test::FakeRunner;
using test::QueueTest;
using test::RecordingSink;
using test::wait_status;

using namespace std::chrono_literals;
constexpr auto stable = contracts::GameChannel::stable;

// What a library folder holds besides the mark its jobs gave it.
std::vector<std::string> entries(const fs::path& library) {
    auto names = core::testing::folder_names(library);
    std::erase(names, library_dirs::mark_name);
    return names;
}

TEST_F(QueueTest, KeepsTheLastTwentyFinishedJobs) {
    auto queue = open();
    auto open_one = queue->enqueue(JobKind::install, "open-one", library(), stable);
    ASSERT_TRUE(open_one);
    ASSERT_TRUE(runner_->wait_started(open_one->id));
    ASSERT_TRUE(queue->pause(open_one->id));
    ASSERT_TRUE(wait_status(*queue, open_one->id, JobStatus::paused));
    std::uint64_t last = 0;
    for (int i = 0; i < 25; ++i) {
        last = queue->enqueue(JobKind::install, "game-" + std::to_string(i), library(), stable)->id;
        ASSERT_TRUE(runner_->wait_started(last));
        runner_->finish(last, json::Value(true));
        ASSERT_TRUE(wait_status(*queue, last, JobStatus::done));
    }
    queue->shutdown();
    auto jobs = stored().jobs;
    ASSERT_EQ(jobs.size(), 21u);
    EXPECT_EQ(jobs.front().id, open_one->id);
    EXPECT_EQ(jobs.front().status, JobStatus::paused);
    EXPECT_EQ(jobs[1].id, 7u);
    EXPECT_EQ(jobs.back().id, last);
    EXPECT_EQ(stored().nextId, 27u);
}

// What a job that ended done changed is in the record of its folder's games, written by the
// queue: an install (or update, or repair) puts the game there, an uninstall takes it out; a job
// that failed leaves the record as it was.
TEST_F(QueueTest, AJobDoneIsInTheRecordOfItsFolder) {
    library_dirs::LibraryDirs dirs;
    dirs.libraries_file = folder() / "libraries.json";
    library_dirs::record_listed(dirs, {{library(), {"kept"}}});
    const auto recorded = [&] {
        return library_dirs::seen_in(library_dirs::load_seen(dirs), library());
    };
    auto queue = open();
    const auto run = [&](JobKind kind, const std::string& slug,
                         std::expected<json::Value, DownloadError> outcome) {
        auto job = queue->enqueue(kind, slug, library(), stable);
        ASSERT_TRUE(job) << job.error().message();
        ASSERT_TRUE(runner_->wait_started(job->id));
        const JobStatus ended = outcome ? JobStatus::done : JobStatus::failed;
        runner_->finish(job->id, std::move(outcome));
        ASSERT_TRUE(wait_status(*queue, job->id, ended));
    };
    run(JobKind::install, "new-game", json::Value(true));
    EXPECT_EQ(recorded(), (std::vector<std::string>{"kept", "new-game"}));
    run(JobKind::install, "failed-game",
        std::unexpected(DownloadError::io(std::error_code(EIO, std::generic_category()))));
    run(JobKind::uninstall, "kept", json::Value(true));
    EXPECT_EQ(recorded(), (std::vector<std::string>{"new-game"}));
    queue->shutdown();
}

TEST_F(QueueTest, ShutdownRequeuesSilentlyButKeepsUserPauses) {
    auto queue = open();
    auto a = *queue->enqueue(JobKind::install, "game-a", library(), stable);
    ASSERT_TRUE(runner_->wait_started(a.id));
    const auto events = sink_->events().size();
    queue->shutdown();
    EXPECT_EQ(sink_->events().size(), events);
    EXPECT_EQ(stored().jobs[0].status, JobStatus::queued);
    ASSERT_TRUE(queue->enqueue(JobKind::install, "game-b", library(), stable));
    EXPECT_EQ(runner_->started().size(), 1u);  // nothing starts after shutdown

    queue.reset();  // one queue at a time owns the folder
    auto reopened = open();
    reopened->recover_and_start({});
    ASSERT_TRUE(runner_->wait_started(a.id));
    // The user pauses it; the pause request has not reached the runner when the app quits.
    ASSERT_TRUE(reopened->pause(a.id));
    reopened->shutdown();
    EXPECT_EQ(stored().jobs[0].status, JobStatus::paused);
}

TEST_F(QueueTest, AJobWhoseRequestTheExitCutEndsQueued) {
    auto queue = open();
    auto a = *queue->enqueue(JobKind::install, "game-a", library(), stable);
    ASSERT_TRUE(runner_->wait_started(a.id));
    runner_->fail_when_stopped(DownloadError(DownloadError::Network{"cancelled"}));
    queue->shutdown();
    EXPECT_EQ(stored().jobs[0].status, JobStatus::queued);
    EXPECT_FALSE(stored().jobs[0].error);
}

TEST_F(QueueTest, TellsWhileAJobRuns) {
    DownloadQueue::Options options;
    options.folder = folder();
    options.sink = sink_;
    options.config.platform = contracts::this_platform;
    runner_ = std::make_shared<FakeRunner>(true);
    options.runner = runner_;
    std::atomic<int> running = 0;
    options.on_running = [&](int delta) { running += delta; };
    auto opened = DownloadQueue::open(std::move(options));
    ASSERT_TRUE(opened) << opened.error().message();
    auto queue = std::move(*opened);
    auto a = *queue->enqueue(JobKind::install, "game-a", library(), stable);
    ASSERT_TRUE(runner_->wait_started(a.id));
    EXPECT_EQ(running.load(), 1);
    runner_->finish(a.id, json::Value(true));
    ASSERT_TRUE(wait_status(*queue, a.id, JobStatus::done));
    EXPECT_EQ(running.load(), 0);
    queue->shutdown();
}

TEST_F(QueueTest, ConnectionsAreBoundedFromTheStart) {
    auto queue = test::open_queue(folder(), std::make_shared<FakeRunner>(), sink_, 100000);
    EXPECT_EQ(queue->connections(), 32u);
    queue->set_connections(0);
    EXPECT_EQ(queue->connections(), 1u);
    queue->set_connections(100);
    EXPECT_EQ(queue->connections(), 32u);
}

TEST_F(QueueTest, LibraryInUseComparesComponents) {
    auto queue = open();
    const auto id = queue->enqueue(JobKind::install, "game-a", "/mnt/lib", stable)->id;
    EXPECT_TRUE(queue->library_in_use("/mnt//lib/"));
    EXPECT_FALSE(queue->library_in_use("/mnt/li"));
    ASSERT_TRUE(queue->cancel(id));
    ASSERT_TRUE(wait_status(*queue, id, JobStatus::cancelled));
    EXPECT_FALSE(queue->library_in_use("/mnt/lib"));
    queue->shutdown();
}

// The sink posts each event to a thread of its own, which then asks the queue for its jobs:
// the hand-over that the queue's lock requires.
class PostingSink final : public ipc::EventSink {
  public:
    ~PostingSink() override { drain(); }
    void drain() {
        std::vector<std::thread> threads;
        {
            std::lock_guard lock(mutex_);
            threads.swap(threads_);
        }
        for (auto& t : threads) {
            t.join();
        }
    }
    void emit(ipc::AppEvent) override {
        std::lock_guard lock(mutex_);
        threads_.emplace_back([this] {
            if (auto queue = queue_.lock()) {
                seen_ += queue->list().size();
            }
        });
    }
    std::weak_ptr<DownloadQueue> queue_;
    std::atomic<std::size_t> seen_{0};

  private:
    std::mutex mutex_;
    std::vector<std::thread> threads_;
};

TEST_F(QueueTest, ASinkThatCallsBackHandsTheEventOver) {
    auto sink = std::make_shared<PostingSink>();
    auto queue = test::open_queue(folder(), std::make_shared<FakeRunner>(false), sink);
    sink->queue_ = queue;
    for (int i = 0; i < 3; ++i) {
        auto job = queue->enqueue(JobKind::install, "game-" + std::to_string(i), library(), stable);
        ASSERT_TRUE(wait_status(*queue, job->id, JobStatus::done));
    }
    queue->shutdown();
    sink->drain();
    EXPECT_GT(sink->seen_.load(), 0u);
}

TEST_F(QueueTest, CancelDeletesTheStagingFolder) {
    auto queue = open();
    auto a = *queue->enqueue(JobKind::install, "game-a", library(), stable);
    auto b = *queue->enqueue(JobKind::install, "game-b", library(), stable);
    const fs::path staging = library() / "game-b" / ".tovrin" / "staging" / "chunks";
    fs::create_directories(staging);
    write_file(staging / "abc", "partial");
    ASSERT_TRUE(queue->cancel(b.id));
    ASSERT_TRUE(core::testing::eventually([&] { return queue->trash_idle(); }));
    EXPECT_FALSE(fs::exists(library() / "game-b"));
    EXPECT_EQ(entries(library()), std::vector<std::string>{});
    // A running job: its thread records the cancel and the staging goes too.
    fs::create_directories(library() / "game-a" / ".tovrin" / "staging" / "files");
    ASSERT_TRUE(queue->cancel(a.id));
    ASSERT_TRUE(wait_status(*queue, a.id, JobStatus::cancelled));
    ASSERT_TRUE(core::testing::eventually([&] { return queue->trash_idle(); }));
    queue->shutdown();
    EXPECT_EQ(entries(library()), std::vector<std::string>{});
}

// Deleting a cancelled job's staging takes as long as the game is large: no command waits for
// it, neither on the thread that cancelled nor on the queue's lock, and a new job for the same
// game starts on a fresh staging folder meanwhile.
TEST_F(QueueTest, NoCommandWaitsForTheDeletionOfACancelledJobsStaging) {
    std::mutex gate_mutex;
    std::condition_variable gate_changed;
    bool gate_open = false;
    std::atomic<int> deletions_waiting{0};
    DownloadQueue::Options options;
    options.folder = folder();
    options.config.platform = contracts::this_platform;
    options.runner = runner_ = std::make_shared<FakeRunner>();
    options.before_trash_deletion = [&](const std::stop_token&) {
        ++deletions_waiting;
        std::unique_lock lock(gate_mutex);
        gate_changed.wait(lock, [&] { return gate_open; });
    };
    auto opened = DownloadQueue::open(std::move(options));
    ASSERT_TRUE(opened) << opened.error().message();
    auto queue = std::move(*opened);
    auto open_gate = [&] {
        std::lock_guard lock(gate_mutex);
        gate_open = true;
        gate_changed.notify_all();
    };
    // Each call must end while the deletions are held up.
    auto ends = [&](auto call) {
        auto done = std::async(std::launch::async, call);
        const bool ended = done.wait_for(20s) == std::future_status::ready;
        if (!ended) {
            open_gate();
        }
        return ended && done.get().has_value();
    };
    auto stage = [&](const std::string& slug) {
        const fs::path files = library() / slug / ".tovrin" / "staging" / "files";
        fs::create_directories(files);
        write_file(files / "part.tmp", "partial");
    };

    auto a = *queue->enqueue(JobKind::install, "game-a", library(), stable);
    auto b = *queue->enqueue(JobKind::install, "game-b", library(), stable);
    ASSERT_TRUE(runner_->wait_started(a.id));
    stage("game-a");
    stage("game-b");
    // A queued job: its staging is handed over on a thread of its own.
    EXPECT_TRUE(ends([&] { return queue->cancel(b.id); }));
    // A running job: on its own thread, which the next command's clean-up joins.
    EXPECT_TRUE(ends([&] { return queue->cancel(a.id); }));
    ASSERT_TRUE(wait_status(*queue, a.id, JobStatus::cancelled));
    ASSERT_TRUE(core::testing::eventually([&] { return deletions_waiting > 0; }));

    auto again = queue->enqueue(JobKind::install, "game-b", library(), stable);
    ASSERT_TRUE(again);
    ASSERT_TRUE(runner_->wait_started(again->id));
    EXPECT_FALSE(fs::exists(library() / "game-b" / ".tovrin" / "staging"))
        << "the new job finds no staging of the cancelled one";
    EXPECT_TRUE(ends([&] { return queue->pause(again->id); }));
    EXPECT_TRUE(ends([&] { return queue->resume(again->id); }));
    EXPECT_TRUE(ends([&] { return queue->move_job(again->id, 0); }));
    EXPECT_TRUE(ends([&] { return queue->cancel(again->id); }));
    EXPECT_TRUE(
        ends([&] { return queue->enqueue(JobKind::install, "game-c", library(), stable); }));
    EXPECT_FALSE(queue->trash_idle());

    open_gate();
    ASSERT_TRUE(core::testing::eventually([&] { return queue->trash_idle(); }));
    queue->shutdown();
    for (const auto& name : core::testing::folder_names(library())) {
        EXPECT_FALSE(name.starts_with(".tovrin-trash-")) << name;
    }
}

// An exit stops a deletion at its next entry; the next start finishes it.
TEST_F(QueueTest, ADeletionCutShortByAnExitIsFinishedAfterTheNextStart) {
    std::atomic<int> deletions{0};
    DownloadQueue::Options options;
    options.folder = folder();
    options.config.platform = contracts::this_platform;
    options.runner = runner_ = std::make_shared<FakeRunner>();
    options.before_trash_deletion = [&](const std::stop_token& stop) {
        ++deletions;
        core::testing::eventually([&] { return stop.stop_requested(); });
    };
    auto opened = DownloadQueue::open(std::move(options));
    ASSERT_TRUE(opened) << opened.error().message();
    auto queue = std::move(*opened);
    // The folder is there, so the enqueue marks it: a pause landing in the job's own first mark
    // would stop that write part-way and leave its temporary file, as a kill would.
    fs::create_directories(library());
    auto a = *queue->enqueue(JobKind::install, "game-a", library(), stable);
    ASSERT_TRUE(queue->pause(a.id));
    ASSERT_TRUE(wait_status(*queue, a.id, JobStatus::paused));
    const fs::path files = library() / "game-a" / ".tovrin" / "staging" / "files";
    fs::create_directories(files);
    for (int i = 0; i < 50; ++i) {
        write_file(files / ("f" + std::to_string(i)), "x");
    }
    ASSERT_TRUE(queue->cancel(a.id));
    // The exit cuts short whatever still touches the folder: here only the trash's deletion,
    // once the staging was handed over and the rest of the game's folder cleaned.
    ASSERT_TRUE(core::testing::eventually(
        [&] { return deletions > 0 && !fs::exists(library() / "game-a"); }));
    queue->shutdown();
    auto names = entries(library());
    ASSERT_EQ(names.size(), 1u) << ::testing::PrintToString(names);
    EXPECT_TRUE(names[0].starts_with(".tovrin-trash-")) << names[0];
    EXPECT_EQ(core::testing::folder_names(library() / names[0] / "files").size(), 50u);

    fs::create_directories(library() / "game-b");
    queue.reset();
    queue = open();
    const std::vector<fs::path> libraries{library()};
    queue->recover_and_start(libraries);
    ASSERT_TRUE(core::testing::eventually([&] { return queue->trash_idle(); }));
    EXPECT_EQ(entries(library()), std::vector<std::string>{"game-b"});
}

TEST_F(QueueTest, StartingSweepsStagingLeftByACrashDuringCancel) {
    fs::create_directories(library() / ".tovrin-trash-1-2-3" / "chunks");
    fs::create_directories(library() / "game-a");
    auto queue = open();
    const std::vector<fs::path> libraries{library()};
    queue->recover_and_start(libraries);
    ASSERT_TRUE(core::testing::eventually([&] { return queue->trash_idle(); }));
    EXPECT_EQ(core::testing::folder_names(library()), std::vector<std::string>{"game-a"});
}

// A job process killed with SIGKILL while a job runs: on reopen the job is queued again and
// no id is handed out twice.
TEST_F(QueueTest, CrashWhileAJobRunsRequeuesIt) {
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        auto runner = std::make_shared<FakeRunner>();
        auto queue = test::open_queue(folder(), runner, std::make_shared<RecordingSink>());
        auto first = queue->enqueue(JobKind::install, "game-a", library(), stable);
        auto second = queue->enqueue(JobKind::install, "game-b", library(), stable);
        if (!first || !second || !queue->pause(second->id) || !runner->wait_started(first->id)) {
            _exit(2);
        }
        write_file(temp_.path() / "ready", "");
        pause();
        _exit(3);
    }
    for (int i = 0; i < 3000 && !fs::exists(temp_.path() / "ready"); ++i) {
        std::this_thread::sleep_for(10ms);
    }
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));

    auto queue = open();
    auto jobs = queue->list();
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_EQ(jobs[0].status, JobStatus::queued);
    EXPECT_EQ(jobs[1].status, JobStatus::paused);
    EXPECT_EQ(queue->enqueue(JobKind::install, "game-c", library(), stable)->id, 3u);
    queue->shutdown();
}

// Asks nothing of the server: counts the calls that reach it.
class CountingSource final : public ChunkSource {
  public:
    std::expected<api::CurrentBuildResponse, ChunkSourceError> current_build(
        std::string_view, contracts::Platform, contracts::GameChannel) override {
        ++calls;
        return std::unexpected(ChunkSourceError::NotFound{});
    }
    std::expected<api::ChunkUrlsResponse, ChunkSourceError> chunk_urls(
        std::string_view, std::span<const std::string>) override {
        ++calls;
        return std::unexpected(ChunkSourceError::NotFound{});
    }
    std::atomic<int> calls = 0;
};

// A job that doesn't look at its pause until the test lets it go, as one whose thread a folder
// that stopped answering holds in the kernel; then it asks the chunk source for its build.
class HeldRunner final : public JobRunner {
  public:
    std::expected<json::Value, DownloadError> execute(const JobRun& run) override {
        started.set_value();
        release.get_future().wait();
        if (auto source = run.slot.get()) {
            (void)(*source)->current_build(run.job.gameSlug, run.job.platform, run.job.channel);
        }
        return std::unexpected(DownloadError(DownloadError::Paused{}));
    }
    std::string installed_build_id(const fs::path&) override { return {}; }

    std::promise<void> started;
    std::promise<void> release;
};

// A queue whose jobs are held in their runner until released, and what reaches the chunk
// source, the running count and the page from it. The folder outlives the queue.
struct HeldQueue {
    HeldQueue() {
        DownloadQueue::Options options;
        options.folder = temp.path() / "downloads";
        auto slot = std::make_shared<ChunkSourceSlot>();
        slot->set(source);
        options.slot = slot;
        options.sink = sink;
        options.config.platform = contracts::this_platform;
        options.runner = runner;
        options.on_running = [running = running](int delta) { *running += delta; };
        options.pause_wait = 200ms;
        queue = std::move(*DownloadQueue::open(std::move(options)));
    }

    core::testing::TempDir temp;
    std::shared_ptr<CountingSource> source = std::make_shared<CountingSource>();
    std::shared_ptr<HeldRunner> runner = std::make_shared<HeldRunner>();
    std::shared_ptr<std::atomic<int>> running = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    std::shared_ptr<DownloadQueue> queue;
};

// The shutdown waits for such a job only up to its bound and writes it back as queued; woken
// after, its thread reaches neither the chunk source nor the running count, which lead into a
// frame that may be gone by then.
TEST(QueueShutdown, AJobThatDoesNotStopIsLetGoAndReachesNothingOutside) {
    HeldQueue held;
    auto& [temp, source, runner, running, sink, queue] = held;
    queue->recover_and_start({});
    ASSERT_TRUE(queue->enqueue(JobKind::install, "held-game", temp.path() / "games", stable));
    ASSERT_EQ(runner->started.get_future().wait_for(30s), std::future_status::ready);

    const auto asked = std::chrono::steady_clock::now();
    queue->shutdown();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 20s);
    auto stored =
        read_queue_file(core::testing::read_file(temp.path() / "downloads" / "queue.json"));
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->jobs.size(), 1u);
    EXPECT_EQ(stored->jobs[0].status, JobStatus::queued);
    const auto events = sink->events().size();

    // Woken, it ends and lets go of the queue, the last thing that held it.
    runner->release.set_value();
    EXPECT_TRUE(core::testing::eventually([&] { return queue.use_count() == 1; }, 30s));
    EXPECT_EQ(source->calls, 0);
    // Told of the start, and of the end by the shutdown that let it go; of nothing after.
    EXPECT_EQ(*running, 0);
    EXPECT_EQ(sink->events().size(), events);
    EXPECT_EQ(queue->list()[0].status, JobStatus::queued);
}

// A pause that such a job doesn't take yet is in effect at once: the job shows paused, and its
// work, which goes on until it looks, reaches neither the chunk source nor the page; it counts
// as running until it has ended, and then lets go of the queue. No clock gives it up: it makes
// no drive call that waits for an answer.
TEST(QueuePause, APausedJobsLateWorkReachesNothingOutside) {
    HeldQueue held;
    auto& [temp, source, runner, running, sink, queue] = held;
    auto job = queue->enqueue(JobKind::install, "held-game", temp.path() / "games", stable);
    ASSERT_TRUE(job);
    ASSERT_EQ(runner->started.get_future().wait_for(30s), std::future_status::ready);

    ASSERT_TRUE(queue->pause(job->id));
    EXPECT_EQ(queue->list()[0].status, JobStatus::paused);
    EXPECT_EQ(sink->of<ipc::DownloadStateEvent>().back().state, ipc::DownloadState::paused);
    const auto events = sink->events().size();

    runner->release.set_value();
    EXPECT_TRUE(core::testing::eventually([&] { return *running == 0; }, 30s));
    EXPECT_EQ(source->calls, 0);
    EXPECT_EQ(sink->events().size(), events);
    EXPECT_EQ(queue->list()[0].status, JobStatus::paused);
    queue->shutdown();
    EXPECT_TRUE(core::testing::eventually([&] { return queue.use_count() == 1; }, 30s));
}

}  // namespace
}  // namespace download
