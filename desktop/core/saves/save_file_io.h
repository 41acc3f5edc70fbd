// Private to the saves module: opening one save file, never through a symbolic link, with the
// descriptor closed on every path.
#pragma once

#include <expected>
#include <filesystem>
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

}  // namespace saves::detail
