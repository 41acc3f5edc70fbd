// The cloud-save commands of the play plugin, past argument decoding.
#include "play/saves_commands.h"

#include "api/client.h"
#include "common/failures.h"
#include "contracts/encoding.h"
#include "play/failures.h"

namespace saves {
namespace {

// Each command here returns this first when the slug fails `is_valid_slug`, before the slug
// reaches the sync code or the check for a running game.
core::CoreError no_such_game() {
    return core::CoreError::from(core::failures::no_such_game);
}

// Refuses the two commands that act on a save while its game runs: restoring a backup and
// resolving a conflict.
core::CoreError game_running() {
    return core::CoreError::from(play::failures::game_running);
}

}  // namespace

std::expected<SavesStatus, core::CoreError> status_for(const play::PlayService& service,
                                                       std::string_view slug) {
    if (!encoding::is_valid_slug(slug)) {
        return std::unexpected(no_such_game());
    }
    return sync::status(service.saves(), slug, service.access().account_id());
}

std::expected<std::vector<Backup>, core::CoreError> backups_for(const play::PlayService& service,
                                                                std::string_view slug) {
    if (!encoding::is_valid_slug(slug)) {
        return std::unexpected(no_such_game());
    }
    return sync::list_backups(service.saves(), slug);
}

std::expected<std::optional<Backup>, core::CoreError> restore_backup(
    const play::PlayService& service, std::string_view slug, std::string_view backup_id) {
    if (!encoding::is_valid_slug(slug)) {
        return std::unexpected(no_such_game());
    }
    if (play::is_running(service, slug)) {
        return std::unexpected(game_running());
    }
    return sync::restore(service.saves(), slug, backup_id, service.access().account_id());
}

// A running game doesn't refuse this command, unlike restoring or resolving; whether it runs is
// handed on to `look_again` instead.
std::expected<std::optional<ipc::SaveConflictInfo>, core::CoreError> conflict_for(
    const play::PlayService& service, std::string_view slug) {
    if (!encoding::is_valid_slug(slug)) {
        return std::unexpected(no_such_game());
    }
    // Passed as a callable, so the answer is taken when `look_again` asks and not fixed
    // beforehand. It holds a reference to the service and a view of the slug, so it must not be
    // kept past this call.
    const auto runs = [&service, slug] {
        return play::is_running(service, slug) ? sync::GameRuns::yes : sync::GameRuns::no;
    };
    return sync::look_again(service.saves(), slug, runs, service.access().account_id());
}

// The early refusals (bad slug, running game, no client) only return their error. Once
// `sync::resolve` has run, its result is both emitted as an event and returned.
std::expected<ipc::SyncOutcome, core::CoreError> resolve_conflict(const play::PlayService& service,
                                                                  std::string_view slug,
                                                                  sync::ConflictResolution choice) {
    if (!encoding::is_valid_slug(slug)) {
        return std::unexpected(no_such_game());
    }
    if (play::is_running(service, slug)) {
        return std::unexpected(game_running());
    }
    // The choice speaks only as the account that made it, also when another signs in while it
    // waits for the sync lock: the conflict then stays as it was.
    const auto account = service.access().account_id();
    // The id read once above goes to the client, to `resolve` and to the event, so all three name
    // the same account even if the sign-in changes in between.
    const auto client = service.access().online_api_as(account);
    // Without a client the choice is not kept for later: the caller gets the error and has to
    // choose again.
    if (!client) {
        return std::unexpected(core::CoreError::from(play::failures::resolve_needs_server));
    }
    // The sync lock is released when `resolve` returns, before anything is reported.
    auto result = sync::resolve(service.saves(), *client, slug, choice, account);
    // `result` goes out whole, so a failed resolve is emitted too.
    play::emit_saves(service, slug, ipc::SyncPhase::resolve, result, account);
    return result;
}

}  // namespace saves
