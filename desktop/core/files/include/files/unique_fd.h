// fsutil::UniqueFd: one owned file descriptor, closed exactly once.
#pragma once

#include <expected>
#include <system_error>
#include <utility>

namespace fsutil {

class UniqueFd {
  public:
    UniqueFd() = default;
    // Takes `fd`, which may be negative (nothing held), as a failed open returns it.
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

    // Closes now, ignoring the outcome.
    void reset();
    // Closes now, reporting the failure that a drop would hide.
    std::expected<void, std::error_code> close();

  private:
    int fd_ = -1;
};

}  // namespace fsutil
