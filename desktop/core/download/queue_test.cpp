// The download queue on real folders with a scripted job runner and a recording sink.
#include "download/queue.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>

#include "queue_test_support.h"
#include "testing/temp_dir.h"

namespace download {
namespace {

namespace fs = std::filesystem;
using core::testing::read_file;
using core::testing::TempDir;
using core::testing::write_file;
using test::FakeRunner;
using test::RecordingSink;
using test::wait_status;

using namespace std::chrono_literals;
// Checks the download queue through its public calls, the events it emits and the queue.json it
// leaves on disk. Most tests open a queue on a temporary folder, enqueue jobs, and let the
// scripted runner decide when a job starts and ends. Jobs run on another thread, so a test waits
// for a start or a status before it asserts on it. Restarts are played by shutting a queue down,
// or killing its process, and opening another on the same folder.
constexpr auto stable = contracts::GameChannel::stable;

// The folder, library and sink last for the whole test, so a reopened queue finds the earlier file
// and adds to the same event list.
class QueueTest : public ::testing::Test {
  protected:
    QueueTest() { fs::create_directories(folder()); }
    // Each call makes a new runner, so `runner_` knows only the jobs started since the latest
    // open. With `block` true a started job stays running until the test finishes it or the queue
    // stops it.
    std::shared_ptr<DownloadQueue> open(bool block = true) {
        runner_ = std::make_shared<FakeRunner>(block);
        return test::open_queue(folder(), runner_, sink_);
    }
    fs::path folder() const { return temp_.path() / "downloads"; }
    fs::path library() const { return temp_.path() / "games"; }
    // Reads the file on disk, not the queue's memory, to prove that a change was saved. A file
    // that does not parse fails the test and yields an empty QueueFile, so the helper can still
    // return.
    QueueFile stored() const {
        auto file = read_queue_file(read_file(folder() / "queue.json"));
        EXPECT_TRUE(file);
        return file ? *file : QueueFile{};
    }
    std::vector<std::uint64_t> ids(DownloadQueue& queue) {
        std::vector<std::uint64_t> out;
        for (const auto& job : queue.list()) {
            out.push_back(job.id);
        }
        return out;
    }
    // States sent for one game in the order they were emitted, across reopens too, because the
    // sink is shared.
    std::vector<ipc::DownloadState> states_of(const std::string& slug) {
        std::vector<ipc::DownloadState> out;
        for (const auto& event : sink_->of<ipc::DownloadStateEvent>()) {
            if (event.gameSlug == slug) {
                out.push_back(event.state);
            }
        }
        return out;
    }

