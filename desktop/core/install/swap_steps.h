// The steps the journaled swap and its rollback share, for swap.cpp and swap_rollback.cpp only.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "fetch/error.h"
#include "install/dir.h"
#include "install/state.h"

namespace install::swap::steps {

using download::DownloadError;
using Folders = OpenedGame;

// The names of the i-th operation's backups in the backup folder.
std::string op_backup(std::size_t i);
std::string remove_backup(std::size_t i);
// A link, a non-folder or another file system on the way.
bool is_refusal(std::error_code ec);

// The folder that holds `rel` (the game folder for a top-level name). None when a folder on
// the way is missing and `create` is off. A link or a non-folder on the way is refused with
// the safe-path texts.
std::expected<std::optional<Dir>, DownloadError> parent_of(const Folders& f, std::string_view rel,
                                                           bool create);
// Removes the emptied parent folders of `rel`, deepest first, stopping at the first failure.
void prune_empty_parents(const Folders& f, std::string_view rel);
// Deletes the backup folder, then the journal.
std::expected<void, DownloadError> drop_backup_in(const Dir& tovrin);
std::optional<Dir> open_backup(const Dir& tovrin);
bool has(const std::optional<Dir>& dir, std::string_view name);

// Puts back what the journal's operations moved, newest first.
std::expected<void, DownloadError> roll_back(const Folders& f, const install::Journal& journal);

}  // namespace install::swap::steps
