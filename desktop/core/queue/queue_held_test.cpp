// The queue with the real engine over a library folder on a FUSE drive. A job held in the
// folder: the drive (its daemon stopped) stops answering while the engine writes a download
// into it. A pause or a cancel of that job takes effect at once, and what it asked is what the
// exit keeps: the queue opened again after the drive answers neither runs a cancelled job nor
// forgets a pause; a cancel of a paused job there doesn't wait for the folder. And a slow drive
// (its daemon let run a few ms at a time): a recovery that takes far longer than the bound, every
// step answered, is waited for.
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <ostream>
#include <string>
#include <tuple>

#include <gtest/gtest.h>

#include "fetch_testing/recording_sink.h"
#include "install/records.h"
#include "install/state.h"
#include "install_testing/chunk_server.h"
#include "install_testing/fixture.h"
#include "install_testing/static_source.h"
#include "queue/queue.h"
#include "queue_testing/fake_runner.h"
#include "testing/eventually.h"
#include "testing/fixture_required.h"
#include "testing/stuck_drive.h"
#include "testing/temp_dir.h"
#include "testing/test_pki.h"

namespace download {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using install::fixture::Build;
using install::fixture::content_of;

constexpr std::string_view held_game = "harbor-lights";
constexpr std::size_t held_chunk = 4096;

class QueueOnFuseDrive : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!drive_.mounted()) {
            TOVRIN_FIXTURE_UNAVAILABLE(drive_.error());
        }
        core::testing::trust_test_ca();
        storage_.add(build_, held_chunk);
        slot_->set(std::make_shared<install::fixture::StaticSource>(storage_.base(), &build_));
        fs::create_directories(library_);
    }

    // `bound`: how long the folder may be silent.
    std::shared_ptr<DownloadQueue> open(std::chrono::milliseconds bound = 600s) {
        auto client = fetch::http_client();
        EXPECT_TRUE(client);
        DownloadQueue::Options options;
        options.folder = temp_.path() / "downloads";
        options.slot = slot_;
        options.sink = sink_;
        options.config.platform = contracts::this_platform;
        options.config.connections = 1;
        options.runner = queue::engine_runner(install::production_keys(), *client);
        options.patience.bound = bound;
        auto opened = DownloadQueue::open(std::move(options));
        EXPECT_TRUE(opened) << opened.error().message();
        return opened ? std::move(*opened) : nullptr;
    }

    std::optional<ipc::DownloadState> last_state() const {
        const auto states = sink_->of<ipc::DownloadStateEvent>();
        return states.empty() ? std::nullopt : std::optional(states.back().state);
    }

    core::testing::TempDir temp_;
    core::testing::StuckDrive drive_{temp_.path() / "store", temp_.path() / "share"};
    const fs::path library_ = temp_.path() / "share" / "games";
    // 128 chunks sent slowly, a quarter chunk at a time: the download is still writing when the
    // drive stops.
    const Build build_ = install::fixture::make_build(
        held_game, install::fixture::build_id(1),
        {{"data/big.pak", content_of(3, 128 * held_chunk)}}, held_chunk);
    install::fixture::ChunkServer storage_{held_chunk / 4, 20ms};
    std::shared_ptr<ChunkSourceSlot> slot_ = std::make_shared<ChunkSourceSlot>();
    std::shared_ptr<test::RecordingSink> sink_ = std::make_shared<test::RecordingSink>();
};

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
    // The bound is far longer than the test: whatever ends a wait here, it is not the bound.
    auto queue = open();
    ASSERT_TRUE(queue);
    auto job = queue->enqueue(JobKind::install, std::string(held_game), library_,
                              contracts::GameChannel::stable);
    ASSERT_TRUE(job);
    ASSERT_TRUE(core::testing::eventually([&] { return storage_.requested().size() >= 2; }));
    drive_.stop();
    ASSERT_TRUE(
        core::testing::eventually([] { return core::testing::StuckDrive::holds(::getpid()); }, 30s))
        << "the job is not held in the stopped drive";

    const auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(held.cancel ? queue->cancel(job->id) : queue->pause(job->id));
    const bool took_effect = test::wait_status(*queue, job->id, held.status);
    ASSERT_TRUE(took_effect) << *jobs_text(queue->list());
    // The pause wait (1.5 s) and a margin, not the bound.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 10s);
    EXPECT_EQ(last_state(), held.state);

    // While the work is held there, the folder counts as not answering: a new job into it is
    // refused at once rather than after the bound.
    const auto enqueued = std::chrono::steady_clock::now();
    auto other =
        queue->enqueue(JobKind::install, "other-game", library_, contracts::GameChannel::stable);
    EXPECT_FALSE(other);
    EXPECT_LT(std::chrono::steady_clock::now() - enqueued, 10s);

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

