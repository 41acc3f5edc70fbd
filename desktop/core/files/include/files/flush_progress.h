// Where the answer of a flush under way comes from. A share (FUSE, NFS, SMB, 9p and the like)
// answers each call itself, from its daemon or server, so a call of its own is its answer. A
// local file system answers most calls from memory while its disk takes no I/O at all, so there
// only the disk's own progress counts: a write or a flush the block device completed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>

namespace fsutil {

enum class DriveKind {
    local,  // a disk of this machine (or none: tmpfs), its requests counted by the kernel
    share,  // a network share or a FUSE drive: every call is answered by its server or daemon
};

// The kind of drive of a file system of type `type` (statfs's `f_type`).
DriveKind drive_kind_of_type(std::int64_t type) noexcept;

// The kind of drive that holds the open file `fd`, none when the system can't tell. It asks the
// file system (fstatfs), which a share that doesn't answer never answers: a drive call.
std::optional<DriveKind> drive_kind(int fd);

// The requests one block device (or, when the file system's device is none of them, every disk
// of the machine) has completed: what a disk says of its own progress.
class DiskProgress {
  public:
    // Of the device that holds the file system `device` (a file's `st_dev`): a partition, a
    // loop device, a device-mapper volume, counted where the file system sends its requests.
    explicit DiskProgress(dev_t device);

    // The writes and flushes completed so far; none when the kernel doesn't say.
    std::optional<std::uint64_t> completed() const;

  private:
    std::filesystem::path figures_;  // the device's stat file; empty: every disk's
};

// Whether the drive that holds `fd`, which a flush under way waits for, answers within `within`:
// a share answers a call of its own (its figures, statfs); a local disk completes a write or a
// flush (what else answers there does so from memory). Waits as long as a share doesn't answer,
// so ask on a thread of its own. Where the kernel counts no disk's requests, the file system's
// answer is all there is and counts.
bool flush_heard(int fd, std::chrono::milliseconds within);

}  // namespace fsutil
