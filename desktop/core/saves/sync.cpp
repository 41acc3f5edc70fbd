// The two-way sync before a launch, the push after exit, and the upload and download they use.
#include "saves/sync.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "api/client.h"
#include "files/answer_within.h"
#include "files/utf8.h"
#include "net/url.h"
#include "put_back.h"
#include "saves/archive.h"
#include "saves/failures.h"

namespace saves::sync {
namespace {

// The server's refusal of an upload whose base revision it doesn't hold in the slot.
constexpr std::string_view base_not_on_server = "unknown-base";

bool is_success(std::uint16_t status) {
    return status >= 200 && status <= 299;
}

core::CoreError mismatch() {
    return core::CoreError::from(failures::download_mismatch);
}

// Keeps the status of a storage answer and nothing of its body.
class StatusReader final : public net::ResponseReader {
  public:
    bool on_head(const net::ResponseHead& head) override {
        status_ = head.status;
        return false;
    }
    bool on_body(std::string_view) override { return false; }
    std::optional<std::uint16_t> status() const { return status_; }

  private:
    std::optional<std::uint16_t> status_;
};

// The storage PUT of a packed archive: its status, or nothing when no answer came. A status
// that arrived counts even when the connection broke afterwards: storage did answer.
std::optional<std::uint16_t> put_archive(const SaveSync& sync, const std::string& url,
                                         std::string archive) {
    const net::HttpClient* storage = sync.storage();
    if (storage == nullptr) {
        return std::nullopt;
    }
    net::HttpRequest request{
        net::Method::put, url, {{"content-type", "application/zip"}}, std::move(archive)};
    StatusReader reader;
    (void)storage->perform(request, reader, sync.stop_token());
    return reader.status();
}

// Receives an archive from storage within the download limit, remembering whether storage
// answered at all: only an answer that never came means the player is offline.
class ArchiveReader final : public net::ResponseReader {
  public:
    bool on_head(const net::ResponseHead& head) override {
        status_ = head.status;
        if (!is_success(head.status)) {
            return false;
        }
        // One block of the announced size, never a doubling.
        const std::uint64_t announced = head.content_length().value_or(0);
        if (!fits(announced)) {
            return false;
        }
        body_.reserve(announced);
        return true;
    }
    bool on_body(std::string_view piece) override {
        if (!fits(piece.size())) {
            return false;
        }
        body_.append(piece);
        return true;
    }

    std::optional<std::uint16_t> status() const { return status_; }
    bool too_large() const { return too_large_; }
    std::string take() { return std::move(body_); }

  private:
    bool fits(std::uint64_t more) {
        too_large_ = more > max_download_bytes - body_.size();
        return !too_large_;
    }

