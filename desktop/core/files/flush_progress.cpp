// The evidence that a drive answers a flush: a share's own answer, or the completed requests of
// a local file system's own disks as the kernel counts them (/sys/dev/block).
#include "files/flush_progress.h"

#include <sys/statfs.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>

#include "files/block_devices.h"

namespace fsutil {
namespace {

using namespace std::chrono_literals;

// File system types (statfs's f_type) whose every call is answered by a daemon or a server:
// FUSE (sshfs, a NAS through rclone, ...), NFS, SMB and CIFS, 9p, AFS, Ceph, Coda, Lustre.
constexpr std::array<std::uint32_t, 11> share_types{
    0x65735546U,  // FUSE
    0x00006969U,  // NFS
    0x0000517BU,  // SMB
    0xFF534D42U,  // CIFS
    0xFE534D42U,  // SMB2
    0x01021997U,  // 9p
    0x5346414FU,  // AFS
    0x6B414653U,  // kAFS
    0x00C36400U,  // Ceph
    0x73757245U,  // Coda
    0x0BD00BD0U,  // Lustre
};

// In a block device's stat line: the writes completed and the sectors they wrote, and the flushes
// completed where the kernel counts them. Only a request the device ended is its answer: one taken
// into its queue is not.
constexpr std::size_t writes_completed = 4;
constexpr std::size_t sectors_written = 6;
constexpr std::size_t flushes_completed = 15;

// The sum of those figures of one stat line: it grows whenever the device ends a write or a
// flush. None when the line holds no write figures.
std::optional<std::uint64_t> progress_in(const std::string& line) {
    std::istringstream in(line);
    std::uint64_t count = 0;
    std::uint64_t sum = 0;
    std::size_t field = 0;
    while (in >> count) {
        if (field == writes_completed || field == sectors_written || field == flushes_completed) {
            sum += count;
        }
        ++field;
    }
    if (field <= sectors_written) {
        return std::nullopt;
    }
    return sum;
}

}  // namespace

DriveKind drive_kind_of_type(std::int64_t type) noexcept {
    const auto low = static_cast<std::uint32_t>(type);
    return std::ranges::find(share_types, low) != share_types.end() ? DriveKind::share
                                                                    : DriveKind::local;
}

std::optional<DriveKind> drive_kind(int fd) {
    struct statfs about {};
    if (::fstatfs(fd, &about) != 0) {
        return std::nullopt;
    }
    return drive_kind_of_type(static_cast<std::int64_t>(about.f_type));
}

DiskProgress::DiskProgress(const std::vector<dev_t>& devices) {
    for (const dev_t device : devices) {
        figures_.push_back(std::filesystem::path("/sys/dev/block") /
                           (std::to_string(major(device)) + ":" + std::to_string(minor(device))) /
                           "stat");
    }
}

std::optional<std::uint64_t> DiskProgress::completed() const {
    std::uint64_t sum = 0;
    for (const auto& figures : figures_) {
        std::ifstream in(figures);
        std::string line;
        const auto count = std::getline(in, line) ? progress_in(line) : std::nullopt;
        if (!count) {
            return std::nullopt;
        }
        sum += *count;
    }
    return sum;
}

bool flush_heard(int fd, std::chrono::milliseconds within) {
    struct statfs about {};
    if (::fstatfs(fd, &about) != 0) {
        return false;
    }
    if (drive_kind_of_type(static_cast<std::int64_t>(about.f_type)) == DriveKind::share) {
        return true;
    }
    const auto until = std::chrono::steady_clock::now() + within;
    const DiskProgress disk(block_devices_of(fd));
    if (disk.none()) {
        // Another disk's work is no answer of this one's: what can't be heard is silence.
        std::this_thread::sleep_until(until);
        return false;
    }
    const auto before = disk.completed();
    if (!before) {
        return true;
    }
    const auto step = std::clamp(within / 20, std::chrono::milliseconds(5), 50ms);
    do {
        std::this_thread::sleep_for(step);
        const auto now = disk.completed();
        if (!now || *now != *before) {
            return true;
        }
    } while (std::chrono::steady_clock::now() < until);
    return false;
}

}  // namespace fsutil
