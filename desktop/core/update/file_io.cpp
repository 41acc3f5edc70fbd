// Opening and whole writes for the package download and install.
#include "update/file_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "files/fsutil.h"

namespace update {

std::error_code last_error() {
    return std::error_code(errno, std::generic_category());
}

std::expected<UniqueFd, std::error_code> open_read(const std::filesystem::path& path) {
    // A package in the data folder may be anything by now: a pipe there must not hold the
    // install.
    return fsutil::open_regular(path);
}

std::expected<void, std::error_code> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(last_error());
        }
        if (written == 0) {
            return std::unexpected(std::make_error_code(std::errc::io_error));
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

}  // namespace update
