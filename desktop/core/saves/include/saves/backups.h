// Save backups: the ZIP files a game's local saves are packed into before anything overwrites
// them, named "{13-digit ms}-{reason}.zip" in the game's backups folder; listing, creating with
// pruning to the five newest, and reading one back.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/core_error.h"
#include "ipc/results.h"
#include "saves/listing.h"

namespace saves {

using ipc::Backup;

inline constexpr std::string_view backup_before_download = "before-download";
inline constexpr std::string_view backup_before_keep_cloud = "before-keep-cloud";
inline constexpr std::string_view backup_before_restore = "before-restore";

// Backups kept per game.
inline constexpr std::size_t max_backups = 5;

// The backup an entry of the backups folder is, or nothing when its name does not follow the
// pattern or it is not a regular file.
std::optional<Backup> read_backup_entry(const std::filesystem::path& folder, std::string_view name);

namespace backups {

// Newest first; a folder that cannot be listed has none.
std::vector<Backup> list(const std::filesystem::path& folder);

// Packs the listed files into a new backup; nothing when there are no files. When the newest
// backup holds exactly these files (the archive is deterministic: equal bytes, equal files),
// that one is given and nothing is written, so attempts that fail after their backup never
// pile up copies. Prunes nothing.
std::expected<std::optional<Backup>, core::CoreError> make(const std::filesystem::path& folder,
                                                           const LocalSaves& listing,
                                                           std::string_view reason,
                                                           std::int64_t now_ms);

// Deletes the oldest backups beyond the five newest, never `keep`; a deletion that fails is
// left for the next prune. Called once the work the backup was made for has succeeded, so a
// failed attempt never costs an older backup.
void prune(const std::filesystem::path& folder, std::string_view keep);

// `make`, then `prune` around the new backup.
std::expected<std::optional<Backup>, core::CoreError> create(const std::filesystem::path& folder,
                                                             const LocalSaves& listing,
                                                             std::string_view reason,
                                                             std::int64_t now_ms);

// The archive bytes of a listed backup; only names the listing accepts are ever read.
std::expected<std::string, core::CoreError> read(const std::filesystem::path& folder,
                                                 std::string_view id);

}  // namespace backups
}  // namespace saves