    std::optional<std::uint16_t> status_;
    bool too_large_ = false;
    std::string body_;
};

// The archive behind a revision link. A body cut short is returned as it is, for the checksum
// to refuse; a storage refusal names its status.
std::expected<std::string, core::CoreError> fetch_archive(const SaveSync& sync,
                                                          const api::ApiClient& client,
                                                          const std::string& url) {
    const net::HttpClient* storage = sync.storage();
    if (storage == nullptr) {
        auto fetched = client.fetch(url, max_download_bytes);
        if (!fetched) {
            return std::unexpected(resolve_error(fetched.error()));
        }
        return std::move(fetched->body);
    }
    auto parsed = net::parse_url(url);
    if (!parsed || !net::is_secure_url(*parsed, client.config().allow_plain_http)) {
        return std::unexpected(resolve_error(api::ApiCallError(api::ApiCallError::NotFound{})));
    }
    const net::HttpRequest request{net::Method::get, parsed->serialize(), {}, std::nullopt};
    ArchiveReader reader;
    (void)storage->perform(request, reader, sync.stop_token());
    const auto status = reader.status();
    if (!status) {
        return std::unexpected(offline_error());
    }
    if (*status == 404) {
        return std::unexpected(resolve_error(api::ApiCallError(api::ApiCallError::NotFound{})));
    }
    if (!is_success(*status)) {
        return std::unexpected(
            core::CoreError::from(failures::storage_refused, {std::to_string(*status)}));
    }
    if (reader.too_large()) {
        return std::unexpected(
            resolve_error(api::ApiCallError(api::ApiCallError::Decode{"too large"})));
    }
    return reader.take();
}

// The listed files packed within the sync's patience: a save folder that stops answering after it
// was listed is given up on, and nothing is sent or recorded from it.
std::expected<std::string, core::CoreError> packed(const SaveSync& sync, const LocalSaves& local) {
    auto archive =
        fsutil::answer_within(sync.patience(), local.root, [local] { return pack(local); });
    if (!archive) {
        return std::unexpected(root_not_answering(local.root));
    }
    return *std::move(archive);
}

// Whether a root that was a folder when listed is gone now or another file system's folder.
// A root whose drive or share stopped answering since counts as gone; one the exit stopped
// looking at does not (the failure that asked stands).
bool moved_away(const SaveSync& sync, const LocalSaves& local) {
    if (!local.fileSystem) {
        return false;
    }
    const auto root = local.root;
    const auto now =
        fsutil::answer_within(sync.patience(), root, [root] { return root_file_system(root); });
    if (!now) {
        return now.error() == fsutil::NoAnswer::timed_out;
    }
    return *now != local.fileSystem;
}

// What a refused push leaves: the upload waits, as it does offline, and goes by itself once the
// folder is there as it was.
core::CoreError keep_waiting(const SaveSync& sync, std::string_view slug, SyncState& state,
                             core::CoreError refusal) {
    if (!state.queuedAt) {
        state.queuedAt = sync.clock().now_text();
        (void)write_state(sync, slug, state);  // refused by the disk, it is held
    }
    return refusal;
}

}  // namespace

UploadError api_error(const api::ApiCallError& error) {
    if (const auto* conflict = error.get_if<api::ApiCallError::SaveConflict>()) {
        return UploadConflict{conflict->conflict.head};
    }
    if (error.into_core().transient()) {
        return UploadTransient{};
    }
    return UploadFailed{error.code(), error.message()};
}

core::CoreError offline_error() {
    return core::CoreError::from(failures::needs_server);
}

core::CoreError account_gone() {
    return api::ApiCallError(api::ApiCallError::AccountChanged{}).into_core();
}

core::CoreError resolve_error(const api::ApiCallError& error) {
    if (error.into_core().transient()) {
        return offline_error();
    }
    return core::CoreError{error.code(), error.message()};
}

std::optional<std::string> newest_change_text(const LocalSaves& local) {
    const auto newest = newest_modified_ms(local);
    if (!newest) {
        return std::nullopt;
    }
    return auth::clock::format_timestamp_ms(static_cast<std::int64_t>(
        std::min<std::uint64_t>(*newest, std::numeric_limits<std::int64_t>::max())));
}

bool local_changed(const SyncState& state, const LocalSaves& local) {
    if (!state.syncedFingerprint) {
        return !local.files.empty();
    }
    return local.fingerprint != *state.syncedFingerprint;
}

ipc::SaveConflictInfo conflict_info(const SaveSync& sync, const SyncState& state,
                                    const LocalSaves& local, const api::SaveRevision& head) {
    ipc::SaveSide local_side{.time = std::nullopt,
                             .deviceName = sync.device_name(),
                             .size = total_size(local),
                             .revisionId = std::nullopt};
    local_side.time = newest_change_text(local);
    ipc::SaveSide cloud_side{.time = head.createdAt,
                             .deviceName = head.deviceName,
                             .size = head.size,
                             .revisionId = head.id};
    return ipc::SaveConflictInfo{state.slot, std::move(local_side), std::move(cloud_side),
                                 sync.clock().now_text(), head};
}

std::expected<void, core::CoreError> record_rules(const SaveSync& sync, std::string_view slug,
                                                  const api::CloudSaves& rules,
                                                  std::string_view platform) {
    const auto guard = lock_and_flush(sync);
    auto state = load_state(sync, slug);
    const auto same = [&](const SyncState& s) {
        return s.rules == rules && s.platform == platform;
    };
    // Held rules are in use but not stored: the file tells whether anything is left to store.
    if (same(state) && same(sync.held().find(slug) ? stored_state(sync, slug) : state)) {
        return {};
    }
    const auto before = resolve_roots(sync, state);
    state.rules = rules;
    state.platform = std::string(platform);
    // A state from before the synced folder was recorded was synced in the folder of the rules
    // it stored; new rules that name another one leave that sync behind with it.
    if (!state.syncedRoot && state.syncedFingerprint && before && *before) {
        state.syncedRoot = core::utf8_lossy((**before).root.native());
    }
    if (const auto after = resolve_roots(sync, state); after && *after) {
        (void)forget_other_root(state, (**after).root);
    }
    // Refused, they are held: the syncs use them and say that they are not stored yet.
    if (auto written = write_state(sync, slug, state); !written) {
        return std::unexpected(not_stored(sync, slug, written.error(),
                                          failures::rules_not_stored_full,
                                          failures::rules_not_stored));
    }
    return {};
}

std::expected<api::SaveRevision, UploadError> upload(const SaveSync& sync,
                                                     const api::ApiClient& client,
                                                     std::string_view slug, std::string_view slot,
                                                     const std::optional<std::string>& base,
                                                     const LocalSaves& local) {
    auto archive = packed(sync, local);
    if (!archive) {
        return std::unexpected(UploadFailed{archive.error().code(), archive.error().message()});
    }
    api::SaveUploadRequest request{base, archive_sha256(*archive), archive->size(),
                                   sync.device_name()};
    auto started = client.start_save_upload(slug, slot, request);
    // A base the server doesn't hold for this account (another account's, from a state an older
    // launcher wrote and this one took as it stands) leaves nothing to build on: the files go as
    // the slot's first save, or the server answers with the head they then conflict with.
    if (!started && request.baseRevisionId && started.error().code() == base_not_on_server) {
        request.baseRevisionId.reset();
        started = client.start_save_upload(slug, slot, request);
    }
    if (!started) {
        return std::unexpected(api_error(started.error()));
    }
    // The storage client takes https only; an answer is all that is read, never the body,
    // and no message carries the signed link.
    // Moved, not copied: the archive may be hundreds of megabytes.
    const auto status = put_archive(sync, started->putUrl, *std::move(archive));
    if (!status) {
        return std::unexpected(UploadTransient{});
    }
    if (!is_success(*status)) {
        return std::unexpected(UploadFailed{
            "upload-failed",
            fmt::format("The save couldn't be uploaded (storage answered {}).", *status)});
    }
    auto committed = client.commit_save_upload(slug, slot, started->revisionId);
    if (!committed) {
        return std::unexpected(api_error(committed.error()));
    }
    return *std::move(committed);
}

std::expected<Downloaded, core::CoreError> download(
    const SaveSync& sync, const api::ApiClient& client, std::string_view slug,
    const api::SaveRevision& revision, SyncState& state, const LocalSaves& local,
    const SaveRoots& location, std::string_view backup_reason) {
    // Nothing can be written behind a link that points at nothing, so nothing is fetched: the
    // refusal names the link, also for a folder never synced (which `check_root` passes).
    if (auto broken = dangling_link_refusal(local.root, sync.patience())) {
        return std::unexpected(*std::move(broken));
    }
    auto link = client.save_revision_url(slug, state.slot, revision.id);
    if (!link) {
        return std::unexpected(resolve_error(link.error()));
    }
    // A large save on a slow link needs the storage's time limit, not an API call's.
    auto fetched = fetch_archive(sync, client, link->url);
    if (!fetched) {
        return std::unexpected(fetched.error());
    }
    const std::string& body = *fetched;
    if (body.size() != revision.size || archive_sha256(body) != revision.sha256) {
        return std::unexpected(mismatch());
    }
    auto files = unpack(body);
    if (!files) {
        return std::unexpected(files.error());
    }
    // What is synced is what this download writes and leaves, not a listing after it: a file
    // the game wrote meanwhile stays a change of this computer's, for the next sync to upload.
    LocalSaves written = written_listing(local.root, location.include, location.exclude, *files);
    // A drive pulled or plugged back in while the archive came: nothing is written where its
    // folder was, nor into the drive's files.
    auto replaced = replace_backed_up(sync, slug, local, *std::move(files), backup_reason);
    if (!replaced) {
        if (not_answering(replaced.error()) || !moved_away(sync, local)) {
            return std::unexpected(replaced.error());
        }
        return std::unexpected(root_missing(local.root, sync.patience()));
    }
    // Pulled or plugged right after the replace: what stands there now is not what was written.
    // A drive that went silent instead leaves the files as written, on the file system the
    // replace found.
    const auto root = local.root;
    const auto as_written = local.fileSystem ? local.fileSystem : local.fileSystemAbove;
    std::optional<std::optional<std::string>> after;
    if (replaced->answered) {
        if (auto looked = fsutil::answer_within(sync.finishing_patience(), root,
                                                [root] { return root_file_system(root); })) {
            after = *std::move(looked);
        }
    }
    if (after && *after != as_written) {
        return std::unexpected(root_missing(local.root, sync.patience()));
    }
    written.fileSystem = as_written;
    record_synced(sync, state, revision.id, written);
    clear_conflict(state);
    state.queuedAt.reset();
    // The files are replaced whatever happens here: held, the record keeps the next sync from
    // taking them for a change of this computer's own.
    const auto stored = write_state(sync, slug, state);
    if (!after) {
        return std::unexpected(replaced_not_answering(root));
    }
    if (!stored) {
        return std::unexpected(not_stored(sync, slug, stored.error(),
                                          failures::downloaded_not_recorded_full,
                                          failures::downloaded_not_recorded));
    }
    return Downloaded{revision.id, std::move(replaced->backup)};
}

std::expected<Replaced, core::CoreError> replace_backed_up(const SaveSync& sync,
                                                           std::string_view slug,
                                                           const LocalSaves& local,
                                                           std::vector<UnpackedFile> files,
                                                           std::string_view backup_reason) {
    // From the first touch of the root since it was listed, maybe long ago (a large archive on a
    // slow link), to the replace's last step, the work runs within the sync's patience, the exit
    // aside: a drive that stops answering is given up on and the sync lock goes. The work owns
    // what it uses and, given up on, stops at its next step: before the backup, before the
    // replace, or inside it, where the recovery finds its journal before the root is next
    // listed. Once its new files count, they count: the backup and that moment are shared with
    // the caller, who may stop waiting after it.
    struct Run {
        ReplaceTurn turn;
        std::optional<Backup> backup;  // written before the turn is settled, read after
    };
    using Result = std::expected<std::optional<Backup>, core::CoreError>;
    const auto folder = backups_dir(sync, slug);
    auto run = std::make_shared<Run>();
    auto work =
        [local, folder, run, reason = std::string(backup_reason), now = sync.clock().now_ms(),
         files = std::make_shared<const std::vector<UnpackedFile>>(std::move(files))]() -> Result {
        auto covering = to_back_up(local, *files);
        if (!covering) {
            return std::unexpected(covering.error());
        }
        if (fsutil::given_up()) {
            return std::unexpected(root_not_answering(local.root));
        }
        auto backup = backups::make(folder, *covering, reason, now);
        if (!backup) {
            return std::unexpected(backup.error());
        }
        if (fsutil::given_up()) {
            return std::unexpected(root_not_answering(local.root));
        }
        run->backup = *backup;
        if (auto replaced = replace_files(*covering, *files, &run->turn); !replaced) {
            return std::unexpected(replaced.error());
        }
        return backup;
    };
    auto done = fsutil::answer_within(sync.finishing_patience(), local.root, std::move(work));
    const auto found = done ? ReplaceTurn::Found::counted : run->turn.stop_waiting();
    if (found == ReplaceTurn::Found::counting) {
        // Caught counting its journal aside: nothing changed only once the put-back is decided
        // where the next start reads it, as the thread left in the drive may never run again.
        const detail::PutBackRecord put_back{
            local.root.native(), local.fileSystem ? local.fileSystem : local.fileSystemAbove};
        if (!detail::write_put_back(sync.play_dir(), put_back)) {
            return std::unexpected(core::CoreError::from(failures::replace_unsettled,
                                                         {core::utf8_lossy(local.root.native())}));
        }
    }
    if (found != ReplaceTurn::Found::counted) {
        return std::unexpected(root_not_answering(local.root));
    }
    if (done && !*done) {
        return std::unexpected(done->error());
    }
    Replaced replaced{done ? **std::move(done) : std::move(run->backup), done.has_value()};
    // Only a replace that happened makes room: a failed one costs no older backup.
    if (replaced.backup) {
        backups::prune(folder, replaced.backup->id);
    }
    return replaced;
}

void record_synced(const SaveSync& sync, SyncState& state, std::string revision_id,
                   const LocalSaves& local) {
    state.baseRevisionId = std::move(revision_id);
    state.syncedFingerprint = local.fingerprint;
    state.syncedFileSystem = local.fileSystem;
    state.syncedRoot = core::utf8_lossy(local.root.native());
    state.syncedAt = sync.clock().now_text();
    state.lastError.reset();
}

std::expected<bool, core::CoreError> matches_head(const SaveSync& sync, const LocalSaves& local,
                                                  const api::SaveRevision& head) {
    const auto archive = packed(sync, local);
    if (!archive) {
        if (not_answering(archive.error())) {
            return std::unexpected(archive.error());
        }
        return false;  // files that can't be packed are in no head
    }
    return archive->size() == head.size && archive_sha256(*archive) == head.sha256;
}

core::CoreError unrecorded_upload(const SaveSync& sync, std::string_view slug, std::error_code ec,
                                  bool conflict_kept) {
    return conflict_kept
               ? not_stored(sync, slug, ec, failures::kept_not_recorded_full,
                            failures::kept_not_recorded)
               : not_stored(sync, slug, ec, failures::not_recorded_full, failures::not_recorded);
}

namespace {

// The local files are what `head` holds: recorded as synced with it, "up-to-date". This is how
// an upload that the cloud committed but this computer could not record is found again.
std::expected<ipc::SyncOutcome, core::CoreError> record_in_step(const SaveSync& sync,
                                                                std::string_view slug,
                                                                SyncState& state,
                                                                const LocalSaves& local,
                                                                const api::SaveRevision& head) {
    record_synced(sync, state, head.id, local);
    state.queuedAt.reset();
    if (auto stored = store_state(sync, slug, state); !stored) {
        return std::unexpected(stored.error());
    }
    return ipc::SyncUpToDate{};
}

}  // namespace

ipc::SyncOutcome record_conflict(const SaveSync& sync, std::string_view slug, SyncState& state,
                                 const LocalSaves& local, const api::SaveRevision& head) {
    state.conflict = conflict_info(sync, state, local, head);
    state.conflictFingerprint = local.fingerprint;
    state.conflictFileSystem = local.fileSystem;
    // The conflict belongs to the folder it was found in, also at that folder's first sync: a
    // folder the rules move to later forgets it (`forget_other_root`) as it forgets a sync.
    state.syncedRoot = core::utf8_lossy(local.root.native());
    state.queuedAt.reset();
    (void)write_state(sync, slug, state);
    return ipc::SyncConflict{{}, *state.conflict};
}

std::expected<ipc::SyncOutcome, core::CoreError> apply_upload(
    const SaveSync& sync, std::string_view slug, SyncState& state, const LocalSaves& local,
    const std::expected<api::SaveRevision, UploadError>& result) {
    if (result) {
        record_synced(sync, state, result->id, local);
        state.queuedAt.reset();
        // The revision is in the cloud whatever happens here: say so when it can't be recorded.
        if (auto written = write_state(sync, slug, state); !written) {
            return std::unexpected(unrecorded_upload(sync, slug, written.error()));
        }
        return ipc::SyncUploaded{{}, result->id};
    }
    std::optional<core::CoreError> failure;
    if (const auto* conflict = std::get_if<UploadConflict>(&result.error())) {
        // A head that holds these very files is this computer's own earlier upload, committed
        // but never recorded here: in step, not a conflict.
        const auto same = matches_head(sync, local, conflict->head);
        if (!same) {
            return std::unexpected(same.error());
        }
        if (*same) {
            return record_in_step(sync, slug, state, local, conflict->head);
        }
        return record_conflict(sync, slug, state, local, conflict->head);
    }
    // A save folder that stopped answering once listed: nothing was sent, nothing is recorded.
    if (const auto* failed = std::get_if<UploadFailed>(&result.error());
        failed != nullptr && failed->code == failures::root_not_answering.code) {
        return std::unexpected(core::CoreError{failed->code, failed->message});
    }
    // Another account signed in while the upload waited: it waits for its own account.
    if (const auto* failed = std::get_if<UploadFailed>(&result.error());
        failed != nullptr && api::is_account_changed(failed->code)) {
        return std::unexpected(
            keep_waiting(sync, slug, state, core::CoreError{failed->code, failed->message}));
    }
    if (std::holds_alternative<UploadTransient>(result.error())) {
        if (!state.queuedAt) {
            state.queuedAt = sync.clock().now_text();
        }
    } else {
        const auto& failed = std::get<UploadFailed>(result.error());
        state.lastError = failed.message;
        failure = core::CoreError{failed.code, failed.message};
    }
    if (auto stored = store_state(sync, slug, state); !stored) {
        return std::unexpected(stored.error());
    }
    if (failure) {
        return std::unexpected(*std::move(failure));
    }
    return ipc::SyncQueued{};
}

namespace {

// What a sync or a push works on once the state allows one. `found` is the record as it was
// before this work took it for its account (another account's, or one that named none): work
// whose account goes while it runs puts it back.
struct Prepared {
    SyncState state;
    SaveRoots location;
    LocalSaves local;
    std::optional<SyncState> found;
};

// The synced files found on another file system than the recorded one (the folder moved to a
// new disk with them, or a state from before file systems were recorded): that one holds them
// now, so emptying the folder there is the player's change, and a drive away is still told.
// Refused by the disk, the state is held like any other and the outcome says so.
void note_file_system(const SaveSync& sync, std::string_view slug, SyncState& state,
                      const LocalSaves& local) {
    if (local.files.empty() || local_changed(state, local) || !local.fileSystem ||
        local.fileSystem == state.syncedFileSystem) {
        return;
    }
    state.syncedFileSystem = local.fileSystem;
    (void)write_state(sync, slug, state);
}

// A push for another account than the one whose record the state is (its game was launched
// before the player switched accounts): the files are that account's progress, so their upload
// waits for it, as without a connection, and its conflict stays its own. Nothing is looked at in
// the folder; the other account's next push finds whether anything changed.
ipc::SyncOutcome left_to_its_account(const SaveSync& sync, std::string_view slug,
                                     SyncState& state) {
    if (!state.conflict && !state.queuedAt) {
        state.queuedAt = sync.clock().now_text();
        (void)write_state(sync, slug, state);  // refused by the disk, it is held
    }
    return ipc::SyncQueued{};
}

// Loads the state for `account` and lists its save root; gives the outcome instead when cloud
// saves are off for the game, a conflict waits, or a push finds another account's state. A root
// that isn't there as it was is refused; the push keeps its upload waiting then. A record that
// isn't yet `account`'s is taken for it only while it is still the one signed in: otherwise the
// work ends here ("account-changed") with nothing written. The caller holds the sync lock.
std::expected<std::variant<ipc::SyncOutcome, Prepared>, core::CoreError> prepare(
    const SaveSync& sync, std::string_view slug, bool push, const AccountId& account,
    LeftReplace left = LeftReplace::put_back) {
    auto state = load_state(sync, slug);
    if (push && !belongs_to(state, account)) {
        return left_to_its_account(sync, slug, state);
    }
    std::optional<SyncState> found;
    if (account && state.account != account) {
        if (!sync.still_signed_in(account)) {
            return std::unexpected(account_gone());
        }
        found = state;
    }
    // Whatever this sync ends in, the folder is now this account's to play and sync.
    if (take_for(state, account)) {
        (void)write_state(sync, slug, state);  // refused by the disk, it is held
    }
    auto roots = resolve_roots_forgetting_moved(sync, slug, state);
    if (!roots) {
        return std::unexpected(roots.error());
    }
    if (!*roots) {
        return ipc::SyncDisabled{};
    }
    if (state.conflict) {
        return ipc::SyncConflict{{}, *state.conflict};
    }
    auto local = list_root(**roots, sync.patience(), sync.play_dir(), left);
    if (!local) {
        return std::unexpected(local.error());
    }
    if (auto there = check_root(state, *local, sync.patience()); !there) {
        return std::unexpected(push ? keep_waiting(sync, slug, state, there.error())
                                    : there.error());
    }
    note_file_system(sync, slug, state, *local);
    return Prepared{std::move(state), **std::move(roots), *std::move(local), std::move(found)};
}

// Work that met "account-changed" once it had taken the record for its account: the record goes
// back as it was found, so nothing of another account's, nor files nobody's sync had claimed,
// waits as this account's upload. A change already this account's own stays waiting for it.
std::expected<ipc::SyncOutcome, core::CoreError> unless_account_gone(
    const SaveSync& sync, std::string_view slug, const std::optional<SyncState>& found,
    std::expected<ipc::SyncOutcome, core::CoreError> result) {
    if (found && !result && api::is_account_changed(result.error().code())) {
        (void)write_state(sync, slug, *found);  // refused by the disk, it is held
    }
    return result;
}

// A sync or push that ends well while its game's state is only held says so instead: nothing
// reports success (or "disabled") for what the disk did not take. A conflict stands, held or
// not: a launch must still wait for the player's choice.
std::expected<ipc::SyncOutcome, core::CoreError> settled(
    const SaveSync& sync, std::string_view slug,
    std::expected<ipc::SyncOutcome, core::CoreError> result) {
    if (!result || std::holds_alternative<ipc::SyncConflict>(*result)) {
        return result;
    }
    if (const auto held = sync.held().find(slug)) {
        if (auto stored = store_state(sync, slug, *held); !stored) {
            return std::unexpected(stored.error());
        }
    }
    return result;
}

// Nothing to upload: a waiting upload is over, also one that a push refused with the drive away
// left waiting when the game saved nothing on it.
std::expected<ipc::SyncOutcome, core::CoreError> up_to_date(const SaveSync& sync,
                                                            std::string_view slug,
                                                            SyncState& state) {
    if (state.queuedAt) {
        state.queuedAt.reset();
        if (auto stored = store_state(sync, slug, state); !stored) {
            return std::unexpected(stored.error());
        }
    }
    return ipc::SyncUpToDate{};
}

// The head of the state's slot in the listed slots; none when the slot is missing or empty.
std::optional<api::SaveRevision> head_of(const api::SaveSlotsResponse& slots,
                                         const SyncState& state) {
    for (const auto& slot : slots.slots) {
        if (slot.slot == state.slot) {
            return slot.head;
        }
    }
    return std::nullopt;
}

// Files that changed on another file system than the last sync's are not this computer's
// progress (a drive pulled and the game saving anew on the system disk, a folder reached
// through a link elsewhere): they meet the cloud head as a conflict for the player to settle,
// or are in step with it. Without a head there is nothing to settle them against.
std::expected<ipc::SyncOutcome, core::CoreError> meet_head(
    const SaveSync& sync, std::string_view slug, SyncState& state, const LocalSaves& local,
    const std::optional<api::SaveRevision>& head) {
    if (!head) {
        return std::unexpected(root_missing(local.root, sync.patience()));
    }
    const auto same = matches_head(sync, local, *head);
    if (!same) {
        return std::unexpected(same.error());
    }
    if (*same) {
        return record_in_step(sync, slug, state, local, *head);
    }
    return record_conflict(sync, slug, state, local, *head);
}

// The sync before a launch, on the prepared state and listing.
std::expected<ipc::SyncOutcome, core::CoreError> two_way_on(const SaveSync& sync,
                                                            const api::ApiClient* client,
                                                            std::string_view slug,
                                                            const AccountId& account,
                                                            Prepared& prepared) {
    auto& [state, location, local, found] = prepared;
    // The account is no longer the one signed in: a change here already its own waits for it,
    // and nothing else is recorded (a record this sync took goes back as found).
    const auto account_went = [&] {
        return !found && local_changed(state, local)
                   ? keep_waiting(sync, slug, state, account_gone())
                   : account_gone();
    };
    // The game would play for an account no longer signed in.
    if (!sync.still_signed_in(account)) {
        return std::unexpected(account_went());
    }
    if (client == nullptr) {
        return ipc::SyncOffline{};
    }
    auto slots = client->save_slots(slug);
    if (!slots) {
        if (slots.error().into_core().transient()) {
            return ipc::SyncOffline{};
        }
        // Another account signed in while the sync waited.
        if (api::is_account_changed(slots.error().code())) {
            return std::unexpected(account_went());
        }
        return std::unexpected(resolve_error(slots.error()));
    }
    const auto head = head_of(*slots, state);
    const bool cloud = head && state.baseRevisionId != head->id;
    const bool changed = local_changed(state, local);
    if (changed && on_other_file_system(state, local)) {
        return meet_head(sync, slug, state, local, head);
    }
    if (!cloud && !changed) {
        return up_to_date(sync, slug, state);
    }
    if (!cloud) {
        const auto result = upload(sync, *client, slug, state.slot, state.baseRevisionId, local);
        return apply_upload(sync, slug, state, local, result);
    }
    if (!changed) {
        auto downloaded =
            download(sync, *client, slug, *head, state, local, location, backup_before_download);
        if (!downloaded) {
            return std::unexpected(downloaded.error());
        }
        return ipc::SyncDownloaded{{}, downloaded->revisionId, downloaded->backup};
    }
    // Both moved, yet the head may hold these very files (this computer's own upload that it
    // could not record, or the same saves made elsewhere): then they are in step.
    return meet_head(sync, slug, state, local, head);
}

std::expected<ipc::SyncOutcome, core::CoreError> two_way(const SaveSync& sync,
                                                         const api::ApiClient* client,
                                                         std::string_view slug,
                                                         const AccountId& account) {
    auto prepared = prepare(sync, slug, false, account);
    if (!prepared) {
        return std::unexpected(prepared.error());
    }
    if (const auto* outcome = std::get_if<ipc::SyncOutcome>(&*prepared)) {
        return *outcome;
    }
    auto& on = std::get<Prepared>(*prepared);
    return unless_account_gone(sync, slug, on.found, two_way_on(sync, client, slug, account, on));
}

// The push has no head to hand: changed files on another file system fetch it to meet it, and
// wait, refused, while the server can't be reached.
std::expected<ipc::SyncOutcome, core::CoreError> push_from_other_file_system(
    const SaveSync& sync, const api::ApiClient* client, std::string_view slug, SyncState& state,
    const LocalSaves& local) {
    if (client == nullptr) {
        return std::unexpected(
            keep_waiting(sync, slug, state, root_missing(local.root, sync.patience())));
    }
    auto slots = client->save_slots(slug);
    if (!slots) {
        if (slots.error().into_core().transient()) {
            return std::unexpected(
                keep_waiting(sync, slug, state, root_missing(local.root, sync.patience())));
        }
        if (api::is_account_changed(slots.error().code())) {
            return std::unexpected(keep_waiting(sync, slug, state, resolve_error(slots.error())));
        }
        return std::unexpected(resolve_error(slots.error()));
    }
    auto met = meet_head(sync, slug, state, local, head_of(*slots, state));
    if (!met && met.error().code() == failures::root_missing.code) {
        return std::unexpected(keep_waiting(sync, slug, state, std::move(met.error())));
    }
    return met;
}

// The push, on the prepared state and listing.
std::expected<ipc::SyncOutcome, core::CoreError> one_way_on(const SaveSync& sync,
                                                            const api::ApiClient* client,
                                                            std::string_view slug,
                                                            Prepared& prepared) {
    auto& state = prepared.state;
    const auto& local = prepared.local;
    if (!local_changed(state, local)) {
        return up_to_date(sync, slug, state);
    }
    if (on_other_file_system(state, local)) {
        return push_from_other_file_system(sync, client, slug, state, local);
    }
    if (client == nullptr) {
        if (!state.queuedAt) {
            state.queuedAt = sync.clock().now_text();
        }
        if (auto stored = store_state(sync, slug, state); !stored) {
            return std::unexpected(stored.error());
        }
        return ipc::SyncQueued{};
    }
    const auto result = upload(sync, *client, slug, state.slot, state.baseRevisionId, local);
    return apply_upload(sync, slug, state, local, result);
}

std::expected<ipc::SyncOutcome, core::CoreError> one_way(const SaveSync& sync,
                                                         const api::ApiClient* client,
                                                         std::string_view slug, GameRuns runs,
                                                         const AccountId& account) {
    auto prepared = prepare(sync, slug, true, account,
                            runs == GameRuns::yes ? LeftReplace::hold : LeftReplace::put_back);
    if (!prepared) {
        return std::unexpected(prepared.error());
    }
    if (const auto* outcome = std::get_if<ipc::SyncOutcome>(&*prepared)) {
        return *outcome;
    }
    auto& on = std::get<Prepared>(*prepared);
    return unless_account_gone(sync, slug, on.found, one_way_on(sync, client, slug, on));
}

}  // namespace

std::expected<ipc::SyncOutcome, core::CoreError> sync(const SaveSync& sync,
                                                      const api::ApiClient* client,
                                                      std::string_view slug,
                                                      const AccountId& account) {
    const auto guard = lock_and_flush(sync);
    return settled(sync, slug, two_way(sync, client, slug, account));
}

std::expected<ipc::SyncOutcome, core::CoreError> push(const SaveSync& sync,
                                                      const api::ApiClient* client,
                                                      std::string_view slug, GameRuns runs,
                                                      const AccountId& account) {
    const auto guard = lock_and_flush(sync);
    return settled(sync, slug, one_way(sync, client, slug, runs, account));
}

std::optional<std::expected<ipc::SyncOutcome, core::CoreError>> push_unless_off(
    const SaveSync& sync, const api::ApiClient* client, std::string_view slug,
    const std::function<GameNow()>& now, const AccountId& account) {
    const auto guard = lock_and_flush(sync);
    const GameNow told = now();
    if (told.cloud_saves_off) {
        return std::nullopt;
    }
    return settled(sync, slug, one_way(sync, client, slug, told.runs, account));
}

}  // namespace saves::sync
