// The cloud-save engine of the play service and each game's sync state file: where it lies,
// loading (a damaged file reads as never synced) and storing it, the states a full or read-only
// data disk refused (held until a write succeeds), the save root that a state's recorded rules
// give, and the games with an upload waiting.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "auth/clock.h"
#include "base/error_row.h"
#include "common/core_error.h"
#include "files/answer_within.h"
#include "net/http_client.h"
#include "saves/backups.h"
#include "saves/fifo_lock.h"
#include "saves/roots.h"
#include "saves/sync_state_record.h"

namespace saves {

// The longest a storage transfer of one save archive may take.
inline constexpr std::chrono::seconds storage_timeout{600};

// The newest state of each game that could not be written, kept while the launcher runs: what
// it did (a download, an upload, new rules) is not forgotten because the data disk refused the
// record, and no later sync takes it for a conflict. A kill loses them; the file then stands.
class HeldStates {
  public:
    // `why` is the system's refusal, kept to tell the player while the state stays held.
    void hold(std::string_view slug, SyncState state, std::error_code why);
    void drop(std::string_view slug);
    std::optional<SyncState> find(std::string_view slug) const;
    // Why the disk last refused the game's state; nothing when it is not held.
    std::optional<std::error_code> refusal(std::string_view slug) const;
    std::vector<std::pair<std::string, SyncState>> all() const;

  private:
    struct Held {
        SyncState state;
        std::error_code why;
    };
    mutable std::mutex mutex_;  // never held across a wait; readers take no sync lock
    std::map<std::string, Held, std::less<>> states_;
};

class SaveSync {
  public:
    // Who is signed in now: the account's stable id, or nothing when nobody is.
    using SignedInNow = std::function<std::optional<std::string>()>;

    // `stop`, requested at exit, ends an upload to the storage at once; the save then stays a
    // waiting upload for the next start. `answer_wait` is how long a save folder is waited for.
    // `signed_in`, when given, is asked by work begun for an account once it holds the sync lock.
    SaveSync(std::filesystem::path play_dir, std::string device_name,
             std::optional<roots::SaveRootDirs> dirs,
             std::shared_ptr<const auth::clock::Clock> clock, std::stop_token stop = {},
             std::chrono::milliseconds answer_wait = fsutil::default_answer_wait,
             SignedInNow signed_in = {});

    const std::filesystem::path& play_dir() const { return play_dir_; }
    const std::string& device_name() const { return device_name_; }
    const std::optional<roots::SaveRootDirs>& dirs() const { return dirs_; }
    const auth::clock::Clock& clock() const { return *clock_; }
    // Absent only when the HTTP layer could not be set up; uploads then cannot be sent.
    const net::HttpClient* storage() const { return storage_ ? &*storage_ : nullptr; }
    const std::stop_token& stop_token() const { return stop_; }
    // How long a save folder is waited for: the bound, or until the exit, which gives up at once.
    // Every operation shares the folders still stuck, so one that the bound let go holds the next
    // operations on that folder no longer than it takes them to see it.
    fsutil::Patience patience() const { return {answer_wait_, stop_, stuck_}; }
    // The same without the exit's stop, for a replace of the save files under way and the look
    // at the folder after it: one whose drive answers is finished at exit rather than left half
    // done for the next start; only the drive's silence ends the wait.
    fsutil::Patience finishing_patience() const { return {answer_wait_, {}, stuck_}; }
    // Held by every sync, upload, conflict resolution and restore of every game.
    FifoLock& sync_lock() const { return sync_lock_; }
    // Written under the sync lock; read by the status and the waiting-upload list without it.
    HeldStates& held() const { return held_; }
    // Whether `account`, the one some work began for, is still the one signed in: work for an
    // account that has gone takes nothing for it. Always so for work begun with nobody signed
    // in, and where who is signed in can't be asked.
    bool still_signed_in(const std::optional<std::string>& account) const {
        return !account || !signed_in_ || signed_in_() == account;
    }

