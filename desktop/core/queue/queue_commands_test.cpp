// The download queue's commands (pause, resume, cancel, move) in every status of a job.
#include "queue/queue.h"

#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

#include "testing/eventually.h"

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

    // Running: paused at once; the next job starts once its work has stopped.
    ASSERT_TRUE(queue->pause(a.id));
    EXPECT_EQ(queue->list()[0].status, JobStatus::paused);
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

// Commands about a running job take effect in the order given, the last one winning, whether
// or not its work has stopped for the one before: a resume right after a pause runs the job
// again to its end (once the paused work has stopped), a pause or a cancel after that stands.
TEST_F(QueueTest, ThePlayersLastActionOnARunningJobWins) {
    struct Case {
        const char* name;
        std::vector<std::expected<void, DownloadError> (DownloadQueue::*)(std::uint64_t)> actions;
        JobStatus end;
    };
    const Case cases[] = {
        {"pause, resume", {&DownloadQueue::pause, &DownloadQueue::resume}, JobStatus::done},
        {"pause, resume, pause",
         {&DownloadQueue::pause, &DownloadQueue::resume, &DownloadQueue::pause},
         JobStatus::paused},
        {"pause, resume, cancel",
         {&DownloadQueue::pause, &DownloadQueue::resume, &DownloadQueue::cancel},
         JobStatus::cancelled},
        {"pause, cancel", {&DownloadQueue::pause, &DownloadQueue::cancel}, JobStatus::cancelled},
    };
    int number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A queue of its own for each case.
        auto runner = std::make_shared<test::FakeRunner>();
        auto queue =
            test::open_queue(temp_.path() / ("case-" + std::to_string(number++)), runner, sink_);
        auto a = *queue->enqueue(JobKind::install, "game-a", library(), stable);
        ASSERT_TRUE(runner->wait_started(a.id));
        for (auto action : c.actions) {
            ASSERT_TRUE(((*queue).*action)(a.id));
        }
        // A job behind it starts once the stopped work has ended (or after its second run).
        auto b = *queue->enqueue(JobKind::install, "game-b", library(), stable);
        if (c.end == JobStatus::done) {
            ASSERT_TRUE(core::testing::eventually(
                [&] { return std::ranges::count(runner->started(), a.id) == 2; }));
            runner->finish(a.id, json::Value(true));
        }
        ASSERT_TRUE(runner->wait_started(b.id));
        EXPECT_TRUE(wait_status(*queue, a.id, c.end));
        if (c.end == JobStatus::done) {
            EXPECT_EQ(std::ranges::count(runner->started(), a.id), 2);
        }
        queue->shutdown();
    }
}

}  // namespace
}  // namespace download
