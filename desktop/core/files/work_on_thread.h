// What work runs on the calling thread, shared by the touches (answer_within.cpp) and the stall
// watch (stall_watch.cpp): the touch whose work this is, with its clock of answers and its
// cancellation; the stall watch this thread works for, with its record of the thread's calls.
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

// A touch as its work sees it: read by the waiter and set by the work without a lock, as they
// change at every step.
struct TouchOnThread : std::enable_shared_from_this<TouchOnThread> {
    std::atomic<std::int64_t> last_answer{now_ticks()};
    std::atomic<bool> given_up{false};
    // The touch this one was started from, whose caller waits on its answers too.
    std::shared_ptr<TouchOnThread> outer;
};

// The touch whose work runs on this thread, if any.
extern thread_local TouchOnThread* current_touch;

// The stall watch this thread works for, and this thread's calls in it; none outside.
extern thread_local StallWatch* current_watch;
extern thread_local ThreadCalls* current_calls;

}  // namespace fsutil::detail
