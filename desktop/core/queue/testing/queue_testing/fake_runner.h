// For the queue's tests: a job runner whose jobs run until the test finishes them or the
// queue pauses or cancels them, and waits with a bound. The code lives in fake_runner.cpp, so
// each test file compiles only these declarations.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "queue/queue.h"

namespace download::test {

class FakeRunner final : public JobRunner {
  public:
    // With `block` false every job succeeds at once.
    explicit FakeRunner(bool block = true);
    ~FakeRunner() override;

    std::expected<json::Value, DownloadError> execute(const JobRun& run) override;
    std::string installed_build_id(const std::filesystem::path&) override;

    void finish(std::uint64_t id, std::expected<json::Value, DownloadError> outcome);
    // A job stopped by the queue ends with `error` instead of its pause or cancel, as one whose
    // request was cut by the exit does.
    void fail_when_stopped(DownloadError error);
    // Jobs the queue pauses or cancels run on until the test finishes them: work slow to stop.
    void run_on_when_stopped();
    std::vector<std::uint64_t> started();
    // True once the job has started; false after 30 s.
    bool wait_started(std::uint64_t id);

  private:
    const bool block_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::uint64_t> started_;
    std::map<std::uint64_t, std::expected<json::Value, DownloadError>> outcomes_;
    std::optional<DownloadError> on_stop_;
    bool run_on_ = false;
};

// Polls the queue until the job has the status; false after 30 s.
bool wait_status(DownloadQueue& queue, std::uint64_t id, JobStatus status);

std::shared_ptr<DownloadQueue> open_queue(const std::filesystem::path& folder,
                                          std::shared_ptr<JobRunner> runner,
                                          std::shared_ptr<ipc::EventSink> sink,
                                          std::uint32_t connections = 4);

}  // namespace download::test
