#include "files/unique_fd.h"

#include <unistd.h>

#include <cerrno>

#include "files/stall_watch.h"

namespace fsutil {
namespace {

// A close may wait for the drive (a share flushes what was written), so it is timed as a drive
// call; it is made also by work given up on, which must not keep its descriptors.
int close_in_flight(int fd) {
    const CallInFlight in_flight;
    return ::close(fd);
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
        reset();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

void UniqueFd::reset() {
    if (fd_ >= 0) {
        close_in_flight(std::exchange(fd_, -1));
    }
}

std::expected<void, std::error_code> UniqueFd::close() {
    const int fd = std::exchange(fd_, -1);
    // Linux releases the descriptor even when close is interrupted, so EINTR is no failure.
    if (fd >= 0 && close_in_flight(fd) != 0 && errno != EINTR) {
        return std::unexpected(std::error_code(errno, std::generic_category()));
    }
    return {};
}

}  // namespace fsutil
