// The saves status of a game and the restore of a backup.
#include "saves/status.h"
#include "json/record_codec.h"

#include <algorithm>
#include <limits>

#include "files/answer_within.h"
#include "files/utf8.h"
#include "saves/archive.h"
#include "saves/failures.h"
#include "saves/sync.h"

namespace saves::sync {
namespace {

// The save root listed within the sync's patience: the folder as it stands. A status only reads:
// a replace left to put back (a sync's own, under way, or one a kill or a give-up left) is the
// next sync's to put back, never moved here, where the game may be running.
std::expected<LocalSaves, core::CoreError> list_as_it_stands(const SaveSync& sync,
                                                             const SaveRoots& location) {
    auto listed = fsutil::answer_within(sync.patience(), location.root, [location] {
        return fingerprint(location.root, location.include, location.exclude);
    });
    if (!listed) {
        return std::unexpected(root_not_answering(location.root));
    }
    return std::move(*listed);
}

}  // namespace

std::expected<SavesStatus, core::CoreError> status(const SaveSync& sync, std::string_view slug,
                                                   const AccountId& account) {
    // The lock is held across uploads of every game, so the status never waits for it.
    const auto guard = sync.sync_lock().try_lock();
    if (guard) {
        (void)write_held(sync);  // a disk with room again takes what it refused
    }
    auto state = load_state(sync, slug);
    auto roots = resolve_roots(sync, state);
    if (!roots && !not_answering(roots.error())) {
        return std::unexpected(roots.error());
    }
    // A folder the rules moved is shown as the next sync meets it: never synced.
    if (roots && *roots) {
        (void)forget_other_root(state, (**roots).root);
    }
    // So is one another account synced here: its record is not this account's.
    (void)take_for(state, account);
    SavesStatus status;
    status.backups = list_backups(sync, slug).size();
    status.slot = state.slot;
    status.baseRevisionId = state.baseRevisionId;
    status.syncedAt = state.syncedAt;
    status.queuedAt = state.queuedAt;
    status.conflict = state.conflict;
    // A record only held in memory is lost if the launcher is killed: the player hears it as the
    // syncs say it, with the folder that needs room, over an older upload failure (which is in
    // the held record and shows again once it is written).
    std::optional<std::string> held;
    if (const auto refused = sync.held().refusal(slug)) {
        held = not_stored(sync, slug, *refused, failures::state_not_stored_full,
                          failures::state_not_stored)
                   .message();
    }
    status.lastError = held ? held : state.lastError;
    // A save folder that doesn't answer is no failure of the status: the page shows why nothing
    // syncs, as for a drive that is away.
    const auto shown_not_answering = [&status](const core::CoreError& error) {
        status.enabled = true;
        status.lastError = error.message();
        status.lastErrorCode = error.code();
        return status;
    };
    if (!roots) {
        return shown_not_answering(roots.error());
    }
    if (!*roots) {
        // Rules are recorded at a play's first sync here: before it, the game isn't off.
        if (state.rules) {
            status.noSaveFolder = true;
        }
        return status;
    }
    const SaveRoots& location = **roots;
    status.enabled = true;
    status.root = core::utf8_lossy(location.root.native());
    // A replace left to put back, not one a sync has under way: said as the next sync meets it
    // (put back first, or refused), with nothing moved here. Half of two saves is never counted.
    if (guard) {
        const auto left =
            decide_left(location.root, sync.patience(), sync.play_dir(), LeftReplace::look);
        if (left.refusal && not_answering(*left.refusal)) {
            return shown_not_answering(*left.refusal);
        }
        std::optional<core::CoreError> said = left.refusal;
        if (left.action == LeftAction::put_back) {
            said = core::CoreError::from(failures::put_back_waits,
                                         {core::utf8_lossy(location.root.native())});
        }
        if (said) {
            status.lastError = said->message();
            status.lastErrorCode = said->code();
            return status;
        }
    }
    auto local = list_as_it_stands(sync, location);
    if (!local && not_answering(local.error())) {
        return shown_not_answering(local.error());
    }
    if (!local) {
        return std::unexpected(local.error());
    }
    // A drive that is away is no local change; the page shows why nothing syncs.
    if (auto there = check_root(state, *local, sync.patience()); !there) {
        status.lastError = there.error().message();
        status.lastErrorCode = there.error().code();
        return status;
    }
    // Behind a link that leads nowhere no sync can write, synced before or not: the page names
    // the link instead of promising that the saves are in step.
    if (local->files.empty()) {
        if (auto broken = dangling_link_refusal(local->root, sync.patience())) {
            status.lastError = broken->message();
            status.lastErrorCode = broken->code();
            return status;
        }
    }
    status.localChanged = local_changed(state, *local);
    // Such files wait for the player's choice at the next sync, not for an upload.
    if (status.localChanged && on_other_file_system(state, *local) && !state.conflict && !held) {
        const auto elsewhere = core::CoreError::from(failures::root_elsewhere,
                                                     {core::utf8_lossy(location.root.native())});
        status.lastError = elsewhere.message();
        status.lastErrorCode = elsewhere.code();
    }
    status.localFiles = local->files.size();
    status.localSize = total_size(*local);
    status.localModifiedAt = newest_change_text(*local);
    return status;
}

std::expected<std::optional<Backup>, core::CoreError> restore(const SaveSync& sync,
                                                              std::string_view slug,
                                                              std::string_view id,
                                                              const AccountId& account) {
    const auto guard = lock_and_flush(sync);
    // A folder the rules moved was never synced: no record of the old one refuses or passes it.
    auto state = load_state(sync, slug);
    auto roots = resolve_roots_forgetting_moved(sync, slug, state);
    // Nor does another account's record.
    const bool taken = take_for(state, account);
    if (!roots) {
        return std::unexpected(roots.error());
    }
    if (!*roots) {
        return std::unexpected(core::CoreError::from(failures::saves_disabled));
    }
    const auto folder = backups_dir(sync, slug);
    auto bytes = backups::read(folder, id);
    if (!bytes) {
        return std::unexpected(bytes.error());
    }
    auto files = unpack(*bytes);
    if (!files) {
        return std::unexpected(files.error());
    }
    const SaveRoots& location = **roots;
    auto local = list_root(location, sync.patience(), sync.play_dir());
    if (!local) {
        return std::unexpected(local.error());
    }
    if (auto there = check_root(state, *local, sync.patience()); !there) {
        return std::unexpected(there.error());
    }
    // Behind a link that points at nothing the folder can't be made, also one never synced.
    if (auto broken = dangling_link_refusal(local->root, sync.patience())) {
        return std::unexpected(*std::move(broken));
    }
    auto replaced = replace_backed_up(sync, slug, *local, *std::move(files), backup_before_restore);
    if (!replaced) {
        return std::unexpected(replaced.error());
    }
    // The restored files are this account's change now, never another's to upload.
    if (taken) {
        (void)write_state(sync, slug, state);  // refused by the disk, it is held
    }
    if (!replaced->answered) {
        return std::unexpected(replaced_not_answering(local->root));
    }
    return std::move(replaced->backup);
}

}  // namespace saves::sync

template struct json::RecordCodec<saves::SavesStatus>;
