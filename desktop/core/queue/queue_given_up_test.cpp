// The queue with the real engine over a library folder on a FUSE drive that answers late or not
// at all. A job is judged by its work's own drive calls: a pause or a cancel takes effect at
// once and the work ends when the share answers, so a resume right after a pause ends done and a
// cancel leaves no partial download. Work given up on (its drive call unanswered for the bound)
// changes nothing more when the share answers again than the call it was held in, which lands:
// let go in its swap it installs nothing, and woken mid-download it writes no resume record.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fetch/queue_records.h"
#include "install/swap.h"
#include "library/library_dirs.h"
#include "library/seen_games.h"
#include "queue_on_drive.h"

namespace download {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::QueueOnFuseDrive;

// No trash and no staging left in the library folder, as the folder itself shows it.
bool nothing_left(const fs::path& stored_library, const fs::path& stored_game) {
    for (const auto& name : core::testing::folder_names(stored_library)) {
        if (name.starts_with(".tovrin-trash-")) {
            return false;
        }
    }
    return !fs::exists(stored_game / ".tovrin" / "staging");
}

// True once the queue's trash is idle and nothing is left; false after 30 s.
bool staging_goes(DownloadQueue& queue, const fs::path& stored_library,
                  const fs::path& stored_game) {
    return core::testing::eventually(
        [&] { return queue.trash_idle() && nothing_left(stored_library, stored_game); }, 30s);
}

struct LateCase {
    const char* name;
    bool cancel;  // else a pause, then a resume
    friend void PrintTo(const LateCase& late, std::ostream* out) { *out << late.name; }
};

// A download small enough to finish within seconds once resumed.
class QueueOnALateShare : public QueueOnFuseDrive, public ::testing::WithParamInterface<LateCase> {
  protected:
    QueueOnALateShare() : QueueOnFuseDrive(16) {}
};

// The share stops while the job writes and answers again 3 s after the player acted: a share
// that is slow, not gone. The job shows paused or cancelled at once; its folder never counts as
// not answering (the bound is 10 s), so the resume that follows the pause at once ends done, and
// the cancelled job's staging is gone once its work has ended.
TEST_P(QueueOnALateShare, ThePlayersActionHoldsAndNothingIsLeftBehind) {
    const LateCase& late = GetParam();
    auto queue = open(10s);
    ASSERT_TRUE(queue);
    auto job = enqueue_held(*queue);
    ASSERT_TRUE(job);
    stop_while_writing();
    const test::AnswersLater share(drive_, 3s);

    if (late.cancel) {
        ASSERT_TRUE(queue->cancel(job->id));
        EXPECT_EQ(status_of(*queue, job->id), JobStatus::cancelled);
        EXPECT_TRUE(staging_goes(*queue, temp_.path() / "store" / "games", stored_game()))
            << "the cancelled job's partial download was left in the folder";
        EXPECT_EQ(status_of(*queue, job->id), JobStatus::cancelled);
    } else {
        ASSERT_TRUE(queue->pause(job->id));
        EXPECT_EQ(status_of(*queue, job->id), JobStatus::paused);
        ASSERT_TRUE(test::wait_status(*queue, job->id, JobStatus::paused));
        ASSERT_TRUE(queue->resume(job->id));
        EXPECT_TRUE(test::wait_status(*queue, job->id, JobStatus::done))
            << *jobs_text(queue->list());
        EXPECT_TRUE(core::testing::read_file(stored_game() / "data" / "big.pak") ==
                    build_.files[0].content);
    }
    queue->shutdown();
}

INSTANTIATE_TEST_SUITE_P(PauseResumeAndCancel, QueueOnALateShare,
                         ::testing::Values(LateCase{"pause_then_resume", false},
                                           LateCase{"cancel", true}),
                         [](const auto& info) { return std::string(info.param.name); });

struct SwapCase {
    const char* name;
    bool cancel;  // else no command: the job fails at the bound
    JobStatus status;
    friend void PrintTo(const SwapCase& swap, std::ostream* out) { *out << swap.name; }
};

// One chunk, on a drive that stops once the swap's journal has landed in it.
class QueueSwapGivenUp : public QueueOnFuseDrive, public ::testing::WithParamInterface<SwapCase> {
  protected:
    QueueSwapGivenUp()
        : QueueOnFuseDrive(1, {core::testing::StuckDrive::Calls::one_at_a_time,
                               {},
                               std::string(install::swap::journal_file)}) {}
};

// The share stops as the swap begins (its journal is written, the commit not yet): the job is
// given up on after the bound, failed or (cancelled by the player) cancelled. When the share
// answers, the work that was let go makes no further step: the game isn't installed, and the
// journal stays as a kill would leave it (a cancelled job's clean-up then undoes the swap), and
// the recovery puts the folder back.
TEST_P(QueueSwapGivenUp, LetGoInItsSwapTheWorkInstallsNothing) {
    const SwapCase& swap = GetParam();
    auto queue = open(2s);
    ASSERT_TRUE(queue);
    auto job = enqueue_held(*queue);
    ASSERT_TRUE(job);
    const fs::path journal = stored_game() / ".tovrin" / install::swap::journal_file;
    const fs::path installed = stored_game() / ".tovrin" / "installed.json";
    // The drive stops itself once the journal's name has landed, before it answers.
    ASSERT_TRUE(core::testing::eventually([&] { return fs::exists(journal); }, 120s))
        << *jobs_text(queue->list());
    ASSERT_TRUE(core::testing::eventually(
        [] { return core::testing::StuckDrive::holds(::getpid()); }, 30s));
    ASSERT_FALSE(fs::exists(installed));
    if (swap.cancel) {
        ASSERT_TRUE(queue->cancel(job->id));
        EXPECT_EQ(status_of(*queue, job->id), JobStatus::cancelled);
    }
    // Given up on: its job's thread has ended.
    ASSERT_TRUE(core::testing::eventually([&] { return *running_ == 0; }, 30s));
    EXPECT_EQ(status_of(*queue, job->id), swap.status);

    drive_.resume();
    const std::string work = "job-" + std::to_string(job->id);
    ASSERT_TRUE(core::testing::eventually([&] { return !test::thread_named(work); }, 30s));
    EXPECT_FALSE(fs::exists(installed)) << "the let-go work installed the game";
    EXPECT_EQ(status_of(*queue, job->id), swap.status);
    if (swap.cancel) {
        // Once its work has ended, the cancelled job's staging goes, the swap undone first.
        EXPECT_TRUE(core::testing::eventually([&] { return queue->trash_idle(); }));
        EXPECT_FALSE(fs::exists(stored_game() / ".tovrin" / "staging"));
    } else {
        EXPECT_TRUE(fs::exists(journal)) << "the let-go work went on with its swap";
    }
    queue->shutdown();

    // Recovered as after a kill: nothing of the new build is in place.
    queue.reset();
    auto reopened = open();
    ASSERT_TRUE(reopened);
    const std::vector<fs::path> libraries{library_};
    reopened->recover_and_start(libraries);
    EXPECT_FALSE(fs::exists(journal));
    EXPECT_FALSE(fs::exists(installed));
    EXPECT_FALSE(fs::exists(stored_game() / "data" / "big.pak"));
    EXPECT_EQ(status_of(*reopened, job->id), swap.status);
    reopened->shutdown();
}

INSTANTIATE_TEST_SUITE_P(FailedAndCancelled, QueueSwapGivenUp,
                         ::testing::Values(SwapCase{"failed", false, JobStatus::failed},
                                           SwapCase{"cancelled", true, JobStatus::cancelled}),
                         [](const auto& info) { return std::string(info.param.name); });

// Held mid-download past the bound, the job fails as not answering. When the share answers, the
// held chunk write lands (the kernel's doing), and the work, given up on, writes nothing more:
// the staging's resume log is as it was when the work was let go.
TEST_F(QueueOnFuseDrive, LetGoWorkWritesNoResumeRecordAfterItWakes) {
    auto queue = open(2s);
    ASSERT_TRUE(queue);
    auto job = enqueue_held(*queue);
    ASSERT_TRUE(job);
    stop_while_writing();
    ASSERT_TRUE(core::testing::eventually([&] { return *running_ == 0; }, 30s));
    ASSERT_EQ(status_of(*queue, job->id), JobStatus::failed);
    const fs::path log = stored_game() / ".tovrin" / "staging" / "files" / "resume.log";
    ASSERT_TRUE(fs::exists(log));
    const std::string before = core::testing::read_file(log);

    drive_.resume();
    const std::string work = "job-" + std::to_string(job->id);
    ASSERT_TRUE(core::testing::eventually([&] { return !test::thread_named(work); }, 30s));
    EXPECT_EQ(core::testing::read_file(log), before) << "the let-go work recorded in the log";
    queue->shutdown();
}

// One chunk, on a drive that stops once the swap's commit (installed.json) has landed in it.
class QueueCommitHeld : public QueueOnFuseDrive {
  protected:
    QueueCommitHeld()
        : QueueOnFuseDrive(
              1, {core::testing::StuckDrive::Calls::one_at_a_time, {}, "installed.json"}) {}

