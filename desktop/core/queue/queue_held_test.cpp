// The queue with the real engine over a library folder on a FUSE drive. A job held in the
// folder: the drive (its daemon stopped) stops answering while the engine writes a download
// into it. A pause or a cancel of that job takes effect at once, and what it asked is what the
// exit keeps: the queue opened again after the drive answers neither runs a cancelled job nor
// forgets a pause; a cancel of a paused job there doesn't wait for the folder, and its staging
// goes once the folder answers. And a paced drive (a request answered every few ms): a recovery
// that takes far longer than the bound, every step answered, is waited for.
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <ostream>
#include <string>
#include <tuple>

#include <gtest/gtest.h>

#include "install/records.h"
#include "install/state.h"
#include "queue_on_drive.h"

namespace download {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::QueueOnFuseDrive;

struct HeldCase {
    const char* name;
    bool cancel;       // else a pause
    JobStatus status;  // at once, and kept at exit
    ipc::DownloadState state;
    friend void PrintTo(const HeldCase& held, std::ostream* out) { *out << held.name; }
};

class QueueHeldJob : public QueueOnFuseDrive, public ::testing::WithParamInterface<HeldCase> {};

TEST_P(QueueHeldJob, TakesEffectAtOnceAndIsKeptAtExit) {
    const HeldCase& held = GetParam();
    auto queue = open(3s);
    ASSERT_TRUE(queue);
    auto job = enqueue_held(*queue);
    ASSERT_TRUE(job);
    stop_while_writing();

    // At once, by no clock: the player sees what was asked while the work is still held.
    ASSERT_TRUE(held.cancel ? queue->cancel(job->id) : queue->pause(job->id));
    EXPECT_EQ(status_of(*queue, job->id), held.status);
    EXPECT_EQ(last_state(), held.state);

    // The folder counts as not answering once the work has been silent for the bound (or this
    // look has): a new job into it is refused within the bound and a margin, not held.
    const auto enqueued = std::chrono::steady_clock::now();
    auto other =
        queue->enqueue(JobKind::install, "other-game", library_, contracts::GameChannel::stable);
    EXPECT_FALSE(other);
    EXPECT_LT(std::chrono::steady_clock::now() - enqueued, 15s);

    queue->shutdown();
    auto stored =
        read_queue_file(core::testing::read_file(temp_.path() / "downloads" / "queue.json"));
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->jobs.size(), 1u);
    EXPECT_EQ(stored->jobs[0].status, held.status);

    // Once the drive answers, the work that was let go ends and lets go of the queue; opened
    // again, the queue doesn't download the game again.
    drive_.resume();
    const std::weak_ptr<DownloadQueue> first = queue;
    queue.reset();
    ASSERT_TRUE(core::testing::eventually([&] { return first.expired(); }, 60s));
    auto reopened = open();
    ASSERT_TRUE(reopened);
    const std::vector<fs::path> libraries{library_};
    reopened->recover_and_start(libraries);
    const auto jobs = reopened->list();
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].status, held.status);
    reopened->shutdown();
}

// A paused job whose folder then stops answering: its cancel is recorded and announced at once,
// not after the bound, and its staging is taken aside once the share answers again (3 s later,
// a wait no clock of the cancel should cut short), so no partial download is left.
TEST_F(QueueOnFuseDrive, ACancelOfAPausedJobInAStoppedFolderTakesItsStagingOnceItAnswers) {
    auto queue = open(20s);
    ASSERT_TRUE(queue);
    auto job = enqueue_held(*queue);
    ASSERT_TRUE(job);
    ASSERT_TRUE(core::testing::eventually([&] { return storage_.requested().size() >= 2; }));
    ASSERT_TRUE(queue->pause(job->id));
    ASSERT_TRUE(test::wait_status(*queue, job->id, JobStatus::paused));
    ASSERT_TRUE(core::testing::eventually([&] { return *running_ == 0; }));
    ASSERT_TRUE(fs::exists(stored_game() / ".tovrin" / "staging"));
    drive_.stop();
    const test::AnswersLater share(drive_, 3s);

    auto cancelled = std::async(std::launch::async, [&] { return queue->cancel(job->id); });
    const bool answered = cancelled.wait_for(2s) == std::future_status::ready;
    EXPECT_TRUE(answered) << "the cancel waited for the folder that doesn't answer";
    EXPECT_TRUE(cancelled.get());
    EXPECT_EQ(status_of(*queue, job->id), JobStatus::cancelled);
    EXPECT_EQ(last_state(), ipc::DownloadState::cancelled);
    EXPECT_TRUE(core::testing::eventually(
        [&] { return queue->trash_idle() && !fs::exists(stored_game() / ".tovrin" / "staging"); },
        30s))
        << "the cancelled job's staging was left in the folder";
    queue->shutdown();
    EXPECT_EQ(core::testing::folder_names(temp_.path() / "store" / "games"),
              std::vector<std::string>{".tovrin-library"});
}

