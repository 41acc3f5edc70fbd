// For tests of library folders on drives of their own: a small tmpfs mounted by the test (it
// must run as root, as it does here and in CI; the caller skips when the mount is refused) and
// bind mounts of folders on it, each unmounted when it goes, before its folders are removed.
#pragma once

#include <sys/mount.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

namespace library_dirs::testing {

class Mount {
  public:
    Mount() = default;  // nothing mounted
    // A tmpfs of `bytes` at the folder `at` (made when missing).
    static Mount tmpfs(const std::filesystem::path& at, std::uint64_t bytes) {
        std::error_code ignored;
        std::filesystem::create_directories(at, ignored);
        const std::string options = "size=" + std::to_string(bytes);
        return Mount(at, ::mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()));
    }
    // The folder `from` seen again at the folder `at` (made when missing).
    static Mount bind(const std::filesystem::path& from, const std::filesystem::path& at) {
        std::error_code ignored;
        std::filesystem::create_directories(at, ignored);
        return Mount(at, ::mount(from.c_str(), at.c_str(), nullptr, MS_BIND, nullptr));
    }

    // Why the mount failed; empty when it is mounted.
    const std::string& error() const { return error_; }
    bool mounted() const { return mounted_; }

    // Unmounts now, as a drive that is taken away; false when the system refused.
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
            error_ = std::error_code(errno, std::generic_category()).message();
        }
    }

    std::filesystem::path at_;
    bool mounted_ = false;
    std::string error_;
};

}  // namespace library_dirs::testing
