// Conflict resolution and the name of a keep-both slot.
#include "saves/conflicts.h"

#include <fmt/format.h>

#include <algorithm>

#include "api/client.h"
#include "json/utf8.h"
#include "saves/failures.h"
#include "saves/sync.h"

namespace saves::sync {
namespace {

constexpr std::size_t max_slot_bytes = 64;

bool is_kept(char32_t c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// Lower case of one character where it matters here: only characters whose lower case holds
// an ASCII letter can survive the sanitising, so others map to themselves.
std::u32string lower(char32_t c) {
    if (c >= 'A' && c <= 'Z') {
        return {static_cast<char32_t>(c - 'A' + 'a')};
    }
    if (c == U'\u212A') {  // KELVIN SIGN
        return {U'k'};
    }
    if (c == U'\u0130') {  // LATIN CAPITAL LETTER I WITH DOT ABOVE: "i" and a combining dot
        return {U'i', U'\u0307'};
    }
    return {c};
}

core::CoreError no_conflict() {
    return core::CoreError::from(failures::no_conflict);
}

core::CoreError saves_disabled() {
    return core::CoreError::from(failures::saves_disabled);
}

core::CoreError upload_failure(const UploadError& error) {
    if (const auto* failed = std::get_if<UploadFailed>(&error)) {
        return core::CoreError{failed->code, failed->message};
    }
    return offline_error();
}

// The cloud save downloaded into the save folder as it stands: the recorded conflict's head, or
// else the slot's head now. Nothing is uploaded. Behind a link that points at nothing the folder
// can't be made: the player brings its drive back or removes the link first.
std::expected<ipc::SyncOutcome, core::CoreError> keep_cloud_here(
    const SaveSync& sync, const api::ApiClient& client, std::string_view slug, SyncState& state,
    const LocalSaves& local, const SaveRoots& location) {
    if (auto broken = dangling_link_refusal(local.root, sync.patience())) {
        return std::unexpected(*std::move(broken));
    }
    std::optional<api::SaveRevision> head;
    if (state.conflict) {
        head = state.conflict->cloudHead;
    } else {
        auto slots = client.save_slots(slug);
        if (!slots) {
            return std::unexpected(resolve_error(slots.error()));
        }
        const auto slot = std::ranges::find(slots->slots, state.slot, &api::SaveSlot::slot);
        if (slot != slots->slots.end()) {
            head = slot->head;
        }
    }
    if (!head) {
        return std::unexpected(core::CoreError::from(failures::no_cloud_save));
    }
    auto downloaded =
        download(sync, client, slug, *head, state, local, location, backup_before_keep_cloud);
    if (!downloaded) {
        return std::unexpected(downloaded.error());
    }
    return ipc::SyncDownloaded{{}, downloaded->revisionId, downloaded->backup};
}

}  // namespace

std::string sanitize_name(std::string_view text) {
    std::string out;
    std::size_t at = 0;
    while (at < text.size()) {
        const auto c = json::decode_utf8(text, at);
        if (!c) {
            ++at;  // one undecodable byte is one character
            out.push_back('-');
            continue;
        }
        out.push_back(is_kept(*c) ? static_cast<char>(*c) : '-');
    }
    return out;
}

std::string keep_both_slot(std::string_view slot, std::string_view device_name,
                           std::string_view date, std::uint32_t n) {
    const std::string joined = fmt::format("{}-{}-{}", slot, device_name, date);
    std::string lowered;
    std::size_t at = 0;
    while (at < joined.size()) {
        const auto c = json::decode_utf8(joined, at);
        if (!c) {
            ++at;
            lowered.push_back('-');
            continue;
        }
        for (const char32_t l : lower(*c)) {
            json::append_utf8(lowered, l);
        }
    }
    std::string name = sanitize_name(lowered);
    const std::string suffix = n >= 2 ? fmt::format("-{}", n) : std::string();
    if (name.size() > max_slot_bytes - suffix.size()) {
        name.resize(max_slot_bytes - suffix.size());
    }
    return name + suffix;
}

std::expected<ipc::SyncOutcome, core::CoreError> resolve(const SaveSync& sync,
                                                         const api::ApiClient& client,
                                                         std::string_view slug,
                                                         ConflictResolution choice,
                                                         const AccountId& account) {
    const auto guard = lock_and_flush(sync);
    // A choice is its account's: made by one who is no longer signed in, it leaves every record
    // as it is.
    if (!sync.still_signed_in(account)) {
        return std::unexpected(account_gone());
    }
    auto state = load_state(sync, slug);
    // A conflict found in a folder the rules have moved from went with that folder's record.
    auto roots = resolve_roots_forgetting_moved(sync, slug, state);
    // Another account's record is read as never synced, and stored as this account's only by
    // what the choice then does (a download records it).
    (void)take_for(state, account);
    // Keeping the cloud save is also the way on from a save folder that isn't there as it was.
    if (!state.conflict && choice != ConflictResolution::keep_cloud) {
        return std::unexpected(no_conflict());
    }
    if (!roots) {
        return std::unexpected(roots.error());
    }
    if (!*roots) {
        return std::unexpected(saves_disabled());
    }
    // The choices that fetch the conflict's cloud side ask for its link before anything moves,
    // so a revision the server doesn't hold stops them first. Only that: a download that fails
    // later still leaves keeping both with this computer's saves uploaded to their new slot.
    if (state.conflict && choice != ConflictResolution::keep_local) {
        const auto& cloud = state.conflict->cloudHead;
        if (auto found = client.save_revision_url(slug, state.slot, cloud.id); !found) {
            // Any "not found" forgets the conflict: a cloud side this account's server doesn't
            // hold (another account's: a state an older launcher wrote names nobody and is taken
            // as it stands, by the sync before a launch too) or a game gone from the store. It is
            // forgotten as another account's record is, no save file touched, and the next sync
            // meets the folder afresh.
            if (found.error() != api::ApiCallError(api::ApiCallError::NotFound{})) {
                return std::unexpected(resolve_error(found.error()));
            }
            take_as_never_synced(state, account);
            (void)write_state(sync, slug, state);  // refused by the disk, it is held
            return std::unexpected(no_conflict());
        }
    }
    const SaveRoots& location = **roots;
    // Keeping the cloud save is the player's way on from a replace left to put back on a share
    // that is gone: the choice wins, and that put-back no longer applies.
    auto local = list_root(location, sync.patience(), sync.play_dir(),
                           choice == ConflictResolution::keep_cloud ? LeftReplace::cloud_chosen
                                                                    : LeftReplace::put_back);
    if (!local) {
        return std::unexpected(local.error());
    }
    // No choice uploads an empty save for a drive that is away. Keeping the cloud save puts it in
    // the folder as it stands now (made when missing), for a drive that is gone for good; syncs
    // go on there.
    if (auto there = check_root(state, *local, sync.patience()); !there) {
        if (choice != ConflictResolution::keep_cloud ||
            there.error().code() == failures::root_not_answering.code) {
            return std::unexpected(there.error());
        }
        return keep_cloud_here(sync, client, slug, state, *local, location);
    }
    // Files changed on another disk, refused by a push that had no head to meet them with: the
    // same way on, the files backed up first.
    if (!state.conflict && on_other_file_system(state, *local) && local_changed(state, *local)) {
        return keep_cloud_here(sync, client, slug, state, *local, location);
    }
    if (!state.conflict) {
        return std::unexpected(no_conflict());
    }
    const api::SaveRevision head = state.conflict->cloudHead;
    // The player chose between the sides the dialog showed. Files that changed since (a drive
    // plugged back, another disk at the folder, the game saving again) are shown first, with
    // nothing moved: an upload would send what the player never saw. Keeping the cloud's backs
    // up whatever stands, so it acts on it.
    if (choice != ConflictResolution::keep_cloud && !conflict_files_unchanged(state, *local)) {
        return record_conflict(sync, slug, state, *local, head);
    }

    switch (choice) {
        case ConflictResolution::keep_cloud: {
            auto downloaded = download(sync, client, slug, head, state, *local, location,
                                       backup_before_keep_cloud);
            if (!downloaded) {
                return std::unexpected(downloaded.error());
            }
            return ipc::SyncDownloaded{{}, downloaded->revisionId, downloaded->backup};
        }
        case ConflictResolution::keep_local: {
            const auto result = upload(sync, client, slug, state.slot, head.id, *local);
            const auto* newer = result ? nullptr : std::get_if<UploadConflict>(&result.error());
            // A head that holds these very files is this side kept before, uploaded but not
            // recorded here (a full disk): it is that upload, not a conflict with itself.
            bool kept_before = false;
            if (newer != nullptr) {
                const auto same = matches_head(sync, *local, newer->head);
                if (!same) {
                    return std::unexpected(same.error());
                }
                kept_before = *same;
            }
            if (result || kept_before) {
                const std::string id = result ? result->id : newer->head.id;
                record_synced(sync, state, id, *local);
                clear_conflict(state);
                if (auto written = write_state(sync, slug, state); !written) {
                    return std::unexpected(unrecorded_upload(sync, slug, written.error(), true));
                }
                return ipc::SyncUploaded{{}, id};
            }
            if (newer == nullptr) {
                return std::unexpected(upload_failure(result.error()));
            }
            return record_conflict(sync, slug, state, *local, newer->head);
        }
        case ConflictResolution::keep_both: {
            auto slots = client.save_slots(slug);
            if (!slots) {
                return std::unexpected(resolve_error(slots.error()));
            }
            std::string date = sync.clock().now_text().substr(0, 10);
            std::erase(date, '-');
            std::string name;
            for (std::uint32_t n = 1;; ++n) {
                name = keep_both_slot(state.slot, sync.device_name(), date, n);
                const bool taken =
                    std::any_of(slots->slots.begin(), slots->slots.end(),
                                [&](const api::SaveSlot& s) { return s.slot == name; });
                if (!taken) {
                    break;
                }
            }
            const auto uploaded = upload(sync, client, slug, name, std::nullopt, *local);
            if (!uploaded) {
                if (std::holds_alternative<UploadConflict>(uploaded.error())) {
                    return std::unexpected(core::CoreError::from(failures::slot_taken));
                }
                return std::unexpected(upload_failure(uploaded.error()));
            }
            auto downloaded = download(sync, client, slug, head, state, *local, location,
                                       backup_before_keep_cloud);
            if (!downloaded) {
                return std::unexpected(downloaded.error());
            }
            return ipc::SyncKeptBoth{{}, name, uploaded->id, head.id, downloaded->backup};
        }
    }
    return std::unexpected(no_conflict());
}

std::expected<std::optional<ipc::SaveConflictInfo>, core::CoreError> look_again(
    const SaveSync& sync, std::string_view slug, const std::function<GameRuns()>& runs,
    const AccountId& account) {
    const auto guard = lock_and_flush(sync);
    // Asked for by a page whose account has gone since: nothing is shown or recorded for it.
    if (!sync.still_signed_in(account)) {
        return std::unexpected(account_gone());
    }
    auto state = load_state(sync, slug);
    auto roots = resolve_roots_forgetting_moved(sync, slug, state);
    (void)take_for(state, account);
    if (!state.conflict) {
        return std::nullopt;
    }
    if (!roots) {
        return std::unexpected(roots.error());
    }
    // Nothing in a running game's folder is listed for a choice: the choices wait for its exit.
    if (!*roots || runs() == GameRuns::yes) {
        return state.conflict;
    }
    auto local = list_root(**roots, sync.patience(), sync.play_dir(), LeftReplace::put_back);
    if (!local) {
        return std::unexpected(local.error());
    }
    if (!check_root(state, *local, sync.patience()) || conflict_files_unchanged(state, *local)) {
        return state.conflict;
    }
    const api::SaveRevision head = state.conflict->cloudHead;
    return std::get<ipc::SyncConflict>(record_conflict(sync, slug, state, *local, head)).conflict;
}

}  // namespace saves::sync
