// The failures of the download queue's file: another process holds the queue, its lock file
// cannot be used, a change cannot be saved in queue.json, or the notes of cancelled downloads whose
// files are still to be deleted cannot be saved beside it.
#pragma once

#include "base/error_row.h"

namespace download::queue::failures {

inline constexpr base::ErrorRow queue_busy{
    "queue-busy", "queue_busy",
    "another Tovrin Launcher process is using the download queue; try again once it has ended"};
inline constexpr base::ErrorRow lock_failed{
    "io", "lock_failed", "the download queue's lock file {path} can't be used: {reason}"};
// Reaches the page as the engine's io failure, whose sentence puts "io: " before it.
inline constexpr base::ErrorRow not_saved{
    "io", "not_saved",
    "the download queue could not be saved in {path}, so nothing was changed: {reason}"};

// What the queue tells while the notes are behind (`DownloadQueue::file_problem`): until a write
// works, a launcher killed meanwhile leaves a cancelled download's files on the disk.
inline constexpr base::ErrorRow notes_not_saved{
    "io", "notes_not_saved",
    "the download queue could not save in {path} which files of cancelled downloads are still "
    "to be deleted: {reason}; it tries again at its next change"};

inline constexpr base::ErrorRow all[] = {queue_busy, lock_failed, not_saved, notes_not_saved};

}  // namespace download::queue::failures
