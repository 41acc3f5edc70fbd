// The download queue while the launcher is offline: the jobs that reach the server wait, a
// running one back in the queue with the reason, and go on once it is online again; an
// uninstall runs, and the player's pause outlasts the way back online.
#include <algorithm>
#include <atomic>

#include <gtest/gtest.h>

#include "files/fsutil.h"
#include "queue/queue.h"
#include "queue_testing/queue_fixture.h"
#include "testing/eventually.h"

namespace download {
namespace {

using test::FakeRunner;
using test::QueueTest;
using test::wait_status;

using namespace std::chrono_literals;
constexpr auto stable = contracts::GameChannel::stable;

const JobError offline_mode{"offline-mode", "Offline mode is on. Turn it off to do this."};

// A job's error as a failure prints it.
std::string text_of(const std::optional<JobError>& error) {
    return error ? error->code + ": " + error->message : "no error";
}

class QueueOffline : public QueueTest {
  protected:
    std::shared_ptr<DownloadQueue> open_switchable() {
        runner_ = std::make_shared<FakeRunner>();
        DownloadQueue::Options options;
        options.folder = folder();
        options.sink = sink_;
        options.config.platform = contracts::this_platform;
        options.runner = runner_;
        options.offline = [this]() -> std::optional<JobError> {
            return offline_ ? std::optional(offline_mode) : std::nullopt;
        };
        options.offline_code = offline_mode.code;
        auto opened = DownloadQueue::open(std::move(options));
        EXPECT_TRUE(opened);
        return opened ? *opened : nullptr;
    }
    void go(DownloadQueue& queue, bool offline) {
        offline_ = offline;
        queue.offline_changed();
    }
    std::optional<Job> job_of(DownloadQueue& queue, std::uint64_t id) {
        for (auto& job : queue.list()) {
            if (job.id == id) {
                return job;
            }
        }
        return std::nullopt;
    }
    std::size_t starts_of(std::uint64_t id) {
        return static_cast<std::size_t>(std::ranges::count(runner_->started(), id));
    }
    std::optional<JobError> stored_error(std::uint64_t id) {
        const auto jobs = stored().jobs;
        const auto job = std::ranges::find(jobs, id, &Job::id);
        EXPECT_NE(job, jobs.end()) << id;
        return job == jobs.end() ? std::nullopt : job->error;
    }
    // The error of the game's last download-state event.
    std::optional<std::string> last_said(const std::string& slug) {
        std::optional<std::string> said;
        for (const auto& event : sink_->of<ipc::DownloadStateEvent>()) {
            if (event.gameSlug == slug) {
                said = event.error;
            }
        }
        return said;
    }

    std::atomic<bool> offline_ = true;
};

TEST_F(QueueOffline, DownloadsWaitWhileOfflineAndGoOnOnceOnline) {
    auto queue = open_switchable();
    ASSERT_TRUE(queue);
    // Opened offline: the install waits.
    auto install = queue->enqueue(JobKind::install, "some-game", library(), stable);
    ASSERT_TRUE(install);
    EXPECT_EQ(job_of(*queue, install->id)->status, JobStatus::queued);
    EXPECT_EQ(starts_of(install->id), 0u);

    go(*queue, false);
    ASSERT_TRUE(runner_->wait_started(install->id));
    auto uninstall = queue->enqueue(JobKind::uninstall, "old-game", library(), stable);
    ASSERT_TRUE(uninstall);

    // Offline mid-download: back in the queue at once, saying why, in the list, the file and
    // the event; its work stops, and the uninstall, which needs no server, runs meanwhile.
    go(*queue, true);
    auto held = job_of(*queue, install->id);
    EXPECT_EQ(held->status, JobStatus::queued);
    EXPECT_EQ(held->error, offline_mode);
    EXPECT_EQ(stored().jobs[0].error, offline_mode);
    const auto events = sink_->of<ipc::DownloadStateEvent>();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().state, ipc::DownloadState::queued);
    EXPECT_EQ(events.back().error, offline_mode.message);
    ASSERT_TRUE(runner_->wait_started(uninstall->id));
    runner_->finish(uninstall->id, json::Value(true));
    ASSERT_TRUE(wait_status(*queue, uninstall->id, JobStatus::done));
    // The queue looked for the next job as the uninstall ended: the install was not it.
    EXPECT_EQ(starts_of(install->id), 1u);
    EXPECT_EQ(job_of(*queue, install->id)->status, JobStatus::queued);

