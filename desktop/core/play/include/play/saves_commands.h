// The cores of the play plugin's cloud-save commands: the plugin only decodes arguments and
// turns the answers into JSON. Each checks the slug first; those that replace save files
// refuse while the game is launching or running.
#pragma once

#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "common/core_error.h"
#include "ipc/results.h"
#include "play/play_service.h"
#include "saves/conflicts.h"
#include "saves/status.h"

namespace saves {

std::expected<SavesStatus, core::CoreError> status_for(const play::PlayService& service,
                                                       std::string_view slug);
std::expected<std::vector<Backup>, core::CoreError> backups_for(const play::PlayService& service,
                                                                std::string_view slug);
std::expected<std::optional<Backup>, core::CoreError> restore_backup(
    const play::PlayService& service, std::string_view slug, std::string_view backup_id);
// The game's recorded conflict with this computer's side as it is now: what the conflict dialog
// shows when it opens, and what a choice then acts on.
std::expected<std::optional<ipc::SaveConflictInfo>, core::CoreError> conflict_for(
    const play::PlayService& service, std::string_view slug);
// Resolves the game's conflict and reports the result through the service's events.
std::expected<ipc::SyncOutcome, core::CoreError> resolve_conflict(const play::PlayService& service,
                                                                  std::string_view slug,
                                                                  sync::ConflictResolution choice);

}  // namespace saves
