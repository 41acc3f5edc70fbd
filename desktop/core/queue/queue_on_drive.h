// For the queue's tests on a FUSE drive: the queue with the real engine, the library folder on a
// bindfs drive whose daemon the test stops, slows or paces, and a loopback storage that sends
// each chunk slowly, so that a download is still writing when the drive stops.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "fetch_testing/recording_sink.h"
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

namespace download::test {

inline constexpr std::string_view held_game = "harbor-lights";
inline constexpr std::size_t held_chunk = 4096;

// True while a thread of this process has the name `name` (a job's work is "job-{id}").
inline bool thread_named(const std::string& name) {
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        std::ifstream in(it->path() / "comm");
        std::string comm;
        std::getline(in, comm);
        if (comm == name) {
            return true;
        }
    }
    return false;
}

class QueueOnFuseDrive : public ::testing::Test {
  protected:
    // `chunks` of the build's one file, sent slowly, a quarter chunk at a time, into a library
    // folder on a drive with `faults`.
    explicit QueueOnFuseDrive(std::size_t chunks = 128,
                              core::testing::StuckDrive::Faults faults = {})
        : drive_(temp_.path() / "store", temp_.path() / "share", std::move(faults)),
          build_(install::fixture::make_build(
              held_game, install::fixture::build_id(1),
              {{"data/big.pak", install::fixture::content_of(3, chunks * held_chunk)}},
              held_chunk)) {}

    void SetUp() override {
        if (!drive_.mounted()) {
            TOVRIN_FIXTURE_UNAVAILABLE(drive_.error());
        }
        core::testing::trust_test_ca();
        storage_.add(build_, held_chunk);
        slot_->set(std::make_shared<install::fixture::StaticSource>(storage_.base(), &build_));
        std::filesystem::create_directories(library_);
    }

    // `bound`: how long a drive call may wait for its answer.
    std::shared_ptr<DownloadQueue> open(std::chrono::milliseconds bound = std::chrono::hours(1)) {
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
        options.on_running = [running = running_](int delta) { *running += delta; };
        // A queue a test has just let go may still be ending on its last thread.
        options.lock_wait = std::chrono::seconds(30);
        auto opened = DownloadQueue::open(std::move(options));
        EXPECT_TRUE(opened) << opened.error().message();
        return opened ? std::move(*opened) : nullptr;
    }

    // The held game's install queued into the library folder on the drive.
    std::optional<Job> enqueue_held(DownloadQueue& queue) const {
        auto job = queue.enqueue(JobKind::install, std::string(held_game), library_,
                                 contracts::GameChannel::stable);
        EXPECT_TRUE(job) << job.error().message();
        return job ? std::optional<Job>(*job) : std::nullopt;
    }

    std::optional<ipc::DownloadState> last_state() const {
        const auto states = sink_->of<ipc::DownloadStateEvent>();
        return states.empty() ? std::nullopt : std::optional(states.back().state);
    }
    JobStatus status_of(DownloadQueue& queue, std::uint64_t id) const {
        for (const auto& job : queue.list()) {
            if (job.id == id) {
                return job.status;
            }
        }
        return JobStatus::queued;
    }
    // Stops the drive while the job writes its download into it, and waits until the work is
    // held there.
    void stop_while_writing() {
        ASSERT_TRUE(core::testing::eventually([&] { return storage_.requested().size() >= 2; }));
        drive_.stop();
        ASSERT_TRUE(core::testing::eventually(
            [] { return core::testing::StuckDrive::holds(::getpid()); }, std::chrono::seconds(30)))
            << "the job is not held in the stopped drive";
    }
    // The game folder as the drive's own folder shows it, without going through the drive.
    std::filesystem::path stored_game() const {
        return temp_.path() / "store" / "games" / std::string(held_game);
    }

    core::testing::TempDir temp_;
    core::testing::StuckDrive drive_;
    const std::filesystem::path library_ = temp_.path() / "share" / "games";
    const install::fixture::Build build_;
    install::fixture::ChunkServer storage_{held_chunk / 4, std::chrono::milliseconds(20)};
    std::shared_ptr<ChunkSourceSlot> slot_ = std::make_shared<ChunkSourceSlot>();
    std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
    // Job threads at work: 0 once a job's thread has recorded it, its work let go or ended.
    std::shared_ptr<std::atomic<int>> running_ = std::make_shared<std::atomic<int>>(0);
};

// Answers the stopped drive again after `late`, or at once when it goes out of scope first: a
// share whose server comes back.
class AnswersLater {
  public:
    AnswersLater(core::testing::StuckDrive& drive, std::chrono::milliseconds late)
        : thread_([&drive, late](std::stop_token stop) {
              std::mutex mutex;
              std::condition_variable_any wake;
              std::unique_lock lock(mutex);
              wake.wait_for(lock, stop, late, [] { return false; });
              drive.resume();
          }) {}

  private:
    std::jthread thread_;
};

}  // namespace download::test
