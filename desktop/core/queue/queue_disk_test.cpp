// The download queue on a data disk that is full: every change the user asks for that
// queue.json cannot take is refused with the reason and undone, so the list stays what the
// file holds; what a job's run changes stands and is written once the disk has room again, and
// so does the note of a cancelled job whose staging is still to go.
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "queue/queue.h"
#include "queue_testing/queue_fixture.h"
#include "testing/eventually.h"
#include "testing/fixture_required.h"
#include "testing/mounts.h"
#include "testing/temp_dir.h"

namespace download {
namespace {

using core::testing::read_file;
using core::testing::SmallDisk;
using test::QueueTest;
using test::wait_status;

constexpr auto stable = contracts::GameChannel::stable;

// Each job's id and status, in list order.
std::vector<std::pair<std::uint64_t, JobStatus>> statuses(DownloadQueue& queue) {
    std::vector<std::pair<std::uint64_t, JobStatus>> out;
    for (const auto& job : queue.list()) {
        out.emplace_back(job.id, job.status);
    }
    return out;
}

TEST_F(QueueTest, AChangeAFullDiskCannotTakeIsRefusedAndUndone) {
    SmallDisk disk(folder(), 256 * 1024, 0700);
    if (!disk.mounted()) {
        TOVRIN_FIXTURE_UNAVAILABLE(disk.error());
    }
    auto queue = open();
    // One job failed, one running, one paused and one queued behind the running one.
    const auto failed = *queue->enqueue(JobKind::install, "failed-game", library(), stable);
    ASSERT_TRUE(runner_->wait_started(failed.id));
    const auto running = *queue->enqueue(JobKind::install, "running-game", library(), stable);
    const auto paused = *queue->enqueue(JobKind::install, "paused-game", library(), stable);
    ASSERT_TRUE(queue->pause(paused.id));
    runner_->finish(failed.id, std::unexpected(DownloadError(DownloadError::NotInstalled{})));
    ASSERT_TRUE(wait_status(*queue, failed.id, JobStatus::failed));
    ASSERT_TRUE(runner_->wait_started(running.id));
    const auto queued = *queue->enqueue(JobKind::install, "queued-game", library(), stable);

    ASSERT_TRUE(disk.fill());
    const std::string file_before = read_file(folder() / "queue.json");
    const auto list_before = statuses(*queue);
    const auto events_before = sink_->events().size();

    const std::string sentence = "io: the download queue could not be saved in " +
                                 (folder() / "queue.json").string() +
                                 ", so nothing was changed: No space left on device";
    struct Change {
        const char* what;
        std::function<std::expected<void, DownloadError>()> run;
    };
    const Change changes[] = {
        {"enqueue",
         [&]() -> std::expected<void, DownloadError> {
             auto job = queue->enqueue(JobKind::install, "new-game", library(), stable);
             if (!job) {
                 return std::unexpected(job.error());
             }
             return {};
         }},
        {"pause a queued job", [&] { return queue->pause(queued.id); }},
        {"resume a paused job", [&] { return queue->resume(paused.id); }},
        {"retry a failed job", [&] { return queue->resume(failed.id); }},
        {"cancel a queued job", [&] { return queue->cancel(queued.id); }},
        {"cancel a paused job", [&] { return queue->cancel(paused.id); }},
        {"cancel a failed job", [&] { return queue->cancel(failed.id); }},
        {"move a job", [&] { return queue->move_job(queued.id, 0); }},
    };
    for (const auto& change : changes) {
        auto refused = change.run();
        ASSERT_FALSE(refused) << change.what;
        EXPECT_EQ(refused.error().code(), "io") << change.what;
        EXPECT_TRUE(refused.error().message().starts_with(sentence))
            << change.what << ": " << refused.error().message();
        EXPECT_EQ(statuses(*queue), list_before) << change.what;
        EXPECT_EQ(read_file(folder() / "queue.json"), file_before) << change.what;
        EXPECT_EQ(sink_->events().size(), events_before) << change.what;
    }

    // What a job's run ends with stands, and the queue says that the file is behind.
    runner_->finish(running.id, json::Value(true));
    ASSERT_TRUE(wait_status(*queue, running.id, JobStatus::done));
    EXPECT_EQ(read_file(folder() / "queue.json"), file_before);
    ASSERT_TRUE(queue->file_problem());
    EXPECT_TRUE(queue->file_problem()->starts_with(sentence)) << *queue->file_problem();

    disk.free();
    auto added = queue->enqueue(JobKind::install, "new-game", library(), stable);
    ASSERT_TRUE(added) << added.error().message();
    EXPECT_FALSE(queue->file_problem());
    queue->shutdown();
    const auto stored_jobs = stored().jobs;
    ASSERT_EQ(stored_jobs.size(), 5u);
    EXPECT_EQ(stored_jobs.back().gameSlug, "new-game");
    EXPECT_EQ(stored_jobs[1].id, running.id);
    EXPECT_EQ(stored_jobs[1].status, JobStatus::done);
}

TEST_F(QueueTest, WhatAJobEndedWithOnAFullDiskIsWrittenAtExitOnceThereIsRoom) {
    SmallDisk disk(folder(), 256 * 1024, 0700);
    if (!disk.mounted()) {
        TOVRIN_FIXTURE_UNAVAILABLE(disk.error());
    }
    auto queue = open();
    const auto job = *queue->enqueue(JobKind::install, "cancelled-game", library(), stable);
    ASSERT_TRUE(runner_->wait_started(job.id));

    // The player cancels the running install while the disk is full: the cancel stands, and
    // queue.json still holds the job as running.
    ASSERT_TRUE(disk.fill());
    ASSERT_TRUE(queue->cancel(job.id));
    ASSERT_TRUE(wait_status(*queue, job.id, JobStatus::cancelled));
    ASSERT_TRUE(queue->file_problem());

    // Room again, and the launcher closes without another change.
    disk.free();
    queue->shutdown();
    queue.reset();

    // The next start must not install the game the player cancelled.
    auto reopened = open();
    ASSERT_EQ(statuses(*reopened),
              (std::vector<std::pair<std::uint64_t, JobStatus>>{{job.id, JobStatus::cancelled}}));
    EXPECT_TRUE(runner_->started().empty());
    reopened->shutdown();
}

TEST_F(QueueTest, ANoteAFullDiskCannotTakeIsToldAndWrittenOnceThereIsRoom) {
    SmallDisk disk(folder(), 256 * 1024, 0700);
    if (!disk.mounted()) {
        TOVRIN_FIXTURE_UNAVAILABLE(disk.error());
    }
    auto queue = open();
    const auto runner = runner_;
    runner->run_on_when_stopped();
    const auto job = *queue->enqueue(JobKind::install, "cancelled-game", library(), stable);
    ASSERT_TRUE(runner->wait_started(job.id));
    const auto staging = library() / "cancelled-game" / ".tovrin" / "staging";
    std::filesystem::create_directories(staging);
    core::testing::write_file(staging / "part", "partial download");

    // The player cancels while the disk is full; the work is slow to stop.
    ASSERT_TRUE(disk.fill());
    ASSERT_TRUE(queue->cancel(job.id));
    const auto notes = folder() / "staging-to-discard.json";
    const std::string told = "the download queue could not save in " + notes.string() +
                             " which files of cancelled downloads are still to be deleted: No "
                             "space left on device";
    ASSERT_TRUE(queue->file_problem());
    EXPECT_NE(queue->file_problem()->find(told), std::string::npos) << *queue->file_problem();

    // Room again: the next change writes the note too.
    disk.free();
    ASSERT_TRUE(queue->move_job(job.id, 0));
    EXPECT_FALSE(queue->file_problem()) << *queue->file_problem();

    // The launcher closes before the work has stopped, and the next start takes the staging
    // aside.
    queue->close();
    queue.reset();
    auto next = open(false);
    ASSERT_TRUE(next);
    next->recover_and_start(std::vector{library()});
    EXPECT_TRUE(core::testing::eventually(
        [&] { return next->trash_idle() && !std::filesystem::exists(staging); },
        std::chrono::seconds(30)))
        << "the cancelled job's staging was left";
    next->shutdown();
    runner->finish(job.id, std::unexpected(DownloadError(DownloadError::Cancelled{})));
}

}  // namespace
}  // namespace download