    TempDir temp_;
    std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
    std::shared_ptr<FakeRunner> runner_;
};

TEST_F(QueueTest, OpenReadsIdsAndRequeuesInterruptedJobs) {
    {
        // A first run on an empty folder hands out id 1, and the build id stays empty at enqueue.
        auto queue = open();
        auto job = queue->enqueue(JobKind::install, "first-game", library(), stable);
        ASSERT_TRUE(job);
        EXPECT_EQ(job->id, 1u);
        EXPECT_EQ(job->buildId, "");
        queue->shutdown();
    }
    QueueFile file;
    // Deliberately too low: the jobs below use ids 7 and 9, so trusting 3 would lead to repeated
    // ids later.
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
    // No job can be running right after an open, so the interrupted one goes back to queued, while
    // the paused one keeps its status.
    EXPECT_EQ(jobs[0].status, JobStatus::queued);
    EXPECT_EQ(jobs[1].status, JobStatus::paused);
    queue->recover_and_start({});
    EXPECT_TRUE(runner_->wait_started(7));
    // The next id comes from the highest one in use, 9 + 1 = 10, and not from the stored 3.
    EXPECT_EQ(queue->enqueue(JobKind::install, "new-game", library(), stable)->id, 10u);
    queue->shutdown();
    // Job 7 still holds the runner, so 10 waits its turn, and 9 is paused.
    EXPECT_EQ(runner_->started(), std::vector<std::uint64_t>{7});
}

TEST_F(QueueTest, CorruptFileIsMovedAsideAndUnreadableFileIsLeftAlone) {
    // Cut-off JSON: the queue must start empty, keep the bad text unchanged under another name,
    // and be able to save again.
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
    // Unlike the corrupt case, the problem is reported and nothing is moved. Jobs are still
    // accepted, but queue.json is not replaced.
    EXPECT_TRUE(queue->file_problem());
    ASSERT_TRUE(queue->enqueue(JobKind::install, "some-game", library(), stable));
    EXPECT_TRUE(fs::is_directory(folder() / "queue.json"));
    queue->shutdown();
}

TEST_F(QueueTest, EnqueueRefusesBadSlugsAndSecondOpenJobs) {
    auto queue = open();
    // One slug for each rule: empty, upper case, leading hyphen, trailing hyphen, double hyphen,
    // and 65 characters.
    for (const std::string& slug : std::vector<std::string>{"", "Capital", "-lead", "trail-",
                                                            "dou--ble", std::string(65, 'a')}) {
        auto refused = queue->enqueue(JobKind::install, slug, library(), stable);
        ASSERT_FALSE(refused) << slug;
        EXPECT_EQ(refused.error().code(), "library");
        EXPECT_EQ(refused.error().message(), "not a game slug: " + slug);
    }
    auto first = queue->enqueue(JobKind::install, "two-words", library(), stable);
    ASSERT_TRUE(first);
    // Another kind and another library do not help: the slug alone decides whether a game already
    // has an open job.
    auto second = queue->enqueue(JobKind::repair, "two-words", temp_.path() / "other", stable);
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().is<DownloadError::AlreadyQueued>());
    ASSERT_TRUE(runner_->wait_started(first->id));
    runner_->finish(first->id, json::Value(true));
    ASSERT_TRUE(wait_status(*queue, first->id, JobStatus::done));
    // A done job no longer counts as open, so the same slug is accepted again.
    EXPECT_TRUE(queue->enqueue(JobKind::repair, "two-words", library(), stable));
    queue->shutdown();
}

// The options leave `config.platform` unset, unlike those in TellsWhileAJobRuns, and that alone
// makes a valid enqueue fail.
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

TEST_F(QueueTest, CommandsInEveryStatus) {
    auto queue = open();
    auto a = *queue->enqueue(JobKind::install, "game-a", library(), stable);
    auto b = *queue->enqueue(JobKind::install, "game-b", library(), stable);
    auto c = *queue->enqueue(JobKind::install, "game-c", library(), stable);
    // Once game-a is known to run, b and c are surely still queued for the commands that follow.
    ASSERT_TRUE(runner_->wait_started(a.id));

    // Queued: pause takes effect at once; moves change only the order.
    ASSERT_TRUE(queue->pause(b.id));
    EXPECT_EQ(queue->list()[1].status, JobStatus::paused);
    const auto events_before_move = sink_->events().size();
    // The second argument is the new index. Moving c to 0 gives c, a, b; 99 is past the end and
    // puts it last, giving a, b, c.
    ASSERT_TRUE(queue->move_job(c.id, 0));
    EXPECT_EQ(ids(*queue), (std::vector<std::uint64_t>{c.id, a.id, b.id}));
    ASSERT_TRUE(queue->move_job(c.id, 99));
    EXPECT_EQ(ids(*queue), (std::vector<std::uint64_t>{a.id, b.id, c.id}));
    EXPECT_EQ(sink_->events().size(), events_before_move);
    // A move emits no event, yet the new order must reach the disk.
    EXPECT_EQ(stored().jobs.back().id, c.id);

    // Running: pause waits for the thread, then the job is paused.
    ASSERT_TRUE(queue->pause(a.id));
    ASSERT_TRUE(wait_status(*queue, a.id, JobStatus::paused));
    // b comes earlier in the list but is paused, so the free runner passes over it and takes c.
    ASSERT_TRUE(runner_->wait_started(c.id));  // the next queued job starts

    // A failed job: cancel keeps its error and says it.
    runner_->finish(c.id, std::unexpected(DownloadError(DownloadError::Io{"disk gone"})));
    ASSERT_TRUE(wait_status(*queue, c.id, JobStatus::failed));
    ASSERT_TRUE(queue->cancel(c.id));
    auto cancelled = queue->list().back();
    EXPECT_EQ(cancelled.status, JobStatus::cancelled);
    ASSERT_TRUE(cancelled.error);
    EXPECT_EQ(cancelled.error->code, "io");
    // The event carries the message of the earlier failure, although the state it reports is now
    // cancelled.
    EXPECT_EQ(sink_->of<ipc::DownloadStateEvent>().back().error, cancelled.error->message);

    // Finished jobs ignore pause, resume and cancel.
    for (auto op : {&DownloadQueue::pause, &DownloadQueue::resume, &DownloadQueue::cancel}) {
        // These calls succeed without effect, so a late click on a finished job is no error.
        EXPECT_TRUE(((*queue).*op)(c.id));
    }
    EXPECT_EQ(queue->list().back().status, JobStatus::cancelled);

    // Paused jobs resume in list order; a second open job for the game blocks a resume.
    ASSERT_TRUE(queue->resume(a.id));
    ASSERT_TRUE(runner_->wait_started(a.id));
    ASSERT_TRUE(queue->cancel(a.id));
    ASSERT_TRUE(wait_status(*queue, a.id, JobStatus::cancelled));
    // The exact list shows that neither the start of a run nor the cancel request sends a state
    // event of its own; the resume shows up as a second queued.
    EXPECT_EQ(states_of("game-a"), (std::vector<ipc::DownloadState>{
                                       ipc::DownloadState::queued, ipc::DownloadState::paused,
                                       ipc::DownloadState::queued, ipc::DownloadState::cancelled}));
    auto again = queue->enqueue(JobKind::repair, "game-a", library(), stable);
    ASSERT_TRUE(again);
    // A resume of this cancelled job would be ignored if the game had no other open job, as with c
    // above. The open repair turns it into an error.
    auto blocked = queue->resume(a.id);
    ASSERT_FALSE(blocked);
    EXPECT_TRUE(blocked.error().is<DownloadError::AlreadyQueued>());

    for (auto op : {&DownloadQueue::pause, &DownloadQueue::resume, &DownloadQueue::cancel}) {
        // No job ever had id 999, and an unknown id is an error, unlike a finished job.
        auto missing = ((*queue).*op)(999);
        ASSERT_FALSE(missing);
        EXPECT_TRUE(missing.error().is<DownloadError::JobNotFound>());
    }
    EXPECT_TRUE(queue->move_job(999, 0).error().is<DownloadError::JobNotFound>());
    queue->shutdown();
}

TEST_F(QueueTest, KeepsTheLastTwentyFinishedJobs) {
    auto queue = open();
    auto open_one = queue->enqueue(JobKind::install, "open-one", library(), stable);
    ASSERT_TRUE(open_one);
    ASSERT_TRUE(runner_->wait_started(open_one->id));
    // Pausing the open job frees the runner for the 25 that follow and keeps an unfinished job at
    // the front of the list.
    ASSERT_TRUE(queue->pause(open_one->id));
    ASSERT_TRUE(wait_status(*queue, open_one->id, JobStatus::paused));
    std::uint64_t last = 0;
    // Each job is done before the next is enqueued, so the order of finishing is the order of ids.
    for (int i = 0; i < 25; ++i) {
        last = queue->enqueue(JobKind::install, "game-" + std::to_string(i), library(), stable)->id;
        ASSERT_TRUE(runner_->wait_started(last));
        runner_->finish(last, json::Value(true));
        ASSERT_TRUE(wait_status(*queue, last, JobStatus::done));
    }
    queue->shutdown();
    auto jobs = stored().jobs;
    // The open job has id 1 and the others 2 to 26. The last twenty finished are 7 to 26, and the
    // open one comes on top: 21.
    ASSERT_EQ(jobs.size(), 21u);
    EXPECT_EQ(jobs.front().id, open_one->id);
    EXPECT_EQ(jobs.front().status, JobStatus::paused);
    EXPECT_EQ(jobs[1].id, 7u);
    EXPECT_EQ(jobs.back().id, last);
    // Dropping old jobs does not give their ids back: 26 was the last, so 27 is next.
    EXPECT_EQ(stored().nextId, 27u);
}

TEST_F(QueueTest, ShutdownRequeuesSilentlyButKeepsUserPauses) {
    auto queue = open();
    auto a = *queue->enqueue(JobKind::install, "game-a", library(), stable);
    ASSERT_TRUE(runner_->wait_started(a.id));
    const auto events = sink_->events().size();
    queue->shutdown();
    // Stopping the running job for shutdown is not a user action, so the sink hears nothing, but
    // the file must say queued for the next start.
    EXPECT_EQ(sink_->events().size(), events);
    EXPECT_EQ(stored().jobs[0].status, JobStatus::queued);
    ASSERT_TRUE(queue->enqueue(JobKind::install, "game-b", library(), stable));
    EXPECT_EQ(runner_->started().size(), 1u);  // nothing starts after shutdown

    auto reopened = open();
    reopened->recover_and_start({});
    ASSERT_TRUE(runner_->wait_started(a.id));
    // The user pauses it; the pause request has not reached the runner when the app quits.
    ASSERT_TRUE(reopened->pause(a.id));
    reopened->shutdown();
    // The user's pause wins over the requeue at shutdown, even though both stop the same run.
    EXPECT_EQ(stored().jobs[0].status, JobStatus::paused);
}

TEST_F(QueueTest, TellsWhileAJobRuns) {
    DownloadQueue::Options options;
    options.folder = folder();
    options.sink = sink_;
    options.config.platform = contracts::this_platform;
    runner_ = std::make_shared<FakeRunner>(true);
    options.runner = runner_;
    // Declared before the queue, so it outlives the callback that refers to it, and atomic because
    // the callback may run on the job's thread.
    std::atomic<int> running = 0;
    options.on_running = [&](int delta) { running += delta; };
    auto queue = DownloadQueue::open(std::move(options));
    auto a = *queue->enqueue(JobKind::install, "game-a", library(), stable);
    ASSERT_TRUE(runner_->wait_started(a.id));
    // This holds without a wait only if the queue reports +1 before it calls the runner; likewise
    // the -1 must come before the done status can be seen.
    EXPECT_EQ(running.load(), 1);
    runner_->finish(a.id, json::Value(true));
    ASSERT_TRUE(wait_status(*queue, a.id, JobStatus::done));
    EXPECT_EQ(running.load(), 0);
    queue->shutdown();
}

TEST_F(QueueTest, ConnectionsAreBoundedFromTheStart) {
    // The limit given at open is bounded as later ones are: 100000 becomes 32, and 0 becomes 1.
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
    // A doubled or trailing slash makes no difference, while "/mnt/li" is only a text prefix of
    // "/mnt/lib" and must not match.
    EXPECT_TRUE(queue->library_in_use("/mnt//lib/"));
    EXPECT_FALSE(queue->library_in_use("/mnt/li"));
    ASSERT_TRUE(queue->cancel(id));
    ASSERT_TRUE(wait_status(*queue, id, JobStatus::cancelled));
    // Only open jobs hold a library; a cancelled one stays in the list but releases it.
    EXPECT_FALSE(queue->library_in_use("/mnt/lib"));
    queue->shutdown();
}

// The sink posts each event to a thread of its own, which then asks the queue for its jobs:
// the hand-over that the queue's lock requires.
class PostingSink final : public ipc::EventSink {
  public:
    // Destroying a thread that was not joined would end the process.
    ~PostingSink() override { drain(); }
    void drain() {
        std::vector<std::thread> threads;
        {
            std::lock_guard lock(mutex_);
            // The threads are taken out under the lock but joined outside it. One of them may wait
            // for the queue's lock while the queue, holding that lock, waits in emit for `mutex_`;
            // joining under `mutex_` would then deadlock.
            threads.swap(threads_);
        }
        for (auto& t : threads) {
            t.join();
        }
    }
    void emit(ipc::AppEvent) override {
        std::lock_guard lock(mutex_);
        threads_.emplace_back([this] {
            // A weak pointer, since the queue holds the sink and a shared one would keep both
            // alive forever. Events sent before it is set are just not counted.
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
    // This runner does not block, so jobs end without a call to finish.
    auto queue = test::open_queue(folder(), std::make_shared<FakeRunner>(false), sink);
    sink->queue_ = queue;
    for (int i = 0; i < 3; ++i) {
        auto job = queue->enqueue(JobKind::install, "game-" + std::to_string(i), library(), stable);
        ASSERT_TRUE(wait_status(*queue, job->id, JobStatus::done));
    }
    queue->shutdown();
    // Shutdown comes first so that no further job can add threads; after the drain the count is
    // final.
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
    // A queued job has no thread to wait for, so the folder is gone when cancel returns. The
    // parents left empty go too, up to the library itself.
    EXPECT_FALSE(fs::exists(library() / "game-b"));
    EXPECT_EQ(core::testing::folder_names(library()), std::vector<std::string>{});
    // A running job: its thread records the cancel and the staging goes too.
    fs::create_directories(library() / "game-a" / ".tovrin" / "staging" / "files");
    ASSERT_TRUE(queue->cancel(a.id));
    ASSERT_TRUE(wait_status(*queue, a.id, JobStatus::cancelled));
    queue->shutdown();
    EXPECT_EQ(core::testing::folder_names(library()), std::vector<std::string>{});
}

TEST_F(QueueTest, StartingSweepsStagingLeftByACrashDuringCancel) {
    // A renamed staging folder directly in the library, with no job pointing to it; the sweep can
    // find it only through the list of libraries.
    fs::create_directories(library() / ".tovrin-trash-1-2-3" / "chunks");
    fs::create_directories(library() / "game-a");
    auto queue = open();
    const std::vector<fs::path> libraries{library()};
    queue->recover_and_start(libraries);
    // The empty game folder stays: the sweep goes by name, not by emptiness.
    EXPECT_EQ(core::testing::folder_names(library()), std::vector<std::string>{"game-a"});
}

// A job process killed with SIGKILL while a job runs: on reopen the job is queued again and
// no id is handed out twice.
TEST_F(QueueTest, CrashWhileAJobRunsRequeuesIt) {
    // The fork comes before this test opens a queue, because a child gets only the calling thread
    // and a queue's worker threads would be missing in it.
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        auto runner = std::make_shared<FakeRunner>();
        auto queue = test::open_queue(folder(), runner, std::make_shared<RecordingSink>());
        auto first = queue->enqueue(JobKind::install, "game-a", library(), stable);
        auto second = queue->enqueue(JobKind::install, "game-b", library(), stable);
        if (!first || !second || !queue->pause(second->id) || !runner->wait_started(first->id)) {
            // _exit skips the destructors, so the child cannot delete the temporary folder that
            // the parent still needs.
            _exit(2);
        }
        // Tells the parent that one job is running and the other is paused.
        write_file(temp_.path() / "ready", "");
        // The POSIX call, which sleeps until a signal comes.
        pause();
        _exit(3);
    }
    // Waits at most 3000 times 10 ms, about 30 seconds.
    for (int i = 0; i < 3000 && !fs::exists(temp_.path() / "ready"); ++i) {
        std::this_thread::sleep_for(10ms);
    }
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    // A child that failed its setup has exited with 2 by itself, which this check tells apart from
    // the kill.
    ASSERT_TRUE(WIFSIGNALED(status));

    auto queue = open();
    auto jobs = queue->list();
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_EQ(jobs[0].status, JobStatus::queued);
    EXPECT_EQ(jobs[1].status, JobStatus::paused);
    // Ids 1 and 2 were saved before the kill, so the next is 3.
    EXPECT_EQ(queue->enqueue(JobKind::install, "game-c", library(), stable)->id, 3u);
    queue->shutdown();
}

}  // namespace
}  // namespace download
