// The download queue's commands (pause, resume, cancel, move) in every status of a job.
#include "queue/queue.h"

#include <gtest/gtest.h>

#include "queue_testing/queue_fixture.h"

namespace download {
namespace {

using test::QueueTest;
using test::wait_status;

constexpr auto stable = contracts::GameChannel::stable;

TEST_F(QueueTest, CommandsInEveryStatus) {
    auto queue = open();
    auto a = *queue->enqueue(JobKind::install, "game-a", library(), stable);
    auto b = *queue->enqueue(JobKind::install, "game-b", library(), stable);
    auto c = *queue->enqueue(JobKind::install, "game-c", library(), stable);
    ASSERT_TRUE(runner_->wait_started(a.id));

    // Queued: pause takes effect at once; moves change only the order.
    ASSERT_TRUE(queue->pause(b.id));
    EXPECT_EQ(queue->list()[1].status, JobStatus::paused);
    const auto events_before_move = sink_->events().size();
    ASSERT_TRUE(queue->move_job(c.id, 0));
    EXPECT_EQ(ids(*queue), (std::vector<std::uint64_t>{c.id, a.id, b.id}));
    ASSERT_TRUE(queue->move_job(c.id, 99));
    EXPECT_EQ(ids(*queue), (std::vector<std::uint64_t>{a.id, b.id, c.id}));
    EXPECT_EQ(sink_->events().size(), events_before_move);
    EXPECT_EQ(stored().jobs.back().id, c.id);

    // Running: pause waits for the thread, then the job is paused.
    ASSERT_TRUE(queue->pause(a.id));
    ASSERT_TRUE(wait_status(*queue, a.id, JobStatus::paused));
    ASSERT_TRUE(runner_->wait_started(c.id));  // the next queued job starts

    // A failed job: cancel keeps its error and says it.
    runner_->finish(c.id, std::unexpected(DownloadError(DownloadError::Io{"disk gone"})));
    ASSERT_TRUE(wait_status(*queue, c.id, JobStatus::failed));
    ASSERT_TRUE(queue->cancel(c.id));
    auto cancelled = queue->list().back();
    EXPECT_EQ(cancelled.status, JobStatus::cancelled);
    ASSERT_TRUE(cancelled.error);
    EXPECT_EQ(cancelled.error->code, "io");
    EXPECT_EQ(sink_->of<ipc::DownloadStateEvent>().back().error, cancelled.error->message);

    // Finished jobs ignore pause, resume and cancel.
    for (auto op : {&DownloadQueue::pause, &DownloadQueue::resume, &DownloadQueue::cancel}) {
        EXPECT_TRUE(((*queue).*op)(c.id));
    }
    EXPECT_EQ(queue->list().back().status, JobStatus::cancelled);

    // Paused jobs resume in list order; a second open job for the game blocks a resume.
    ASSERT_TRUE(queue->resume(a.id));
    ASSERT_TRUE(runner_->wait_started(a.id));
    ASSERT_TRUE(queue->cancel(a.id));
    ASSERT_TRUE(wait_status(*queue, a.id, JobStatus::cancelled));
    EXPECT_EQ(states_of("game-a"), (std::vector<ipc::DownloadState>{
                                       ipc::DownloadState::queued, ipc::DownloadState::paused,
                                       ipc::DownloadState::queued, ipc::DownloadState::cancelled}));
    auto again = queue->enqueue(JobKind::repair, "game-a", library(), stable);
    ASSERT_TRUE(again);
    auto blocked = queue->resume(a.id);
    ASSERT_FALSE(blocked);
    EXPECT_TRUE(blocked.error().is<DownloadError::AlreadyQueued>());

    for (auto op : {&DownloadQueue::pause, &DownloadQueue::resume, &DownloadQueue::cancel}) {
        auto missing = ((*queue).*op)(999);
        ASSERT_FALSE(missing);
        EXPECT_TRUE(missing.error().is<DownloadError::JobNotFound>());
    }
    EXPECT_TRUE(queue->move_job(999, 0).error().is<DownloadError::JobNotFound>());
    queue->shutdown();
}

// Jobs asked for with their place among the requests stand in that order, whichever request was
// ready first; one asked for without a place goes last.
TEST_F(QueueTest, EnqueuesStandInTheOrderTheyWereAskedFor) {
    auto queue = open();
    auto c = *queue->enqueue(JobKind::install, "game-c", library(), stable, 30);
    auto a = *queue->enqueue(JobKind::install, "game-a", library(), stable, 10);
    auto d = *queue->enqueue(JobKind::install, "game-d", library(), stable);
    auto b = *queue->enqueue(JobKind::install, "game-b", library(), stable, 20);
    const std::vector<std::uint64_t> asked{a.id, b.id, c.id, d.id};
    EXPECT_EQ(ids(*queue), asked);
    std::vector<std::uint64_t> stored_ids;
    for (const auto& job : stored().jobs) {
        stored_ids.push_back(job.id);
    }
    EXPECT_EQ(stored_ids, asked);
    queue->shutdown();
}

}  // namespace
}  // namespace download
