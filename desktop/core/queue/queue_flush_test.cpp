// The queue with the real engine over a library folder on a local file system whose disk stalls
// (ext2 on a loop device whose image lies on a share that stops), alone or as an overlay's upper
// layer: the job's flush is no answer of that disk however well the file system answers from
// memory, nor is another disk's work, so the job fails at the bound and the next job runs.
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "install_testing/static_source.h"
#include "queue_on_drive.h"
#include "testing/busy_disk.h"
#include "testing/disk_image.h"
#include "testing/mounts.h"

namespace download {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::QueueOnFuseDrive;

constexpr std::string_view next_game = "second-light";

// Answers each of two games' builds by its slug.
class TwoGames final : public ChunkSource {
  public:
    TwoGames(const std::string& links, const install::fixture::Build& held,
             const install::fixture::Build& next)
        : held_(links, &held), next_(links, &next) {}
    std::expected<api::CurrentBuildResponse, ChunkSourceError> current_build(
        std::string_view slug, contracts::Platform platform,
        contracts::GameChannel channel) override {
        return (slug == next_game ? next_ : held_).current_build(slug, platform, channel);
    }
    std::expected<api::ChunkUrlsResponse, ChunkSourceError> chunk_urls(
        std::string_view build_id, std::span<const std::string> sha256s) override {
        return held_.chunk_urls(build_id, sha256s);
    }

  private:
    install::fixture::StaticSource held_;
    install::fixture::StaticSource next_;
};

class QueueOnAStallingDisk : public QueueOnFuseDrive {
  protected:
    QueueOnAStallingDisk() : QueueOnFuseDrive(32) {}

    void SetUp() override {
        QueueOnFuseDrive::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        storage_.add(next_build_, test::held_chunk);
        slot_->set(std::make_shared<TwoGames>(storage_.base(), build_, next_build_));
        // Formatted beside the share, and plugged in through it: the loop device's writes go
        // to the share's daemon.
        auto formatted = core::testing::DiskImage::format(temp_.path() / "store" / "disk.img",
                                                          std::uint64_t{16} << 20);
        if (!formatted.error().empty()) {
            TOVRIN_FIXTURE_UNAVAILABLE(formatted.error());
        }
        disk_ = core::testing::DiskImage::existing(drive_.at() / "disk.img");
        if (!disk_.plug(temp_.path() / "disk")) {
            TOVRIN_FIXTURE_UNAVAILABLE(disk_.error());
        }
        fs::create_directories(on_disk_);
        fs::create_directories(local_);
    }
    ~QueueOnAStallingDisk() override {
        // The disk's unmount writes through the share: it answers first.
        drive_.resume();
        disk_.unplug();
    }

    std::optional<Job> enqueue_into(DownloadQueue& queue, std::string_view game,
                                    const fs::path& library) const {
        auto job = queue.enqueue(JobKind::install, std::string(game), library,
                                 contracts::GameChannel::stable);
        EXPECT_TRUE(job) << job.error().message();
        return job ? std::optional<Job>(*job) : std::nullopt;
    }

    void expect_the_held_job_failed_and_the_next_ran(const fs::path& library);

    const install::fixture::Build next_build_ = install::fixture::make_build(
        next_game, install::fixture::build_id(2),
        {{"data/small.pak", install::fixture::content_of(5, 2 * test::held_chunk)}},
        test::held_chunk);
    core::testing::DiskImage disk_;
    const fs::path on_disk_ = temp_.path() / "disk" / "games";
    const fs::path local_ = temp_.path() / "local" / "games";
};

// The disk stalls while the job downloads into `library`: what it writes stays in memory, and
// its flush waits for a disk that takes nothing. At the bound (2 s) the job fails as not
// answering, and the next install, into a folder that answers, runs.
void QueueOnAStallingDisk::expect_the_held_job_failed_and_the_next_ran(const fs::path& library) {
    auto queue = open(2s);
    ASSERT_TRUE(queue);
    auto held = enqueue_into(*queue, test::held_game, library);
    ASSERT_TRUE(held);
    ASSERT_TRUE(core::testing::eventually([&] { return storage_.requested().size() >= 2; }));
    drive_.stop();
    // Whatever fails below, the share answers before the queue goes.
    const test::AnswersLater answers(drive_, 120s);
    auto next = enqueue_into(*queue, next_game, local_);
    ASSERT_TRUE(next);
    EXPECT_TRUE(core::testing::eventually(
        [&] { return status_of(*queue, held->id) == JobStatus::failed; }, 30s))
        << "the stalled flush held the job: " << *jobs_text(queue->list());
    EXPECT_TRUE(test::wait_status(*queue, next->id, JobStatus::done)) << *jobs_text(queue->list());
    drive_.resume();
    queue->shutdown();
}

TEST_F(QueueOnAStallingDisk, AJobWhoseFlushStallsFailsAtTheBoundAndTheNextRuns) {
    expect_the_held_job_failed_and_the_next_ran(on_disk_);
}

// The library folder in an overlay whose upper layer is that disk (a container's root, a live
// system's): its files carry a device number of no device, and another disk of the machine at
// work meanwhile is no answer of the stalled one.
class QueueOnAStallingOverlay : public QueueOnAStallingDisk {
  protected:
    void SetUp() override {
        QueueOnAStallingDisk::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        overlay_ =
            core::testing::Mount::overlay(temp_.path() / "lower", temp_.path() / "disk", merged_);
        if (!overlay_.mounted()) {
            TOVRIN_FIXTURE_UNAVAILABLE(overlay_.error());
        }
        busy_.emplace(temp_.path() / "busy.img", temp_.path() / "busy");
        if (!busy_->error().empty()) {
            TOVRIN_FIXTURE_UNAVAILABLE(busy_->error());
        }
        fs::create_directories(merged_ / "games");
    }
    ~QueueOnAStallingOverlay() override {
        busy_.reset();
        // The overlay's unmount flushes its upper layer, on the disk through the share.
        drive_.resume();
        overlay_.unmount();
    }

    const fs::path merged_ = temp_.path() / "merged";
    core::testing::Mount overlay_;
    std::optional<core::testing::BusyDisk> busy_;
};

TEST_F(QueueOnAStallingOverlay, AJobWhoseFlushStallsFailsAtTheBoundAndTheNextRuns) {
    expect_the_held_job_failed_and_the_next_ran(merged_ / "games");
}

}  // namespace
}  // namespace download