// A paused job whose folder then stops answering: its cancel is recorded and announced within
// a short wait on the cancelling thread, not after the bound, and the staging it couldn't take
// aside stays for a later run.
TEST_F(QueueOnFuseDrive, ACancelOfAPausedJobInAStoppedFolderAnswersWithinAShortWait) {
    auto queue = open();
    ASSERT_TRUE(queue);
    auto job = queue->enqueue(JobKind::install, std::string(held_game), library_,
                              contracts::GameChannel::stable);
    ASSERT_TRUE(job);
    ASSERT_TRUE(core::testing::eventually([&] { return storage_.requested().size() >= 2; }));
    ASSERT_TRUE(queue->pause(job->id));
    ASSERT_TRUE(test::wait_status(*queue, job->id, JobStatus::paused));
    drive_.stop();

    auto cancelled = std::async(std::launch::async, [&] { return queue->cancel(job->id); });
    const bool answered = cancelled.wait_for(10s) == std::future_status::ready;
    EXPECT_TRUE(answered) << "the cancel waited for the folder that doesn't answer";
    drive_.resume();
    EXPECT_TRUE(cancelled.get());
    EXPECT_EQ(queue->list()[0].status, JobStatus::cancelled);
    EXPECT_EQ(last_state(), ipc::DownloadState::cancelled);
    queue->shutdown();
    EXPECT_TRUE(fs::exists(temp_.path() / "store" / "games" / std::string(held_game) / ".tovrin" /
                           "staging"));
}

// A game's swap interrupted after its commit, whose backup of 300 files is left to delete, on a
// drive that answers a few touches every 300 ms: the recovery at start takes several times the
// bound of 1.5 s, yet the folder never stays silent that long, so it is recovered and the start
// returns only then.
TEST_F(QueueOnFuseDrive, ARecoveryLongerThanTheBoundIsWaitedForWhileTheDriveAnswers) {
    const fs::path tovrin = temp_.path() / "store" / "games" / std::string(held_game) / ".tovrin";
    fs::create_directories(tovrin / "backup");
    for (int i = 0; i < 300; ++i) {
        core::testing::write_file(tovrin / "backup" / ("f" + std::to_string(i)), "old");
    }
    install::Journal journal;
    journal.swapId = "10-4-1";
    journal.newState = install::fixture::installed_state(build_, journal.swapId);
    core::testing::write_file(tovrin / "journal.json", json::write(journal));
    core::testing::write_file(tovrin / "installed.json", json::write(journal.newState));

    auto queue = open(1500ms);
    ASSERT_TRUE(queue);
    drive_.slow(2ms, 300ms);
    const auto started = std::chrono::steady_clock::now();
    const std::vector<fs::path> libraries{library_};
    queue->recover_and_start(libraries);
    const auto took = std::chrono::steady_clock::now() - started;
    drive_.resume();
    EXPECT_FALSE(fs::exists(tovrin / "journal.json")) << "recovery was given up on";
    EXPECT_FALSE(fs::exists(tovrin / "backup"));
    // Else the drive answered too fast to show anything.
    EXPECT_GT(took, 1500ms);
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