// A drive that takes 10 ms over each removal, however fast or loaded the machine.
class QueueOnSlowRemovals : public QueueOnFuseDrive {
  protected:
    QueueOnSlowRemovals()
        : QueueOnFuseDrive(1, {core::testing::StuckDrive::Calls::one_at_a_time, {}, {}, 10ms}) {}
};

// A game's swap interrupted after its commit, whose backup of 300 files is left to delete, on a
// drive that takes 10 ms over each removal: the recovery at start takes several times the bound
// of 1 s, yet the drive never stays silent that long, so it is recovered and the start returns
// only then.
TEST_F(QueueOnSlowRemovals, ARecoveryLongerThanTheBoundIsWaitedForWhileTheDriveAnswers) {
    const fs::path tovrin = stored_game() / ".tovrin";
    fs::create_directories(tovrin / "backup");
    for (int i = 0; i < 300; ++i) {
        core::testing::write_file(tovrin / "backup" / ("f" + std::to_string(i)), "old");
    }
    install::Journal journal;
    journal.swapId = "10-4-1";
    journal.newState = install::fixture::installed_state(build_, journal.swapId);
    core::testing::write_file(tovrin / "journal.json", json::write(journal));
    core::testing::write_file(tovrin / "installed.json", json::write(journal.newState));

    auto queue = open(1s);
    ASSERT_TRUE(queue);
    const auto started = std::chrono::steady_clock::now();
    const std::vector<fs::path> libraries{library_};
    queue->recover_and_start(libraries);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_FALSE(fs::exists(tovrin / "journal.json")) << "recovery was given up on";
    EXPECT_FALSE(fs::exists(tovrin / "backup"));
    // The drive makes it long: 300 removals of 10 ms each.
    EXPECT_GT(took, 1s);
    queue->shutdown();
}

// A start while the drive doesn't answer, with a job queued into it ahead of one into a local
// folder: the start returns at once and the local job runs at once; the drive's job waits for
// its folder's recovery, which is given up on at the bound, and is then refused as not
// answering.
TEST_F(QueueOnFuseDrive, AStoppedFolderHoldsUpNeitherTheStartNorAnotherFolder) {
    const fs::path local = temp_.path() / "local" / "games";
    fs::create_directories(local);
    QueueFile file{3, {}};
    for (const auto& [id, slug, library] :
         {std::tuple(1, "share-game", library_), std::tuple(2, "local-game", local)}) {
        Job job;
        job.id = static_cast<std::uint64_t>(id);
        job.gameSlug = slug;
        job.library = library.string();
        file.jobs.push_back(job);
    }
    fs::create_directories(temp_.path() / "downloads");
    core::testing::write_file(temp_.path() / "downloads" / "queue.json", *queue_file_text(file));
    drive_.stop();

    auto runner = std::make_shared<test::FakeRunner>();
    DownloadQueue::Options options;
    options.folder = temp_.path() / "downloads";
    options.sink = sink_;
    options.config.platform = contracts::this_platform;
    options.runner = runner;
    options.patience.bound = 2s;
    auto queue = *DownloadQueue::open(std::move(options));
    const auto began = std::chrono::steady_clock::now();
    queue->start_recovery({library_, local});
    EXPECT_LT(std::chrono::steady_clock::now() - began, 1s);
    ASSERT_TRUE(runner->wait_started(2));
    EXPECT_LT(std::chrono::steady_clock::now() - began, options.patience.bound);
    runner->finish(2, json::Value());
    ASSERT_TRUE(test::wait_status(*queue, 2, JobStatus::done));

    ASSERT_TRUE(test::wait_status(*queue, 1, JobStatus::failed));
    EXPECT_GE(std::chrono::steady_clock::now() - began, 2s);
    const Job refused = queue->list()[0];
    ASSERT_TRUE(refused.error);
    EXPECT_EQ(refused.error->code, "library");
    EXPECT_NE(refused.error->message.find("isn't answering"), std::string::npos);
    EXPECT_EQ(runner->started(), std::vector<std::uint64_t>{2});
    queue->shutdown();
}

INSTANTIATE_TEST_SUITE_P(PauseAndCancel, QueueHeldJob,
                         ::testing::Values(HeldCase{"pause", false, JobStatus::paused,
                                                    ipc::DownloadState::paused},
                                           HeldCase{"cancel", true, JobStatus::cancelled,
                                                    ipc::DownloadState::cancelled}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace download
