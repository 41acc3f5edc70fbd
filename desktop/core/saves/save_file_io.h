// Private to the saves module: opening and reading one save file, never through a symbolic
// link, with the descriptor closed on every path.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <expected>
#include <filesystem>
#include <span>
#include <utility>

#include "common/core_error.h"
#include "files/fsutil.h"
#include "files/unique_fd.h"

namespace saves::detail {

using fsutil::UniqueFd;

// Whatever else stands at the path (a pipe put there since the listing, say) is refused at once.
inline std::expected<UniqueFd, core::CoreError> open_save_file(const std::filesystem::path& path) {
    auto fd = fsutil::open_regular(path, fsutil::Links::refuse);
    if (!fd) {
        return std::unexpected(core::CoreError::from_io(fd.error()));
    }
    return std::move(*fd);
}

// Reads up to buffer.size() bytes, retrying reads a signal interrupted; 0 at the end.
inline std::expected<std::size_t, core::CoreError> read_some(int fd, std::span<char> buffer) {
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n >= 0) {
            return static_cast<std::size_t>(n);
        }
        if (errno != EINTR) {
            return std::unexpected(core::CoreError::from_errno(errno));
        }
    }
}

}  // namespace saves::detail
