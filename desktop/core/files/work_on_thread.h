// What work runs on the calling thread, shared by the stall watch (stall_watch.cpp) and its
// flush part (stall_watch_flush.cpp): the work's watch, with its record of the thread's calls.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "files/stall_watch.h"

namespace fsutil::detail {

using SteadyClock = std::chrono::steady_clock;

inline std::int64_t now_ticks() noexcept {
    return SteadyClock::now().time_since_epoch().count();
}

// The work running on this thread (none outside any work), and this thread's record of its
// calls in the watch that times them (none where no watch times them).
struct WorkOnThread {
    StallWatch* watch = nullptr;
    ThreadCalls* calls = nullptr;
};
extern thread_local WorkOnThread current_work;

}  // namespace fsutil::detail