  private:
    std::filesystem::path play_dir_;
    std::string device_name_;
    std::optional<roots::SaveRootDirs> dirs_;
    std::shared_ptr<const auth::clock::Clock> clock_;
    std::optional<net::HttpClient> storage_;
    std::stop_token stop_;
    std::chrono::milliseconds answer_wait_;
    SignedInNow signed_in_;
    std::shared_ptr<fsutil::StuckFolders> stuck_ = std::make_shared<fsutil::StuckFolders>();
    mutable FifoLock sync_lock_;
    mutable HeldStates held_;
};

namespace sync {

struct SaveRoots {
    std::filesystem::path root;
    std::vector<std::string> include;
    std::vector<std::string> exclude;
};

std::filesystem::path state_path(const std::filesystem::path& play_dir, std::string_view slug);
std::filesystem::path backups_dir(const SaveSync& sync, std::string_view slug);

std::vector<Backup> list_backups(const SaveSync& sync, std::string_view slug);

// The held state when there is one, else the file; the default state for a missing,
// unreadable or damaged file. Never fails.
SyncState load_state(const SaveSync& sync, std::string_view slug);
// The file alone, as a restart would find it.
SyncState stored_state(const SaveSync& sync, std::string_view slug);
// Writes the state; when the disk refuses it, it is held instead (see HeldStates) and the
// failure names the folder that needs room.
std::expected<void, core::CoreError> store_state(const SaveSync& sync, std::string_view slug,
                                                 const SyncState& state);
// The same with the system's error as it is, for a caller that says more.
std::expected<void, std::error_code> write_state(const SaveSync& sync, std::string_view slug,
                                                 const SyncState& state);
// The failure of writing the game's state: `full` names the folder that needs room when the disk
// is full (or the quota used up); `other` carries the system's reason. A row that names the game
// has its slug as its second hole.
core::CoreError not_stored(const SaveSync& sync, std::string_view slug, std::error_code ec,
                           const base::ErrorRow& full, const base::ErrorRow& other);

// Takes the sync lock and writes the held states first: every operation on the states starts
// here, and so does the exit, which gives them a last chance. Those the disk still refuses stay
// held.
[[nodiscard]] FifoLock::Guard lock_and_flush(const SaveSync& sync);
// The sync lock for the start of a game launched with cloud saves skipped, held by the guard
// until the game runs: a sync or push under way ends first, and one after it finds the game
// running. Waits as the sync before a launch does, for the work under way, which a save folder
// that stops answering ends after the bound. While work given up on still waits in the game's
// save folder (which may move a file when its drive answers again) the start is refused
// (`decide_left`: `start_waits_for_folder`).
[[nodiscard]] std::expected<FifoLock::Guard, core::CoreError> hold_for_start(const SaveSync& sync,
                                                                             std::string_view slug);
// Under the sync lock: writes the held states; answers the games whose state the disk still
// refuses (they stay held), with why.
std::vector<std::pair<std::string, std::error_code>> write_held(const SaveSync& sync);

// The save root of the state's recorded rules and platform; nothing when cloud saves are not
// available for the game here. A template that expands into a place no game may write to
// fails like an invalid one. That check resolves the root's path through the file system, so a
// root on a drive or share that doesn't answer within the sync's patience is refused with
// `root_not_answering`.
std::expected<std::optional<SaveRoots>, core::CoreError> resolve_roots(const SaveSync& sync,
                                                                       const SyncState& state);

// Who asks what to do with a replace of a save root left to put back.
enum class LeftReplace {
    put_back,      // a sync's listing: puts it back first: the listing must never see half of one
    hold,          // a listing while the game runs: moves nothing, refused with `put_back_waits`
    cloud_chosen,  // a listing for keeping the cloud save: puts it back, but a record whose share
                   // is away no longer applies and goes, and the folder is listed as it stands
    look,          // a status: only reads, nothing repaired, and says what the next sync does
    start,         // a game's start with cloud saves skipped: the game plays the folder as it
                   // stands, nothing looked at there (the next sync puts back what waits)
};

// What is done with it, decided in one place for the syncs, the status and a start.
enum class LeftAction {
    none,      // nothing waits: the folder is listed as it stands
    put_back,  // a replace waits (a kill's journal, or a give-up's record): put back first;
               // a status says so (`put_back_waits`)
    wait,      // the share it was written on is not mounted: refused (`root_missing`) with
               // nothing listed, uploaded or made there
    refuse,    // work given up on still runs in the folder, the folder doesn't answer, the
               // game runs and something waits, or (to a status) a record the listing will put
               // back but can't remove (`put_back_not_cleared`): refused with `refusal`
    forget,    // a record that no longer applies (another root's, or the share away while the
               // player keeps the cloud save): it goes, and the folder is listed as it stands
};
struct LeftDecision {
    LeftAction action = LeftAction::none;
    bool recorded = false;     // a record names it: its journal may be counted aside too
    bool drop_record = false;  // a record stands that goes once the action is done
    std::optional<core::CoreError> refusal;  // with `wait` and `refuse`
};

// Reads what stands for a replace of `root` left to put back (the work given up on in
// `patience.stuck`, the record below `play_dir`, the staging folder, the root's file system) and
// decides what `left` does with it. Refusals of a folder that doesn't answer within `patience`
// are `root_not_answering`. The work that acts on records repairs their place (`look` doesn't).
LeftDecision decide_left(const std::filesystem::path& root, const fsutil::Patience& patience,
                         const std::filesystem::path& play_dir, LeftReplace left);

// Lists the save root for a sync (`left` one of the first three), after putting back a replace
// of it that a kill cut short, or that a caller gave up and recorded below `play_dir` (the
// launcher's play data), as `decide_left` says. Only under the sync lock. A root on a drive or
// share that doesn't answer within `patience` is refused with `root_not_answering`; one with a
// put-back recorded that is on another file system than it was written on, with `root_missing`
// (unless `cloud_chosen`).
std::expected<LocalSaves, core::CoreError> list_root(const SaveRoots& location,
                                                     const fsutil::Patience& patience = {},
                                                     const std::filesystem::path& play_dir = {},
                                                     LeftReplace left = LeftReplace::put_back);

// Refuses ("save-root-missing") a listing that found nothing where the last sync saw files,
// when the root is gone or is a folder on another file system than then: a drive that is away
// (its mount point removed, or bare), not the player deleting every save. Nothing may be
// uploaded from it or written into it. A root never synced with files, or emptied on its own
// file system, passes. Every caller that syncs a listing checks it.
std::expected<void, core::CoreError> check_root(const SyncState& state, const LocalSaves& local,
                                                const fsutil::Patience& patience);
// The refusal of `check_root` for the save root `root`: when a link on the way to it points at
// nothing, the sentence that names that link (`dangling_link_refusal`).
core::CoreError root_missing(const std::filesystem::path& root, const fsutil::Patience& patience);
// The refusal ("save-root-link-broken") of a save root reached through a link that points at
// nothing (`roots::dangling_link`): it names the link, where it points, and the way on (bring
// the drive back, or remove the link). Nothing when every link on the way leads somewhere. The
// links are looked at within `patience`: a root that doesn't answer is refused as such.
std::optional<core::CoreError> dangling_link_refusal(const std::filesystem::path& root,
                                                     const fsutil::Patience& patience);
// The refusal ("save-root-not-answering") of a save root whose drive or share doesn't answer.
core::CoreError root_not_answering(const std::filesystem::path& root);
// The same code once the save files in `root` were replaced: the drive went silent after.
core::CoreError replaced_not_answering(const std::filesystem::path& root);
// Whether `error` is one of those.
bool not_answering(const core::CoreError& error);

// Whether the listing's files lie on another file system than the one the last sync recorded
// (both known): another disk at the root's path, or a folder reached through a link elsewhere.
bool on_other_file_system(const SyncState& state, const LocalSaves& local);

// What was synced belongs to the folder it was synced in: when the state records another save
// root than `root` (the rules, or the folders they name, moved it), forgets the last sync, its
// waiting upload and its conflict, so that `root` meets the cloud as a folder never synced.
// True when something was forgotten; the caller stores the state.
bool forget_other_root(SyncState& state, const std::filesystem::path& root);

// Who the syncs act for: the signed-in account's stable id (its identity's subject); nothing when
// nobody is signed in, and states are then taken as they stand.
using AccountId = std::optional<std::string>;

// Whether the state's record is `account`'s to act on: it names that account, or none (written
// before accounts were recorded, or never synced), or nobody is signed in to tell them apart.
bool belongs_to(const SyncState& state, const AccountId& account);

// What was synced belongs to the account it was synced for: the save folder is shared by every
// account signed in on this computer, but a record is not. When the state names another account
// than `account`, forgets that account's sync, waiting upload, conflict and last error, so that
// the folder meets `account`'s cloud as one never synced here; then names `account` (a state
// that names none is simply taken). Nothing when no account is known. True when the state
// changed; the caller stores it when it acts for `account`.
bool take_for(SyncState& state, const AccountId& account);
// Forgets the state's record as `take_for` forgets another account's (keeping the slot and the
// game's rules) and names `account`: for a record found to be another's only once asked for.
void take_as_never_synced(SyncState& state, const AccountId& account);

// The save root of the state's rules (`resolve_roots`), with a sync made in another folder
// forgotten first (`forget_other_root`) and that stored, held when the disk refuses it: what
// every operation under the sync lock works from, so none acts on a moved folder's record.
std::expected<std::optional<SaveRoots>, core::CoreError> resolve_roots_forgetting_moved(
    const SaveSync& sync, std::string_view slug, SyncState& state);

// Whether the listing holds what the recorded conflict was found on: the same files (their
// fingerprint) on the same file system. A conflict stored without them counts as changed.
bool conflict_files_unchanged(const SyncState& state, const LocalSaves& local);

// Drops the recorded conflict with what it was found on.
void clear_conflict(SyncState& state);

}  // namespace sync

// Slugs of the games whose state (held or stored) has an upload waiting, in byte order: only
// those that belong to `account` (`belongs_to`), so no account's upload is pushed under another's.
std::vector<std::string> list_states(const SaveSync& sync, const sync::AccountId& account = {});

}  // namespace saves
