// Retry waits, job control check points and the chunk-source slot.
#include "fetch/control.h"

#include <algorithm>
#include <limits>
#include <mutex>

namespace download {

std::optional<std::chrono::nanoseconds> RetryPolicy::delay(std::uint32_t failures_before) const {
    if (static_cast<std::uint64_t>(failures_before) + 1 >= attempts) {
        return std::nullopt;
    }
    const unsigned exponent = std::min<std::uint32_t>(failures_before, 16);
    const auto base_ns = base.count();
    const auto factor = std::int64_t{1} << exponent;
    // A product beyond the duration's range counts as the longest wait; the cap then applies.
    const auto product = base_ns > std::numeric_limits<std::int64_t>::max() / factor
                             ? std::numeric_limits<std::int64_t>::max()
                             : base_ns * factor;
    return std::min(std::chrono::nanoseconds(product), cap);
}

std::expected<void, DownloadError> JobControl::check() const {
    switch (request()) {
        case Request::run:
            return {};
        case Request::pause:
            return std::unexpected(DownloadError::Paused{});
        case Request::cancel:
            return std::unexpected(DownloadError::Cancelled{});
    }
    return {};
}

std::expected<std::shared_ptr<ChunkSource>, DownloadError> ChunkSourceSlot::get() const {
    std::shared_lock lock(mutex_);
    if (!source_) {
        return std::unexpected(DownloadError::NotSignedIn{});
    }
    return source_;
}

void ChunkSourceSlot::set(std::shared_ptr<ChunkSource> source) {
    std::shared_ptr<ChunkSource> previous;
    {
        std::unique_lock lock(mutex_);
        previous = std::exchange(source_, std::move(source));
    }
    // The previous source is released outside the lock.
}

}  // namespace download