    // The launcher's library folders beside the queue, with the drive's folder recorded as
    // holding no game, as a listing before the install found it.
    library_dirs::LibraryDirs recorded_dirs() const {
        library_dirs::LibraryDirs dirs;
        dirs.libraries_file = temp_.path() / "downloads" / "libraries.json";
        dirs.keys = install::production_keys();
        dirs.patience = {2s, {}, std::make_shared<fsutil::StuckFolders>()};
        EXPECT_TRUE(library_dirs::save(dirs, {library_}));
        library_dirs::record_listed(dirs, {{library_, {}}});
        return dirs;
    }
};

// Let go at the bound while its commit is held, the job ends done once the share answers: the
// folder holds the game, and so does the record of that folder's games. With the share silent
// again, the game is named there: neither taken as not installed nor installed a second time.
TEST_F(QueueCommitHeld, ALateDoneIsInTheRecordOfItsFolder) {
    const auto dirs = recorded_dirs();
    ASSERT_EQ(library_dirs::seen_in(library_dirs::load_seen(dirs), library_),
              std::vector<std::string>{});
    auto queue = open(2s);
    ASSERT_TRUE(queue);
    auto job = enqueue_held(*queue);
    ASSERT_TRUE(job);
    const fs::path installed = stored_game() / ".tovrin" / "installed.json";
    ASSERT_TRUE(core::testing::eventually([&] { return fs::exists(installed); }, 120s))
        << *jobs_text(queue->list());
    ASSERT_TRUE(core::testing::eventually([&] { return *running_ == 0; }, 30s));
    ASSERT_EQ(status_of(*queue, job->id), JobStatus::failed);

    drive_.resume();
    ASSERT_TRUE(test::wait_status(*queue, job->id, JobStatus::done)) << *jobs_text(queue->list());
    EXPECT_EQ(library_dirs::seen_in(library_dirs::load_seen(dirs), library_),
              std::vector<std::string>{std::string(test::held_game)});

    drive_.stop();
    const auto located = library_dirs::locate(dirs, test::held_game);
    drive_.resume();
    EXPECT_FALSE(located && !*located) << "taken as not installed in the silent folder";
    queue->shutdown();
}

struct PrunedCase {
    const char* name;
    bool restart;  // else twenty other jobs end while the work is held
    friend void PrintTo(const PrunedCase& pruned, std::ostream* out) { *out << pruned.name; }
};

class QueueCancelledLetGo : public QueueOnFuseDrive,
                            public ::testing::WithParamInterface<PrunedCase> {
  protected:
    QueueCancelledLetGo() : QueueOnFuseDrive(16) {}
};

// Cancelled while held mid-download, and let go at the bound: its partial download goes once
// the share answers, whether the job has left the list meanwhile (twenty jobs ended after it,
// tiny ones into a local folder) or the launcher was closed and started again.
TEST_P(QueueCancelledLetGo, ItsStagingGoesHoweverLateItsWorkEnds) {
    auto queue = open(2s);
    ASSERT_TRUE(queue);
    auto job = enqueue_held(*queue);
    ASSERT_TRUE(job);
    stop_while_writing();
    ASSERT_TRUE(queue->cancel(job->id));
    ASSERT_TRUE(core::testing::eventually([&] { return *running_ == 0; }, 30s));
    ASSERT_TRUE(fs::exists(stored_game() / ".tovrin" / "staging"));

    if (GetParam().restart) {
        queue->close();
        queue.reset();
        drive_.resume();
        const std::string work = "job-" + std::to_string(job->id);
        ASSERT_TRUE(core::testing::eventually([&] { return !test::thread_named(work); }, 30s));
        queue = open(2s);
        ASSERT_TRUE(queue);
        const std::vector<fs::path> libraries{library_};
        queue->recover_and_start(libraries);
    } else {
        const fs::path local = temp_.path() / "local" / "games";
        std::vector<std::uint64_t> others;
        for (int i = 0; i < 20; ++i) {
            // The storage holds no build of theirs: each ends at once, failed.
            auto other = queue->enqueue(JobKind::install, "other-" + std::to_string(i), local,
                                        contracts::GameChannel::stable);
            ASSERT_TRUE(other) << other.error().message();
            others.push_back(other->id);
        }
        for (const auto id : others) {
            ASSERT_TRUE(test::wait_status(*queue, id, JobStatus::failed));
        }
        ASSERT_EQ(std::ranges::count(queue->list(), job->id, &Job::id), 0)
            << "the cancelled job is still listed";
        drive_.resume();
    }
    EXPECT_TRUE(staging_goes(*queue, temp_.path() / "store" / "games", stored_game()))
        << "the cancelled job's partial download was left in the folder";
    queue->shutdown();
}

INSTANTIATE_TEST_SUITE_P(PrunedAndRestarted, QueueCancelledLetGo,
                         ::testing::Values(PrunedCase{"twenty_jobs_end_first", false},
                                           PrunedCase{"restart", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A share that stops as a closed queue's recovery opens a swap journal that doesn't read.
class QueueRecoveryHeld : public QueueOnFuseDrive {
  protected:
    QueueRecoveryHeld()
        : QueueOnFuseDrive(1, {.stop_at_first_open_of = std::string(install::swap::journal_file)}) {
    }

    std::vector<std::string> kept_folders() const {
        std::vector<std::string> kept;
        for (const auto& name : core::testing::folder_names(stored_game() / ".tovrin")) {
            if (name.starts_with("kept-")) {
                kept.push_back(name);
            }
        }
        return kept;
    }
};

// The queue closes (the exit) while its recovery of the folder is held in the share: once the
// share answers, the recovery that was given up on makes no call past the one it was held in, so
// the damaged journal is left as it was for the next start, which sets it aside once.
TEST_F(QueueRecoveryHeld, AClosedQueuesRecoveryChangesNothingOnceTheShareAnswers) {
    const fs::path journal = stored_game() / ".tovrin" / install::swap::journal_file;
    fs::create_directories(journal.parent_path());
    core::testing::write_file(journal, "{ not a journal");

    auto queue = open();
    ASSERT_TRUE(queue);
    queue->start_recovery({library_});
    ASSERT_TRUE(
        core::testing::eventually([] { return core::testing::StuckDrive::holds(::getpid()); }, 30s))
        << "the recovery is not held in the share";
    // The daemon stops itself once it has taken the open: resumed before that, it would stop
    // for good.
    ASSERT_TRUE(core::testing::eventually([&] { return drive_.stopped(); }, 30s));
    queue->close();

    drive_.resume();
    ASSERT_TRUE(core::testing::eventually([] { return !test::thread_named("folder-touch"); }, 30s));
    EXPECT_TRUE(kept_folders().empty()) << "the closed queue's recovery set the journal aside";
    EXPECT_EQ(core::testing::read_file(journal), "{ not a journal");

    queue.reset();
    auto next = open();
    ASSERT_TRUE(next);
    const std::vector<fs::path> libraries{library_};
    next->recover_and_start(libraries);
    EXPECT_EQ(kept_folders().size(), 1u);
    EXPECT_FALSE(fs::exists(journal));
    next->close();
}

}  // namespace
}  // namespace download
