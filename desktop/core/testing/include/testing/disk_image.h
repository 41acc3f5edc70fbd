// A drive of a test's own that keeps its content while it is out: a small ext2 file system in an
// image file, with an id of its own, plugged in at a folder through a loop device and taken out
// again. Two images plugged one after the other into one loop slot get the same device number,
// as two USB drives do in one port. Or an XFS one, whose id the kernel derives from the device,
// as for FAT and exFAT drives; or a btrfs one, whose files carry a device number of no device.
// Needs root, loop devices and mkfs.ext2 (mkfs.xfs, mkfs.btrfs); `error()` says what was missing,
// for the test's skip.
#pragma once

#include <fcntl.h>
#include <linux/loop.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace core::testing {

// Held by a test that plugs its drives into one loop slot in turn, for as long as it runs:
// another test taking the first free slot between an unplug and the plug that follows would
// get that very slot. Tests in other processes wait here instead.
class LoopSlotsLock {
  public:
    LoopSlotsLock()
        : fd_(::open(
              (std::filesystem::temp_directory_path() / "tovrin-test-loop-slots.lock").c_str(),
              O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
        while (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    ~LoopSlotsLock() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    LoopSlotsLock(const LoopSlotsLock&) = delete;
    LoopSlotsLock& operator=(const LoopSlotsLock&) = delete;

  private:
    int fd_;
};

// The file system of a disk image. XFS takes an image of 300 MiB at least, btrfs 110 MiB.
enum class DiskKind { ext2, xfs, btrfs };

class DiskImage {
  public:
    DiskImage() = default;  // no image
    // Formats a new image of `bytes` at `image`; see `error()`.
    static DiskImage format(std::filesystem::path image, std::uint64_t bytes = 4 << 20,
                            DiskKind kind = DiskKind::ext2) {
        DiskImage disk;
        disk.image_ = std::move(image);
        disk.kind_ = kind;
        const int fd = ::open(disk.image_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(bytes)) != 0) {
            disk.error_ = "no image file at " + disk.image_.string() + ": " + errno_text();
        }
        if (fd >= 0) {
            ::close(fd);
        }
        // Where a shell of root finds it, also when the test's PATH leaves the sbin folders out.
        const std::string mkfs = "mkfs." + disk.type();
        const auto formatted = [&](const std::string& program) {
            return kind == DiskKind::ext2
                       ? run({program, "-q", "-F", "-m", "0", disk.image_.string()})
                       : run({program, "-q", "-f", disk.image_.string()});
        };
        if (disk.error_.empty() && !formatted(mkfs) && !formatted("/usr/sbin/" + mkfs) &&
            !formatted("/sbin/" + mkfs)) {
            disk.error_ = mkfs + " did not format " + disk.image_.string();
        }
        return disk;
    }

    // The image `image` formatted before, maybe seen at another path now (through a share).
    static DiskImage existing(std::filesystem::path image, DiskKind kind = DiskKind::ext2) {
        DiskImage disk;
        disk.image_ = std::move(image);
        disk.kind_ = kind;
        return disk;
    }

    // Why the last step failed; empty when it worked.
    const std::string& error() const { return error_; }
    // The loop slot it was last plugged into; -1 before.
    int slot() const { return slot_; }

    // Plugs the disk in at `at` (made when missing) through loop slot `slot`, or the first free
    // one; false, with `error()`, when the system refused (the slot is taken, no loop devices).
    bool plug(const std::filesystem::path& at, std::optional<int> slot = std::nullopt) {
        unplug();
        error_.clear();
        std::error_code ignored;
        std::filesystem::create_directories(at, ignored);
        if (!attach(slot)) {
            return false;
        }
        const std::string device = "/dev/loop" + std::to_string(slot_);
        if (::mount(device.c_str(), at.c_str(), type().c_str(), MS_NOSUID | MS_NODEV, nullptr) !=
            0) {
            error_ =
                "no " + type() + " mount of " + device + " at " + at.string() + ": " + errno_text();
            detach();
            return false;
        }
        at_ = at;
        return true;
    }

    // Takes it out: unmounted and its loop slot freed; what it holds stays in the image.
    bool unplug() {
        if (!at_.empty()) {
            if (::umount2(at_.c_str(), 0) != 0 && ::umount2(at_.c_str(), MNT_DETACH) != 0) {
                return false;
            }
            at_.clear();
        }
        detach();
        return true;
    }

    DiskImage(DiskImage&& other) noexcept
        : image_(std::move(other.image_)),
          kind_(other.kind_),
          at_(std::exchange(other.at_, {})),
          slot_(std::exchange(other.slot_, -1)),
          loop_(std::exchange(other.loop_, -1)),
          error_(std::move(other.error_)) {}
    DiskImage& operator=(DiskImage&& other) noexcept {
        if (this != &other) {
            unplug();
            image_ = std::move(other.image_);
            kind_ = other.kind_;
            at_ = std::exchange(other.at_, {});
            slot_ = std::exchange(other.slot_, -1);
            loop_ = std::exchange(other.loop_, -1);
            error_ = std::move(other.error_);
        }
        return *this;
    }
    DiskImage(const DiskImage&) = delete;
    DiskImage& operator=(const DiskImage&) = delete;
    ~DiskImage() { unplug(); }

  private:
    static std::string errno_text() {
        return std::error_code(errno, std::generic_category()).message();
    }

    // Runs a program found on PATH, its output dropped; true when it exited with 0.
    static bool run(const std::vector<std::string>& args) {
        std::vector<char*> argv;
        for (const auto& arg : args) {
            argv.push_back(const_cast<char*>(arg.c_str()));
        }
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        pid_t pid = 0;
        const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
        ::posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) {
            return false;
        }
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    // Binds the image to a loop slot. A slot just freed may take a moment to be free again, and
    // a free one may be taken by another program before it is bound: both are tried again a
    // little while.
    bool attach(std::optional<int> slot) {
        const int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
        const int image = ::open(image_.c_str(), O_RDWR | O_CLOEXEC);
        const auto close_both = [&] {
            if (control >= 0) {
                ::close(control);
            }
            if (image >= 0) {
                ::close(image);
            }
        };
        if (control < 0 || image < 0) {
            error_ = std::string(control < 0 ? "no loop devices: " : "no image: ") + errno_text();
            close_both();
            return false;
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        for (;;) {
            const int n = slot ? *slot : ::ioctl(control, LOOP_CTL_GET_FREE);
            if (n < 0) {
                error_ = "no free loop device: " + errno_text();
                break;
            }
            const std::string device = "/dev/loop" + std::to_string(n);
            const int loop = ::open(device.c_str(), O_RDWR | O_CLOEXEC);
            if (loop < 0) {
                error_ = "no " + device + ": " + errno_text();
                break;
            }
            if (::ioctl(loop, LOOP_SET_FD, image) == 0) {
                slot_ = n;
                loop_ = loop;
                close_both();
                return true;
            }
            const int failure = errno;
            ::close(loop);
            if (failure != EBUSY || std::chrono::steady_clock::now() > deadline) {
                errno = failure;
                error_ = "the image could not be bound to " + device + ": " + errno_text();
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        close_both();
        return false;
    }

    void detach() {
        if (loop_ >= 0) {
            (void)::ioctl(loop_, LOOP_CLR_FD, 0);
            ::close(loop_);
            loop_ = -1;
        }
    }

    std::string type() const {
        switch (kind_) {
            case DiskKind::xfs:
                return "xfs";
            case DiskKind::btrfs:
                return "btrfs";
            case DiskKind::ext2:
                break;
        }
        return "ext2";
    }

    std::filesystem::path image_;
    DiskKind kind_ = DiskKind::ext2;
    std::filesystem::path at_;  // where it is mounted; empty when out
    int slot_ = -1;
    int loop_ = -1;  // the bound loop device, held open while plugged
    std::string error_;
};

}  // namespace core::testing
