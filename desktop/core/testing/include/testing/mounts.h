// File systems of a test's own (mounting needs root, as the tests have here and in CI; a test
// skips when the mount is refused): a tmpfs, a bind mount or an overlay that goes away with the
// object, as a drive that is taken out, and a small disk filled to the last byte and freed again,
// so a full disk is a real one; a drive that is pulled out and plugged back in with its files.
#pragma once

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace core::testing {

class Mount {
  public:
    Mount() = default;  // nothing mounted
    // A tmpfs of `bytes` at the folder `at` (made when missing), its root folder with `mode`.
    static Mount tmpfs(const std::filesystem::path& at, std::uint64_t bytes, unsigned mode = 0755) {
        std::error_code ignored;
        std::filesystem::create_directories(at, ignored);
        const std::string options = "size=" + std::to_string(bytes) + ",mode=" + octal(mode);
        return Mount(at,
                     ::mount("tmpfs", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()));
    }
    // The folder `from` seen again at the folder `at` (made when missing).
    static Mount bind(const std::filesystem::path& from, const std::filesystem::path& at) {
        std::error_code ignored;
        std::filesystem::create_directories(at, ignored);
        return Mount(at, ::mount(from.c_str(), at.c_str(), nullptr, MS_BIND, nullptr));
    }

    // An overlay at the folder `at` (made when missing) of the folder `lower` below the folder
    // `upper` of the file system at `disk`, which takes what is written ("{upper} work" beside
    // it). The space is one the kernel escapes where it lists the mount; the options name each
    // folder as the overlay reads them, its ',', ':' and '\' each after a '\'. `source` is what
    // the mount list shows as the mount's source.
    static Mount overlay(const std::filesystem::path& lower, const std::filesystem::path& disk,
                         const std::filesystem::path& at, const std::string& upper = "upper layer",
                         const std::string& source = "overlay") {
        const std::filesystem::path upper_dir = disk / upper;
        const std::filesystem::path work = disk / (upper + " work");
        std::error_code ignored;
        for (const auto* folder : {&lower, &upper_dir, &work, &at}) {
            std::filesystem::create_directories(*folder, ignored);
        }
        const auto escaped = [](const std::filesystem::path& folder) {
            std::string text;
            for (const char c : folder.native()) {
                if (c == ',' || c == ':' || c == '\\') {
                    text.push_back('\\');
                }
                text.push_back(c);
            }
            return text;
        };
        const std::string options = "lowerdir=" + escaped(lower) +
                                    ",upperdir=" + escaped(upper_dir) + ",workdir=" + escaped(work);
        return Mount(at, ::mount(source.c_str(), at.c_str(), "overlay", MS_NOSUID | MS_NODEV,
                                 options.c_str()));
    }

    // An overlay at the folder `at` with `options` as given: a folder they name relative is
    // found from the working folder, and the mount list shows it as given.
    static Mount overlay_with(const std::filesystem::path& at, const std::string& options) {
        return Mount(
            at, ::mount("overlay", at.c_str(), "overlay", MS_NOSUID | MS_NODEV, options.c_str()));
    }

    // Why the mount failed; empty when it is mounted.
    const std::string& error() const { return error_; }
    bool mounted() const { return mounted_; }
    const std::filesystem::path& at() const { return at_; }

    // Makes the mount read-only, or writable again, as a disk the system remounts; false when
    // the system refused.
    bool set_read_only(bool read_only) {
        unsigned long flags = MS_REMOUNT | MS_BIND | MS_NOSUID | MS_NODEV;
        if (read_only) {
            flags |= MS_RDONLY;
        }
        return mounted_ && ::mount(nullptr, at_.c_str(), nullptr, flags, nullptr) == 0;
    }

    // Unmounts now, as a drive that is taken away; detached when busy, so that nothing still
    // open there keeps the folder from coming back. False when the system refused.
    bool unmount() {
        if (!mounted_) {
            return true;
        }
        mounted_ = ::umount2(at_.c_str(), 0) != 0 && ::umount2(at_.c_str(), MNT_DETACH) != 0;
        return !mounted_;
    }

    Mount(Mount&& other) noexcept
        : at_(std::move(other.at_)),
          mounted_(std::exchange(other.mounted_, false)),
          error_(std::move(other.error_)) {}
    Mount& operator=(Mount&& other) noexcept {
        if (this != &other) {
            unmount();
            at_ = std::move(other.at_);
            mounted_ = std::exchange(other.mounted_, false);
            error_ = std::move(other.error_);
        }
        return *this;
    }
    Mount(const Mount&) = delete;
    Mount& operator=(const Mount&) = delete;
    ~Mount() { unmount(); }

  private:
    Mount(std::filesystem::path at, int result) : at_(std::move(at)), mounted_(result == 0) {
        if (!mounted_) {
            error_ = "no file system of its own at " + at_.string() + ": " +
                     std::error_code(errno, std::generic_category()).message();
        }
    }
    static std::string octal(unsigned mode) {
        std::string text;
        do {
            text.insert(text.begin(), static_cast<char>('0' + (mode & 7U)));
            mode >>= 3U;
        } while (mode != 0);
        return "0" + text;
    }

    std::filesystem::path at_;
    bool mounted_ = false;
    std::string error_;
};

// A drive of its own, plugged in at a folder and pulled out again, that keeps its files and its
// file system's id as a real one does: a tmpfs at `store`, bound at the folder while plugged in.
class Drive {
  public:
    Drive(const std::filesystem::path& store, std::filesystem::path at, std::uint64_t bytes)
        : store_(Mount::tmpfs(store, bytes)), at_(std::move(at)) {
        if (store_.mounted()) {
            plug();
        }
    }

    bool mounted() const { return plug_.mounted(); }
    // Why the drive is not plugged in after its making.
    const std::string& error() const { return store_.mounted() ? plug_.error() : store_.error(); }
    // Plugs it in at its folder (made when missing), once pulled; false when the system refused.
    bool plug() {
        plug_ = Mount::bind(store_.at(), at_);
        return plug_.mounted();
    }
    // Pulls it out, and with `removed` its mount point goes too, as desktop automounters do.
    bool pull(bool removed) {
        if (!plug_.unmount()) {
            return false;
        }
        std::error_code ec;
        return !removed || std::filesystem::remove(at_, ec);
    }

  private:
    Mount store_;
    std::filesystem::path at_;
    Mount plug_;
};

// A tmpfs of `bytes` over a folder for the life of the object, which the test fills up and
// frees again; what the folder held is hidden while it is mounted.
class SmallDisk {
  public:
    SmallDisk(const std::filesystem::path& at, std::uint64_t bytes, unsigned mode = 0755)
        : mount_(Mount::tmpfs(at, bytes, mode)) {}

    bool mounted() const { return mount_.mounted(); }
    const std::string& error() const { return mount_.error(); }

    // Writes one file until the disk takes not one byte more; true once it is full.
    bool fill() {
        const int fd = ::open(filler().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) {
            return false;
        }
        const std::vector<char> block(64 * 1024, 'x');
        bool full = false;
        for (std::size_t size = block.size(); size > 0;) {
            const ssize_t n = ::write(fd, block.data(), size);
            if (n < 0 && errno == ENOSPC) {
                // A smaller piece may still fit; full once not even one byte does.
                full = size == 1;
                size /= 2;
            } else if (n < 0 && errno != EINTR) {
                break;
            }
        }
        ::close(fd);
        return full;
    }
    // Removes what `fill` wrote: the disk has room again.
    void free() {
        std::error_code ignored;
        std::filesystem::remove(filler(), ignored);
    }
    // Read-only, or writable again; false when the system refused.
    bool set_read_only(bool read_only) { return mount_.set_read_only(read_only); }

  private:
    std::filesystem::path filler() const { return mount_.at() / ".filler"; }

    Mount mount_;
};

}  // namespace core::testing
