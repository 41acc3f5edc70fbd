// What the game page shows about a game's cloud saves, and putting a backup back. The status
// and the restore take the sync lock (the status lists the save root as a sync does, after
// finishing or undoing a replace that a kill cut short, and writes the states the disk refused
// first; one still refused is said in `lastError`); the backup list does not.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/core_error.h"
#include "ipc/save_conflict.h"
#include "json/record.h"
#include "saves/sync_state.h"

namespace saves {

struct SavesStatus {
    bool enabled = false;
    std::optional<std::string> root;
    std::string slot;
    std::optional<std::string> baseRevisionId;
    std::optional<std::string> syncedAt;
    bool localChanged = false;
    std::uint64_t localFiles = 0;
    std::uint64_t localSize = 0;
    std::optional<std::string> localModifiedAt;
    std::optional<std::string> queuedAt;
    std::optional<ipc::SaveConflictInfo> conflict;
    std::optional<std::string> lastError;
    std::uint64_t backups = 0;
    // The code of `lastError` when the status itself found why nothing syncs (the save folder
    // isn't there as it was: "save-root-missing"), for the page to offer the way on.
    std::optional<std::string> lastErrorCode;
    // True when the game's save rules are recorded here and give this computer no save folder
    // (none for its platform, or cloud saves off in them): nothing syncs however it is played.
    // Absent otherwise, also before the first play here recorded any rules.
    std::optional<bool> noSaveFolder;
    bool operator==(const SavesStatus&) const = default;
};

namespace sync {

// As `account` meets it: a state another account synced is shown as never synced.
std::expected<SavesStatus, core::CoreError> status(const SaveSync& sync, std::string_view slug,
                                                   const AccountId& account = {});

// Puts backup `id` back in place of the local saves after backing those up; gives that backup
// (nothing when there were no local saves). The caller has checked the slug and that the game
// is not running. The folder is then `account`'s: a state another account synced is checked as
// never synced and, once the files are replaced, stored as `account`'s, so that account never
// takes the restored files for its own change.
std::expected<std::optional<Backup>, core::CoreError> restore(const SaveSync& sync,
                                                              std::string_view slug,
                                                              std::string_view id,
                                                              const AccountId& account = {});

}  // namespace sync
}  // namespace saves

template <>
inline constexpr auto json::record<saves::SavesStatus> = json::Record{
    "SavesStatus",
    json::required("enabled", &saves::SavesStatus::enabled),
    json::optional("root", &saves::SavesStatus::root),
    json::required("slot", &saves::SavesStatus::slot),
    json::optional("baseRevisionId", &saves::SavesStatus::baseRevisionId),
    json::optional("syncedAt", &saves::SavesStatus::syncedAt),
    json::required("localChanged", &saves::SavesStatus::localChanged),
    json::required("localFiles", &saves::SavesStatus::localFiles),
    json::required("localSize", &saves::SavesStatus::localSize),
    json::optional("localModifiedAt", &saves::SavesStatus::localModifiedAt),
    json::optional("queuedAt", &saves::SavesStatus::queuedAt),
    json::optional("conflict", &saves::SavesStatus::conflict),
    json::optional("lastError", &saves::SavesStatus::lastError),
    json::required("backups", &saves::SavesStatus::backups),
    json::optional("lastErrorCode", &saves::SavesStatus::lastErrorCode, json::omit_none),
    json::optional("noSaveFolder", &saves::SavesStatus::noSaveFolder, json::omit_none)};
extern template struct json::RecordCodec<saves::SavesStatus>;
