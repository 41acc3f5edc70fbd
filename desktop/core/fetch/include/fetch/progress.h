// ProgressTracker: the live progress of one running job. Download tasks add bytes from many
// threads; the tracker measures speed over a window of about 3 s and sends a download-state
// event per phase and download-progress events at most every 250 ms.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/clock.h"
#include "fetch/queue_records.h"
#include "ipc/events.h"

namespace download {

class ProgressTracker {
  public:
    ProgressTracker(std::shared_ptr<ipc::EventSink> sink, std::string game_slug,
                    std::string build_id,
                    std::shared_ptr<const core::Clock> clock = core::system_clock());

    void set_build_id(std::string build_id);
    std::string build_id() const;

    // Starts a phase: a download-state event, then a progress event.
    void set_phase(ProgressPhase phase, std::uint64_t bytes_done, std::uint64_t bytes_total);
    void add(std::uint64_t bytes);
    // Takes back bytes of a chunk that was thrown away; never below 0, no event.
    void subtract(std::uint64_t bytes);
    // A progress event unless one went out less than 250 ms ago.
    void tick();
    // A progress event now.
    void flush();
    ProgressSnapshot snapshot();

  private:
    struct Sample {
        core::Clock::time_point at;
        std::uint64_t bytes_done;
    };
    // With mutex_ held.
    ProgressSnapshot measure(core::Clock::time_point now);
    void send_progress(const ProgressSnapshot& snapshot);

    const std::shared_ptr<ipc::EventSink> sink_;
    const std::string game_slug_;
    const std::shared_ptr<const core::Clock> clock_;

    mutable std::mutex build_id_mutex_;
    std::string build_id_;

    std::atomic<std::uint64_t> bytes_done_{0};
    std::atomic<std::uint64_t> bytes_total_{0};

    std::mutex mutex_;
    std::deque<Sample> samples_;
    std::optional<core::Clock::time_point> last_emission_;
    ProgressPhase phase_ = ProgressPhase::preparing;
};

}  // namespace download
