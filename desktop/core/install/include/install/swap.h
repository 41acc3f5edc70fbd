// install::swap: moves the staged files of a build into a game folder under a journal, takes
// away the files the build no longer has, and commits by writing installed.json; after a crash
// `recover` brings the folder back to exactly the old build or exactly the new one.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "fetch/error.h"
#include "install/dir.h"
#include "install/records.h"

namespace install {

using download::DownloadError;

namespace swap {

inline constexpr std::string_view journal_file = "journal.json";
inline constexpr std::string_view corrupt_journal_file = "journal.json.corrupt";
inline constexpr std::string_view backup_folder = "backup";
// A damaged journal and its backup, kept aside together as `.tovrin/kept-{stamp}` (the backup's
// files, and the journal as journal.json.corrupt); only the newest `kept_limit` stay.
inline constexpr std::string_view kept_prefix = "kept-";
inline constexpr std::size_t kept_limit = 3;

// What the rollback does with one operation, from what stands on disk: its target T, its
// staged file S, its backup B, and whether something stood at the target before the swap.
struct RollbackStep {
    bool move_new_back = false;   // T holds the new file: move it back to staging
    bool restore_backup = false;  // put B back at T
    bool prune = false;           // the new path had no old file: remove emptied parents
    bool operator==(const RollbackStep&) const = default;
};
RollbackStep decide(bool target_exists, bool staged_exists, bool backup_exists, bool had_old);

// Why a journal read from disk cannot be trusted, or none: a swap id that is not a stamp,
// an operation or removal path against the path rules or inside `.tovrin`, or a staged name
// other than "staging/files/{64 lower-case hex}-{decimal}".
std::optional<std::string> journal_fault(const install::Journal& journal);

// The target of `rel` inside the game folder, checked without creating anything.
std::expected<std::filesystem::path, DownloadError> target_path(const std::filesystem::path& game,
                                                                std::string_view rel);

std::expected<void, DownloadError> apply(const std::filesystem::path& game,
                                         install::Journal journal);
// Finishes or rolls back an interrupted swap; nothing to do without a journal. A journal that
// cannot be trusted is kept aside with its backup in `.tovrin/kept-{stamp}` (the journal as
// journal.json.corrupt inside it), older kept folders beyond the newest `kept_limit` go, and
// the game needs a repair. A backup that cannot be put back is kept in
// `.tovrin/orphaned-{swapId}`.
std::expected<void, DownloadError> recover(const std::filesystem::path& game);
// Deletes the backups kept aside from damaged journals; only once every file of the game was
// verified. Failures are ignored.
void drop_kept_aside(const std::filesystem::path& game);
// Deletes the backup folder, then (only once it is gone) the journal.
std::expected<void, DownloadError> drop_backup(const std::filesystem::path& game);

}  // namespace swap

// Recovers every game folder of the libraries that holds a journal; failures are left for the
// next start or the next job of that game.
void recover_all(std::span<const std::filesystem::path> libraries);

}  // namespace install
