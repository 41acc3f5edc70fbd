// The queue tests' scripted job runner, compiled once for every queue test.
#include "queue_testing/fake_runner.h"

#include <algorithm>
#include <chrono>

namespace download::test {

using namespace std::chrono_literals;

// Stands in for the real job runner with outcomes the test scripts. execute records the job's id,
// then waits on changed_ until finish has stored an outcome for that id or the job is stopped,
// while the test's calls reach the same state under mutex_. Outcomes stay stored, so finish may
// come before the job starts, and a second run of the id ends the same way.
FakeRunner::FakeRunner(bool block) : block_(block) {}
FakeRunner::~FakeRunner() = default;

std::expected<json::Value, DownloadError> FakeRunner::execute(const JobRun& run) {
    std::unique_lock lock(mutex_);
    started_.push_back(run.job.id);
    changed_.notify_all();
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (block_ && !outcomes_.contains(run.job.id) &&
           (run_on_ || !run.control.stop_requested())) {
        // A stop doesn't notify changed_, so the wait wakes at least every 5 ms to look for one;
        // the deadline turns a forgotten job into an error.
        if (changed_.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + 5ms)) ==
                std::cv_status::timeout &&
            std::chrono::steady_clock::now() >= deadline) {
            return std::unexpected(DownloadError(DownloadError::Io{"test timed out"}));
        }
    }
    // Looked up before the stop, so a job both finished and stopped ends with its scripted
    // outcome.
    if (auto outcome = outcomes_.find(run.job.id); outcome != outcomes_.end()) {
        return outcome->second;
    }
    if (auto stop = run.control.check(); !stop) {
        if (on_stop_) {
            return std::unexpected(*on_stop_);
        }
        return std::unexpected(stop.error());
    }
    return json::Value(std::string_view("ok"));
}

std::string FakeRunner::installed_build_id(const std::filesystem::path&) {
    return {};
}

void FakeRunner::finish(std::uint64_t id, std::expected<json::Value, DownloadError> outcome) {
    std::lock_guard lock(mutex_);
    outcomes_.insert_or_assign(id, std::move(outcome));
    changed_.notify_all();
}

void FakeRunner::fail_when_stopped(DownloadError error) {
    std::lock_guard lock(mutex_);
    on_stop_ = std::move(error);
}

void FakeRunner::run_on_when_stopped() {
    std::lock_guard lock(mutex_);
    run_on_ = true;
}

std::vector<std::uint64_t> FakeRunner::started() {
    std::lock_guard lock(mutex_);
    return started_;
}

bool FakeRunner::wait_started(std::uint64_t id) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 30s, [&] { return std::ranges::count(started_, id) > 0; });
}

}  // namespace download::test