    // Back online, it goes on by itself, the reason gone.
    go(*queue, false);
    ASSERT_TRUE(wait_status(*queue, install->id, JobStatus::running));
    EXPECT_TRUE(core::testing::eventually([&] { return starts_of(install->id) == 2; }, 30s));
    EXPECT_EQ(job_of(*queue, install->id)->error, std::nullopt);
    runner_->finish(install->id, json::Value(true));
    ASSERT_TRUE(wait_status(*queue, install->id, JobStatus::done));
    queue->shutdown();
}

TEST_F(QueueOffline, APausePutWhileOfflineStaysWhenOnline) {
    offline_ = false;
    auto queue = open_switchable();
    ASSERT_TRUE(queue);
    auto install = queue->enqueue(JobKind::install, "some-game", library(), stable);
    ASSERT_TRUE(install);
    ASSERT_TRUE(runner_->wait_started(install->id));
    go(*queue, true);
    ASSERT_TRUE(queue->pause(install->id));
    EXPECT_EQ(job_of(*queue, install->id)->status, JobStatus::paused);

    // Going online looks for jobs to start at once, here: none.
    go(*queue, false);
    EXPECT_EQ(job_of(*queue, install->id)->status, JobStatus::paused);
    EXPECT_EQ(job_of(*queue, install->id)->error, std::nullopt);
    ASSERT_TRUE(wait_status(*queue, install->id, JobStatus::paused));
    EXPECT_EQ(starts_of(install->id), 1u);

    ASSERT_TRUE(queue->resume(install->id));
    ASSERT_TRUE(wait_status(*queue, install->id, JobStatus::running));
    EXPECT_TRUE(core::testing::eventually([&] { return starts_of(install->id) == 2; }, 30s));
    queue->shutdown();
}

// Every job that waits for offline mode says so, however it came to wait: queued while offline,
// resumed after a failure, paused and resumed while held, or found queued in the file by a start
// offline. An uninstall waits for nothing.
TEST_F(QueueOffline, AJobWaitingWhileOfflineSaysWhatItWaitsFor) {
    offline_ = false;
    auto queue = open_switchable();
    ASSERT_TRUE(queue);
    auto failed = queue->enqueue(JobKind::install, "failed-game", library(), stable);
    ASSERT_TRUE(failed);
    ASSERT_TRUE(runner_->wait_started(failed->id));
    runner_->finish(failed->id, std::unexpected(DownloadError(DownloadError::Io{"disk gone"})));
    ASSERT_TRUE(wait_status(*queue, failed->id, JobStatus::failed));
    auto held = queue->enqueue(JobKind::install, "held-game", library(), stable);
    ASSERT_TRUE(held);
    ASSERT_TRUE(runner_->wait_started(held->id));
    go(*queue, true);

    ASSERT_TRUE(queue->pause(held->id));
    ASSERT_TRUE(queue->resume(held->id));
    ASSERT_TRUE(queue->resume(failed->id));
    auto queued = queue->enqueue(JobKind::update, "new-game", library(), stable);
    ASSERT_TRUE(queued);
    auto uninstall = queue->enqueue(JobKind::uninstall, "old-game", library(), stable);
    ASSERT_TRUE(uninstall);
    ASSERT_TRUE(runner_->wait_started(uninstall->id));

    const struct {
        std::uint64_t id;
        const char* game;
        bool waits;
    } cases[] = {{held->id, "held-game", true},
                 {failed->id, "failed-game", true},
                 {queued->id, "new-game", true},
                 {uninstall->id, "old-game", false}};
    const auto reason = [](bool waits) {
        return waits ? std::optional(offline_mode) : std::nullopt;
    };
    for (const auto& c : cases) {
        const auto job = job_of(*queue, c.id);
        ASSERT_TRUE(job) << c.game;
        EXPECT_EQ(job->status, c.waits ? JobStatus::queued : JobStatus::running) << c.game;
        EXPECT_EQ(text_of(job->error), text_of(reason(c.waits))) << c.game;
        EXPECT_EQ(text_of(stored_error(c.id)), text_of(reason(c.waits))) << c.game;
        EXPECT_EQ(last_said(c.game), c.waits ? std::optional(offline_mode.message) : std::nullopt)
            << c.game;
    }
    runner_->finish(uninstall->id, json::Value(true));
    ASSERT_TRUE(wait_status(*queue, uninstall->id, JobStatus::done));
    queue->shutdown();
    queue.reset();

    // A job the file holds as queued without a reason (queued while online before this start)
    // says it too once the start offline looks, as the launcher's does.
    QueueFile file = stored();
    for (Job& job : file.jobs) {
        job.error.reset();
    }
    ASSERT_TRUE(fsutil::write_atomic(folder() / "queue.json", *queue_file_text(file)));
    queue = open_switchable();
    ASSERT_TRUE(queue);
    queue->offline_changed();
    EXPECT_EQ(text_of(job_of(*queue, queued->id)->error), text_of(offline_mode));
    EXPECT_EQ(text_of(stored_error(queued->id)), text_of(offline_mode));
    EXPECT_EQ(last_said("new-game"), offline_mode.message);
    queue->shutdown();
}

// A download cancelled while offline mode holds it ends cancelled with no reason: in the list,
// its event and queue.json, online again and after the queue is opened again.
TEST_F(QueueOffline, ACancelledHeldDownloadKeepsNoOfflineReason) {
    offline_ = false;
    auto queue = open_switchable();
    ASSERT_TRUE(queue);
    auto running = queue->enqueue(JobKind::install, "running-game", library(), stable);
    ASSERT_TRUE(running);
    ASSERT_TRUE(runner_->wait_started(running->id));
    auto behind = queue->enqueue(JobKind::install, "paused-game", library(), stable);
    ASSERT_TRUE(behind);
    go(*queue, true);
    ASSERT_TRUE(queue->pause(behind->id));
    auto queued = queue->enqueue(JobKind::repair, "queued-game", library(), stable);
    ASSERT_TRUE(queued);

    const struct {
        std::uint64_t id;
        const char* game;
    } cases[] = {{running->id, "running-game"},  // held mid-download, its work stopping
                 {behind->id, "paused-game"},    // held while waiting, then paused
                 {queued->id, "queued-game"}};   // queued while offline
    for (const auto& c : cases) {
        ASSERT_TRUE(queue->cancel(c.id)) << c.game;
    }
    const auto keeps_no_reason = [&](const char* when) {
        for (const auto& c : cases) {
            const auto job = job_of(*queue, c.id);
            ASSERT_TRUE(job) << c.game << when;
            EXPECT_EQ(job->status, JobStatus::cancelled) << c.game << when;
            EXPECT_EQ(text_of(job->error), "no error") << c.game << when;
            EXPECT_EQ(text_of(stored_error(c.id)), "no error") << c.game << when;
        }
    };
    keeps_no_reason(" cancelled");
    for (const auto& c : cases) {
        EXPECT_EQ(last_said(c.game), std::nullopt) << c.game;
    }
    go(*queue, false);
    keeps_no_reason(" online");
    queue->shutdown();
    queue.reset();
    queue = open_switchable();
    ASSERT_TRUE(queue);
    keeps_no_reason(" reopened");
    queue->shutdown();
}

// queue.json of a version that kept the reason on a cancel: the reason goes at the open, a
// failure's error stays.
TEST_F(QueueOffline, AStoredCancelKeepsItsFailureButNotTheOfflineReason) {
    const auto cancelled = [](std::uint64_t id, std::string slug, std::optional<JobError> error) {
        Job job;
        job.id = id;
        job.kind = JobKind::install;
        job.gameSlug = std::move(slug);
        job.library = "/games";
        job.platform = contracts::this_platform;
        job.status = JobStatus::cancelled;
        job.error = std::move(error);
        return job;
    };
    const JobError failure{"io", "io: disk gone"};
    const QueueFile file{
        3, {cancelled(1, "held-game", offline_mode), cancelled(2, "failed-game", failure)}};
    std::filesystem::create_directories(folder());
    ASSERT_TRUE(fsutil::write_atomic(folder() / "queue.json", *queue_file_text(file)));
    auto queue = open_switchable();
    ASSERT_TRUE(queue);
    EXPECT_EQ(text_of(job_of(*queue, 1)->error), "no error");
    EXPECT_EQ(text_of(job_of(*queue, 2)->error), text_of(failure));
    queue->shutdown();
}

}  // namespace
}  // namespace download
