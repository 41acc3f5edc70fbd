// Small file helpers of the self-update: an owned descriptor, whole writes, fsync of a path.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <utility>

namespace update {

// An open file descriptor, closed when dropped.
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    ~UniqueFd();

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Closes now, reporting the failure that a drop would hide.
    std::expected<void, std::error_code> close();

  private:
    int fd_ = -1;
};

std::error_code last_error();

// Opens an existing file for reading.
std::expected<UniqueFd, std::error_code> open_read(const std::filesystem::path& path);

// Writes all of `bytes`, retrying after a signal; a write that takes nothing is an error.
std::expected<void, std::error_code> write_all(int fd, std::string_view bytes);

}  // namespace update
