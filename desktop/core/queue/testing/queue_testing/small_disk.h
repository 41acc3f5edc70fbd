// For tests of a full disk: a small tmpfs of its own mounted on a folder for the life of the
// object (root only; `mounted()` says whether it is), which the test fills up and frees again.
#pragma once

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace download::test {

class SmallDisk {
  public:
    // `folder` is made when missing; what it held is hidden while the disk is mounted.
    SmallDisk(const std::filesystem::path& folder, std::uint64_t bytes) : folder_(folder) {
        std::error_code ignored;
        std::filesystem::create_directories(folder_, ignored);
        const std::string options = fmt::format("size={},mode=0700", bytes);
        if (::mount("tovrin-test", folder_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                    options.c_str()) != 0) {
            why_ = fmt::format("a tmpfs cannot be mounted here: {}", std::strerror(errno));
            return;
        }
        mounted_ = true;
        // Nothing of it shows in another mount namespace that shares this one's mounts.
        (void)::mount(nullptr, folder_.c_str(), nullptr, MS_PRIVATE, nullptr);
    }
    ~SmallDisk() {
        if (mounted_) {
            ::umount2(folder_.c_str(), MNT_DETACH);
        }
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& why() const { return why_; }

    // Writes one file until the disk takes no more; true once it is full.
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
    // Removes what `fill` wrote.
    void free_space() {
        std::error_code ignored;
        std::filesystem::remove(filler(), ignored);
    }

  private:
    std::filesystem::path filler() const { return folder_ / ".filler"; }

    std::filesystem::path folder_;
    bool mounted_ = false;
    std::string why_;
};

}  // namespace download::test
