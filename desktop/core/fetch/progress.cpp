// Progress of a running job: byte counts, speed window, estimate and throttled events.
#include "fetch/progress.h"

#include <limits>

#include "fetch/download_state.h"

namespace download {
namespace {

// The gap is inclusive: an event 250 ms after the last goes out, one after 249 ms doesn't.
constexpr auto event_interval = std::chrono::milliseconds(250);
constexpr auto window = std::chrono::seconds(3);
// Over a shorter span a single chunk would look like a huge speed: 200 bytes in 1 ms would read as
// 200,000 bytes/s.
constexpr double min_span_seconds = 0.2;

}  // namespace

ProgressTracker::ProgressTracker(std::shared_ptr<ipc::EventSink> sink, std::string game_slug,
                                 std::string build_id, std::shared_ptr<const core::Clock> clock)
    : sink_(std::move(sink)),
      game_slug_(std::move(game_slug)),
      clock_(std::move(clock)),
      build_id_(std::move(build_id)) {}

// The id has its own mutex, so `send_progress` can read it without `mutex_`.
void ProgressTracker::set_build_id(std::string build_id) {
    std::lock_guard lock(build_id_mutex_);
    build_id_ = std::move(build_id);
}

std::string ProgressTracker::build_id() const {
    std::lock_guard lock(build_id_mutex_);
    return build_id_;
}

// Each call adds a sample, so `snapshot` also feeds the speed window, not only the events.
ProgressSnapshot ProgressTracker::measure(core::Clock::time_point now) {
    const std::uint64_t done = bytes_done_.load();
    const std::uint64_t total = bytes_total_.load();
    samples_.push_back({now, done});
    // Keeps at least two samples whatever their age; otherwise, after a gap longer than the
    // window, only the new one would be left and no speed could be measured.
    while (samples_.size() >= 3 && now - samples_.front().at > window) {
        samples_.pop_front();
    }
    const Sample& oldest = samples_.front();
    // A clock reading before the oldest sample counts as no span, hence no speed.
    const double span =
        now < oldest.at ? 0.0 : std::chrono::duration<double>(now - oldest.at).count();

    ProgressSnapshot snapshot{phase_, done, total, 0, std::nullopt};
    if (span >= min_span_seconds) {
        // `subtract` may have taken the count below the oldest sample; the unsigned difference
        // would wrap.
        const std::uint64_t gained = done > oldest.bytes_done ? done - oldest.bytes_done : 0;
        const double speed = static_cast<double>(gained) / span;
        // As a double this limit rounds up to 2^64, which no longer fits the integer, so equality
        // must saturate too.
        constexpr double largest = static_cast<double>(std::numeric_limits<std::uint64_t>::max());
        snapshot.bytesPerSecond = speed >= largest ? std::numeric_limits<std::uint64_t>::max()
                                                   : static_cast<std::uint64_t>(speed);
        if (snapshot.bytesPerSecond != 0) {
            const std::uint64_t left = total > done ? total - done : 0;
            const std::uint64_t rate = snapshot.bytesPerSecond;
            // Rounds up without a sum that could overflow: 501 bytes left at 100/s give 5 + 1 = 6
            // s.
            snapshot.etaSeconds = left / rate + (left % rate != 0 ? 1 : 0);
        }
    }
    return snapshot;
}

// Called after `mutex_` is released, so a slow sink doesn't hold up the measuring. Phase and
// estimate aren't part of the event.
void ProgressTracker::send_progress(const ProgressSnapshot& snapshot) {
    sink_->emit(ipc::DownloadProgressEvent{{},
                                           game_slug_,
                                           build_id(),
                                           snapshot.bytesDone,
                                           snapshot.bytesTotal,
                                           snapshot.bytesPerSecond});
}

void ProgressTracker::set_phase(ProgressPhase phase, std::uint64_t bytes_done,
                                std::uint64_t bytes_total) {
    {
        std::lock_guard lock(mutex_);
        phase_ = phase;
        // Counts of the earlier phase would distort the new phase's speed.
        samples_.clear();
        // With no last emission, the next tick isn't throttled.
        last_emission_.reset();
    }
    bytes_done_.store(bytes_done);
    bytes_total_.store(bytes_total);
    sink_->emit(ipc::DownloadStateEvent{
        {}, game_slug_, build_id(), download_state_for(phase), std::nullopt});
    tick();
}

void ProgressTracker::add(std::uint64_t bytes) {
    bytes_done_.fetch_add(bytes);
    tick();
}

void ProgressTracker::subtract(std::uint64_t bytes) {
    std::uint64_t current = bytes_done_.load();
    // A plain atomic subtraction could wrap below 0. A failed exchange reloads `current`, so the
    // floor is worked out again from the newest count.
    while (!bytes_done_.compare_exchange_weak(current, current > bytes ? current - bytes : 0)) {
    }
}

void ProgressTracker::tick() {
    const auto now = clock_->steady_now();
    ProgressSnapshot snapshot;
    {
        std::lock_guard lock(mutex_);
        // The time was read before the lock, so another thread may have stored a later one; that
        // counts as too early as well.
        if (last_emission_ && (now < *last_emission_ || now - *last_emission_ < event_interval)) {
            return;
        }
        // Set before the lock is released, so of several threads arriving together only one sends.
        last_emission_ = now;
        snapshot = measure(now);
    }
    send_progress(snapshot);
}

void ProgressTracker::flush() {
    ProgressSnapshot snapshot;
    {
        std::lock_guard lock(mutex_);
        // Also holds back ticks for the next 250 ms.
        last_emission_ = clock_->steady_now();
        snapshot = measure(clock_->steady_now());
    }
    send_progress(snapshot);
}

ProgressSnapshot ProgressTracker::snapshot() {
    std::lock_guard lock(mutex_);
    return measure(clock_->steady_now());
}

}  // namespace download
