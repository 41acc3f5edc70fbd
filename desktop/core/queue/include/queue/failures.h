// The failures of opening the download queue: another process holds it, or its lock file
// cannot be used.
#pragma once

#include "base/error_row.h"

namespace download::queue::failures {

inline constexpr base::ErrorRow queue_busy{
    "queue-busy", "queue_busy",
    "another Tovrin Launcher process is using the download queue; try again once it has ended"};
inline constexpr base::ErrorRow lock_failed{
    "io", "lock_failed", "the download queue's lock file {path} can't be used: {reason}"};

inline constexpr base::ErrorRow all[] = {queue_busy, lock_failed};

}  // namespace download::queue::failures
