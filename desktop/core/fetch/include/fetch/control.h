// What every step of a download job shares: the queue's configuration with its retry policy,
// the pause and cancel flag of one started job, and the slot holding the chunk source.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>

#include "contracts/enums.h"
#include "fetch/chunk_source.h"
#include "fetch/error.h"

namespace download {

// Backoff for retryable chunk-download failures.
struct RetryPolicy {
    std::chrono::nanoseconds base = std::chrono::milliseconds(500);
    std::chrono::nanoseconds cap = std::chrono::seconds(15);
    std::uint32_t attempts = 6;

    // The wait before the next try after the current failure, `failures_before` being the
    // retryable failures of the chunk before it; none when the current failure is final.
    std::optional<std::chrono::nanoseconds> delay(std::uint32_t failures_before) const;
};

struct QueueConfig {
    std::optional<contracts::Platform> platform;  // none: every enqueue is refused
    std::uint32_t connections = 1;
    std::uint32_t maxParallelJobs = 1;
    RetryPolicy retry;
    // Free bytes of the file system holding a path; none when unknown.
    std::function<std::optional<std::uint64_t>(const std::filesystem::path&)> disk_space;
};

// The pause and cancel flag of one started job. Only the queue writes it; the run reads it.
class JobControl {
  public:
    enum class Request : std::uint8_t { run = 0, pause = 1, cancel = 2 };

    // A pending cancel request is never turned into a pause.
    void request_pause() {
        auto expected = static_cast<std::uint8_t>(Request::run);
        value_.compare_exchange_strong(expected, static_cast<std::uint8_t>(Request::pause));
    }
    // Overrides a pending pause request.
    void request_cancel() { value_.store(static_cast<std::uint8_t>(Request::cancel)); }
    Request request() const { return static_cast<Request>(value_.load()); }
    bool stop_requested() const { return request() != Request::run; }

    // A check point of the run: Paused or Cancelled once asked.
    std::expected<void, DownloadError> check() const;

  private:
    std::atomic<std::uint8_t> value_{0};
};

// The shared place where the application installs its chunk source once it exists.
class ChunkSourceSlot {
  public:
    // A new handle to the stored source; not-signed-in while the slot is empty.
    std::expected<std::shared_ptr<ChunkSource>, DownloadError> get() const;
    // Replaces the stored source; the previous one is released.
    void set(std::shared_ptr<ChunkSource> source);

  private:
    mutable std::shared_mutex mutex_;
    std::shared_ptr<ChunkSource> source_;
};

inline std::expected<std::shared_ptr<ChunkSource>, DownloadError> chunk_source(
    const ChunkSourceSlot& slot) {
    return slot.get();
}
inline void set_chunk_source(ChunkSourceSlot& slot, std::shared_ptr<ChunkSource> source) {
    slot.set(std::move(source));
}

}  // namespace download
