// Private to the saves module: opening one save file, never through a symbolic link, with the
// descriptor closed on every path.
#pragma once

#include <expected>
#include <filesystem>
#include <system_error>
#include <utility>

#include "common/core_error.h"
#include "files/answer_within.h"
#include "files/fsutil.h"
#include "files/unique_fd.h"
#include "files/utf8.h"
#include "saves/failures.h"

namespace saves::detail {

using fsutil::UniqueFd;

// A save file that can't be opened or read, named: one the game or the player made unreadable
// holds back every sync until the player sees which it is.
inline core::CoreError unreadable(const std::filesystem::path& path, std::error_code ec) {
    return core::CoreError::from(
        failures::file_unreadable,
        {core::utf8_lossy(path.native()), core::CoreError::from_io(ec).message()});
}

// Whatever else stands at the path (a pipe put there since the listing, say) is refused at once;
// a file gone since the listing is named, and so is one that can't be opened.
inline std::expected<UniqueFd, core::CoreError> open_save_file(const std::filesystem::path& path) {
    auto fd = fsutil::open_regular(path, fsutil::Links::refuse);
    fsutil::answered();  // a refusal is an answer too
    if (!fd) {
        // Listed a moment ago: the player hears which file went and that nothing was changed.
        if (fd.error() == std::errc::no_such_file_or_directory) {
            return std::unexpected(
                core::CoreError::from(failures::file_gone, {core::utf8_lossy(path.native())}));
        }
        return std::unexpected(unreadable(path, fd.error()));
    }
    return std::move(*fd);
}

}  // namespace saves::detail
