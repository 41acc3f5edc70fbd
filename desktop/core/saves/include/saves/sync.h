// Cloud-save sync of one game: deciding from its sync state and the two sides which way saves
// move, uploading the local saves as a new cloud revision, downloading a revision over them
// (after a backup), recording conflicts and deferring uploads until a connection exists.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "api/call_error.h"
#include "common/core_error.h"
#include "ipc/results.h"
#include "saves/archive.h"
#include "saves/listing.h"
#include "saves/sync_state.h"
#include "wire/cloud_saves.h"
#include "wire/saves.h"

namespace api {
class ApiClient;
}

namespace saves::sync {

// Why an upload failed.
struct UploadTransient {
    bool operator==(const UploadTransient&) const = default;
};
struct UploadFailed {
    std::string code;
    std::string message;
    bool operator==(const UploadFailed&) const = default;
};
struct UploadConflict {
    api::SaveRevision head;
    bool operator==(const UploadConflict&) const = default;
};
using UploadError = std::variant<UploadTransient, UploadFailed, UploadConflict>;

struct Downloaded {
    std::string revisionId;
    std::optional<Backup> backup;
};

// Largest cloud save accepted from storage.
inline constexpr std::uint64_t max_download_bytes = 268'435'456;

UploadError api_error(const api::ApiCallError& error);
// "offline" for an unreachable server (network, 429, 5xx); the call's own code otherwise.
core::CoreError resolve_error(const api::ApiCallError& error);
core::CoreError offline_error();
// The refusal of work begun for an account that is no longer the one signed in
// ("account-changed"): it ends with nothing taken, sent or recorded for that account.
core::CoreError account_gone();

// The newest modification time of the listed files as timestamp text.
std::optional<std::string> newest_change_text(const LocalSaves& local);

// Whether the local saves changed since the last sync.
bool local_changed(const SyncState& state, const LocalSaves& local);

// Stores the game's rules when they differ from the recorded ones. Rules the disk refuses are
// held and used by the syncs all the same; the failure names the folder that needs room.
std::expected<void, core::CoreError> record_rules(const SaveSync& sync, std::string_view slug,
                                                  const api::CloudSaves& rules,
                                                  std::string_view platform);

// Two-way sync before a launch; without a client the answer is "offline". It acts for `account`,
// the one signed in when it began (the client speaks only as it), and takes the state for it
// (`take_for`, stored also when offline): the game about to run plays for that account, and a
// state another account synced is met as a folder never synced here. Once it holds the sync lock
// it asks whether `account` is still the one signed in: if not, it ends with "account-changed",
// and a record it would have taken stays as it was; only a change already `account`'s own waits
// for it. A record taken just before the server answers "account-changed" is put back.
std::expected<ipc::SyncOutcome, core::CoreError> sync(const SaveSync& sync,
                                                      const api::ApiClient* client,
                                                      std::string_view slug,
                                                      const AccountId& account);
// The same with no account known: the state is taken as it stands.
inline std::expected<ipc::SyncOutcome, core::CoreError> sync(const SaveSync& sync,
                                                             const api::ApiClient* client,
                                                             std::string_view slug) {
    return saves::sync::sync(sync, client, slug, {});
}

// Whether the game is running while its saves are pushed (a waiting upload retried while it
// plays): nothing in its save folder moves then, also no replace left to put back.
enum class GameRuns : bool { no, yes };

// One-way upload after the game exits or for a waiting upload; without a client a changed
// save is queued. `runs` tells whether the game runs: a game starts only under the sync lock
// (the sync before its launch, or `hold_for_start`), so the answer asked once the push holds the
// lock stands until the push lets it go, and nothing is put back under a game that started
// meanwhile. A state that belongs to another account than `account` (its game launched before
// the player switched accounts) is left to that account: its upload waits for it ("queued"),
// nothing is sent under this one's token and nothing in the folder moves. A state that names no
// account is taken for `account` only while it is still the one signed in ("account-changed"
// otherwise, nothing written). `account`'s own change whose upload meets "account-changed" keeps
// waiting for it.
std::expected<ipc::SyncOutcome, core::CoreError> push(const SaveSync& sync,
                                                      const api::ApiClient* client,
                                                      std::string_view slug, GameRuns runs,
                                                      const AccountId& account = {});
inline std::expected<ipc::SyncOutcome, core::CoreError> push(const SaveSync& sync,
                                                             const api::ApiClient* client,
                                                             std::string_view slug) {
    return push(sync, client, slug, GameRuns::no);
}

// What a push that no launch asked for (the background pass's, the one after an exit) asks of
// its game once it holds the sync lock: either may have changed while it waited for it.
struct GameNow {
    GameRuns runs = GameRuns::no;
    bool cloud_saves_off = false;  // the player ticked "Don't sync cloud saves" for it
};

// `push` with `now` asked once the push holds the sync lock. With cloud saves off for the game
// by then, nothing is looked at, sent or recorded and there is nothing to report: a waiting
// upload keeps waiting, and the first push or sync after they are on again finds the change.
std::optional<std::expected<ipc::SyncOutcome, core::CoreError>> push_unless_off(
    const SaveSync& sync, const api::ApiClient* client, std::string_view slug,
    const std::function<GameNow()>& now, const AccountId& account);

// A new revision in `slot` from the listed files; reads and writes no state. A base the server
// doesn't hold in the slot (another account's) is dropped: the files then build on nothing, as
// the slot's first save or a conflict with its head.
std::expected<api::SaveRevision, UploadError> upload(const SaveSync& sync,
                                                     const api::ApiClient& client,
                                                     std::string_view slug, std::string_view slot,
                                                     const std::optional<std::string>& base,
                                                     const LocalSaves& local);

// Replaces the local saves with `revision` after backing them up, and records it in `state`
// (stored). Nothing local changes before the archive is fetched, verified and unpacked; behind a
// link that points at nothing nothing is fetched ("save-root-link-broken").
std::expected<Downloaded, core::CoreError> download(
    const SaveSync& sync, const api::ApiClient& client, std::string_view slug,
    const api::SaveRevision& revision, SyncState& state, const LocalSaves& local,
    const SaveRoots& location, std::string_view backup_reason);

// A replace that happened: the backup made of the files it replaced (none when there were
// none), and whether the drive answered to its end. When it went silent after the new files
// counted, they count all the same: the caller records what was done and says the drive stopped.
struct Replaced {
    std::optional<Backup> backup;
    bool answered = true;
};

// Backs up the local saves, with every file the new ones take the place of (`to_back_up`), then
// replaces them with `files`; the backup counts towards the five kept only once the replace
// happened. The root must still be as listed ("save-root-missing" otherwise, nothing touched);
// one that doesn't answer within the sync's patience, from the first look to the replace's new
// files counting, is given up on with "save-root-not-answering": what was under way stops at its
// next step (a replace cut short is put back before the next listing, as after a kill). The
// exit doesn't cut it short: only the drive's silence does (`finishing_patience`).
std::expected<Replaced, core::CoreError> replace_backed_up(const SaveSync& sync,
                                                           std::string_view slug,
                                                           const LocalSaves& local,
                                                           std::vector<UnpackedFile> files,
                                                           std::string_view backup_reason);

// The conflict between the local listing and the cloud head, detected now.
ipc::SaveConflictInfo conflict_info(const SaveSync& sync, const SyncState& state,
                                    const LocalSaves& local, const api::SaveRevision& head);

// Both sides moved: records the conflict between the listed files and `head`, with what it was
// found on (their fingerprint and file system), which a choice must find again before it acts,
// and the folder it was found in (`syncedRoot`, as a sync records it).
// Refused by the disk, it is held and stands all the same: a launch must wait for the player's
// choice, not start the game on one side of it. Ends a waiting upload.
ipc::SyncOutcome record_conflict(const SaveSync& sync, std::string_view slug, SyncState& state,
                                 const LocalSaves& local, const api::SaveRevision& head);

// Records the listed files (their fingerprint and the file system of their root) as synced with
// the revision `revision_id`: the base of the next sync. The caller clears what its own outcome
// settles and stores the state.
void record_synced(const SaveSync& sync, SyncState& state, std::string revision_id,
                   const LocalSaves& local);

// Whether the cloud head holds exactly the listed files. Packing is deterministic, so an equal
// digest and size mean equal files: such a head is in step with them, not a conflict. The files
// are read within the sync's patience ("save-root-not-answering" past it).
std::expected<bool, core::CoreError> matches_head(const SaveSync& sync, const LocalSaves& local,
                                                  const api::SaveRevision& head);

// The failure of recording an upload that the cloud committed: it says the saves are safe in
// the cloud and, on a full disk, where room is needed. With `conflict_kept` (this computer's side
// of a conflict kept, the conflict still recorded) it says to choose that side again.
core::CoreError unrecorded_upload(const SaveSync& sync, std::string_view slug, std::error_code ec,
                                  bool conflict_kept = false);

// The result of an upload applied to the state (stored), as the sync and the push both do.
std::expected<ipc::SyncOutcome, core::CoreError> apply_upload(
    const SaveSync& sync, std::string_view slug, SyncState& state, const LocalSaves& local,
    const std::expected<api::SaveRevision, UploadError>& result);

}  // namespace saves::sync
