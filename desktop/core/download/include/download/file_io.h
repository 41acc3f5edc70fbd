// Small descriptor helpers of the chunk fetch and the assembly: an owned descriptor, the SHA-256
// of a text, and whole writes and reads that retry on interruption.
#pragma once

#include <unistd.h>

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace download {

class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    void reset() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

  private:
    int fd_ = -1;
};

std::string sha256_hex(std::string_view bytes);

std::error_code last_error();
// Writes every byte; a write of zero bytes is a failure.
std::expected<void, std::error_code> write_all(int fd, std::string_view bytes);
// Writes every byte at `offset`.
std::expected<void, std::error_code> write_all_at(int fd, std::string_view bytes,
                                                  std::uint64_t offset);
// Reads exactly `out.size()` bytes at `offset`; an early end is a failure.
std::expected<void, std::error_code> read_exact_at(int fd, std::string& out, std::uint64_t offset);
std::expected<void, std::error_code> fsync_fd(int fd);

}  // namespace download
