// The download queue while the launcher is offline: the jobs that reach the server wait, a
// running one back in the queue with the reason, and go on once it is online again; an
// uninstall runs, and the player's pause outlasts the way back online.
#include <algorithm>
#include <atomic>

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace download
