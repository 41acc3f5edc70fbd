// A disk that writes slowly for one process or thread only: a blkio control group (cgroup v1,
// mounted at /sys/fs/cgroup/blkio) of the test's own that lets its members write to one block
// device at most so many bytes a second, as a USB 2 stick or a busy NAS writes. What the member
// hands to the page cache goes at once; what it makes the device write (a flush) waits its turn.
// Needs root and the blkio hierarchy; `error()` says what was missing, for the test's skip. The
// member is put back into the root group and the group removed at the end, whatever happens.
#pragma once

#include <sys/sysmacros.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace core::testing {

class BlkioThrottle {
  public:
    // What is limited: bytes a second, or write requests a second.
    enum class Per { byte, request };

    // Process (or, with `thread`, the one thread) `id` writes to `device` at most `rate` bytes
    // (or requests) a second.
    BlkioThrottle(pid_t id, dev_t device, std::uint64_t rate, bool thread = false,
                  Per per = Per::byte)
        : members_(thread ? "tasks" : "cgroup.procs") {
        const std::filesystem::path hierarchy = "/sys/fs/cgroup/blkio";
        if (!std::filesystem::exists(hierarchy / "blkio.throttle.write_bps_device")) {
            error_ = "no blkio control groups at " + hierarchy.string();
            return;
        }
        group_ =
            hierarchy / ("tovrin-test-" + std::to_string(::getpid()) + "-" + std::to_string(id));
        std::error_code ec;
        if (!std::filesystem::create_directory(group_, ec) && ec) {
            error_ = "no blkio group " + group_.string() + ": " + ec.message();
            group_.clear();
            return;
        }
        if (!put(group_ / (per == Per::byte ? "blkio.throttle.write_bps_device"
                                            : "blkio.throttle.write_iops_device"),
                 std::to_string(major(device)) + ":" + std::to_string(minor(device)) + " " +
                     std::to_string(rate)) ||
            !put(group_ / members_, std::to_string(id))) {
            error_ = "the blkio group " + group_.string() + " refused its limit or member";
            return;
        }
        member_ = id;
    }
    BlkioThrottle(const BlkioThrottle&) = delete;
    BlkioThrottle& operator=(const BlkioThrottle&) = delete;
    ~BlkioThrottle() {
        if (member_ > 0) {
            put(group_.parent_path() / members_, std::to_string(member_));
        }
        if (!group_.empty()) {
            std::error_code ignored;
            std::filesystem::remove(group_, ignored);
        }
    }

    const std::string& error() const { return error_; }
    bool applied() const { return error_.empty(); }

  private:
    static bool put(const std::filesystem::path& file, const std::string& line) {
        std::ofstream out(file);
        out << line << '\n';
        out.flush();
        return static_cast<bool>(out);
    }

    std::string members_;
    std::filesystem::path group_;
    pid_t member_ = -1;
    std::string error_;
};

}  // namespace core::testing
