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
#include <vector>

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

// The requests a local file system's block devices (files/block_devices.h) have completed: what
// its disks say of their own progress.
class DiskProgress {
  public:
    // Of `devices`: partitions, loop devices, device-mapper volumes, counted where the file
    // system sends its requests.
    explicit DiskProgress(const std::vector<dev_t>& devices);

    // Whether it counts no device at all.
    bool none() const { return figures_.empty(); }

    // The writes and flushes completed so far; none when the kernel doesn't say.
    std::optional<std::uint64_t> completed() const;

  private:
    std::vector<std::filesystem::path> figures_;  // each device's stat file
};

// Whether the drive that holds `fd`, which a flush under way waits for, answers within `within`:
// a share answers a call of its own (its figures, statfs); a local file system's own disks
// complete a write or a flush (what else answers there does so from memory), never another
// disk. Where those disks can't be told (ZFS), nothing is heard and the flush is silent. Waits as
// long as a share doesn't answer, so ask on a thread of its own. Where the kernel counts no
// disk's requests (no stat file to read), the file system's answer is all there is and counts.
bool flush_heard(int fd, std::chrono::milliseconds within);

}  // namespace fsutil
