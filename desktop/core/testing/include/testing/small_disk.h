// A small file system of a test's own (a tmpfs mounted over a folder, which
// needs root), filled to the last byte and freed again, so a full disk is a real one.
#pragma once

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

namespace core::testing {

class SmallDisk {
  public:
    // Mounts a tmpfs of `bytes` over the folder `at` (made when missing), its root folder with
    // `mode`; `error()` says why it could not, for the test to skip on.
    SmallDisk(std::filesystem::path at, std::size_t bytes, unsigned mode = 0755)
        : at_(std::move(at)) {
        std::error_code ec;
        std::filesystem::create_directories(at_, ec);
        const std::string options = "size=" + std::to_string(bytes) + ",mode=" + octal(mode);
        if (::mount("tmpfs", at_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
            error_ = "no tmpfs at " + at_.string() + ": " + std::strerror(errno);
        }
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
    // Detached, so a file still open anywhere cannot keep the folder from coming back.
    ~SmallDisk() {
        if (mounted()) {
            ::umount2(at_.c_str(), MNT_DETACH);
        }
    }

    bool mounted() const { return error_.empty(); }
    const std::string& error() const { return error_; }

    // Writes a filler file until the file system refuses another byte; false when it never did.
    bool fill() {
        const int fd = ::open(filler().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd < 0) {
            return false;
        }
        const std::string block(64 * 1024, 'f');
        bool full = false;
        while (true) {
            const ssize_t n = ::write(fd, block.data(), block.size());
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                full = errno == ENOSPC;
                break;
            }
        }
        ::close(fd);
        return full;
    }

    // Removes the filler: the disk has room again.
    void free() {
        std::error_code ec;
        std::filesystem::remove(filler(), ec);
    }

  private:
    static std::string octal(unsigned mode) {
        std::string text;
        do {
            text.insert(text.begin(), static_cast<char>('0' + (mode & 7U)));
            mode >>= 3U;
        } while (mode != 0);
        return "0" + text;
    }
    std::filesystem::path filler() const { return at_ / ".filler"; }

    std::filesystem::path at_;
    std::string error_;
};

}  // namespace core::testing
