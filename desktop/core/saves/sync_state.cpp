// Sync state files, the states held while the disk refuses them, and the save root of a state.
#include "saves/sync_state.h"

#include <dirent.h>

#include <algorithm>

#include "api/client.h"
#include "contracts/encoding.h"
#include "files/answer_within.h"
#include "files/dir_stream.h"
#include "files/file_system.h"
#include "files/fsutil.h"
#include "files/utf8.h"
#include "folder_above.h"
#include "json/json.h"
#include "json/utf8.h"
#include "put_back.h"
#include "saves/archive.h"
#include "saves/failures.h"

namespace saves {
namespace {

// A sync state is a few kilobytes; anything far larger is not one.
constexpr std::uint64_t max_state_bytes = 4 * 1024 * 1024;

std::optional<net::HttpClient> build_storage() {
    auto client = api::build_plain_client(storage_timeout, false);
    if (!client) {
        return std::nullopt;
    }
    return std::move(*client);
}

// Whether the share a replace of `root` wrote on (`written_on`, the root's file system or, for a
// root it made, that of the folder above) is not mounted: the root is on another file system
// (or the nearest folder above it, while it isn't there), holds nothing, and no staging folder
// stands there. A share mounted anew may have another id, so what it holds decides.
bool share_away(const std::filesystem::path& root, const std::string& written_on) {
    auto now = root_file_system(root);
    if (!now) {
        if (const auto above = detail::folder_above(root)) {
            now = fsutil::file_system_of(above->fd.get());
            fsutil::answered();
        }
    }
    if (now == written_on) {
        return false;
    }
    std::error_code ec;
    bool empty = false;
    if (const fsutil::CallInFlight in_flight; !in_flight.refused()) {
        empty = !std::filesystem::exists(root, ec) ||
                std::filesystem::is_empty(roots::followed(root), ec);
    }
    fsutil::answered();
    return empty && !replace_staged(root);
}

// The refusal of a root whose put-back record can't be removed, for the reason `why`: said by
// the listing that met it and, before, by a status.
core::CoreError not_cleared(const std::filesystem::path& play_dir,
                            const std::filesystem::path& root, std::error_code why) {
    const auto path = detail::put_back_path(play_dir, root);
    return core::CoreError::from(failures::put_back_not_cleared,
                                 {core::utf8_lossy(path.native()), core::utf8_lossy(root.native()),
                                  core::CoreError::from_io(why).message()});
}

}  // namespace

void HeldStates::hold(std::string_view slug, SyncState state, std::error_code why) {
    const std::lock_guard lock(mutex_);
    states_.insert_or_assign(std::string(slug), Held{std::move(state), why});
}

void HeldStates::drop(std::string_view slug) {
    const std::lock_guard lock(mutex_);
    if (const auto found = states_.find(slug); found != states_.end()) {
        states_.erase(found);
    }
}

std::optional<SyncState> HeldStates::find(std::string_view slug) const {
    const std::lock_guard lock(mutex_);
    const auto found = states_.find(slug);
    if (found == states_.end()) {
        return std::nullopt;
    }
    return found->second.state;
}

std::optional<std::error_code> HeldStates::refusal(std::string_view slug) const {
    const std::lock_guard lock(mutex_);
    const auto found = states_.find(slug);
    if (found == states_.end()) {
        return std::nullopt;
    }
    return found->second.why;
}

std::vector<std::pair<std::string, SyncState>> HeldStates::all() const {
    const std::lock_guard lock(mutex_);
    std::vector<std::pair<std::string, SyncState>> held;
    for (const auto& [slug, entry] : states_) {
        held.emplace_back(slug, entry.state);
    }
    return held;
}

SaveSync::SaveSync(std::filesystem::path play_dir, std::string device_name,
                   std::optional<roots::SaveRootDirs> dirs,
                   std::shared_ptr<const auth::clock::Clock> clock, std::stop_token stop,
                   std::chrono::milliseconds answer_wait, SignedInNow signed_in)
    : play_dir_(std::move(play_dir)),
      device_name_(std::move(device_name)),
      dirs_(std::move(dirs)),
      clock_(std::move(clock)),
      storage_(build_storage()),
      stop_(std::move(stop)),
      answer_wait_(answer_wait),
      signed_in_(std::move(signed_in)) {}

std::filesystem::path sync::state_path(const std::filesystem::path& play_dir,
                                       std::string_view slug) {
    return play_dir / "saves" / (std::string(slug) + ".json");
}

std::filesystem::path sync::backups_dir(const SaveSync& sync, std::string_view slug) {
    return sync.play_dir() / "backups" / std::string(slug);
}

std::vector<Backup> sync::list_backups(const SaveSync& sync, std::string_view slug) {
    return backups::list(backups_dir(sync, slug));
}

SyncState sync::load_state(const SaveSync& sync, std::string_view slug) {
    if (auto held = sync.held().find(slug)) {
        return *std::move(held);
    }
    return stored_state(sync, slug);
}

SyncState sync::stored_state(const SaveSync& sync, std::string_view slug) {
    auto bytes = fsutil::read_bytes(state_path(sync.play_dir(), slug), max_state_bytes);
    if (!bytes) {
        return {};
    }
    auto state = json::read<SyncState>(*bytes);
    if (!state) {
        return {};
    }
    return *std::move(state);
}

core::CoreError sync::not_stored(const SaveSync& sync, std::string_view slug, std::error_code ec,
                                 const base::ErrorRow& full, const base::ErrorRow& other) {
    if (fsutil::is_disk_full(ec)) {
        const auto folder = state_path(sync.play_dir(), slug).parent_path();
        return core::CoreError::from(full, {core::utf8_lossy(folder.native()), slug});
    }
    return core::CoreError::from(other, {core::CoreError::from_io(ec).message(), slug});
}

std::expected<void, std::error_code> sync::write_state(const SaveSync& sync, std::string_view slug,
                                                       const SyncState& state) {
    const auto path = state_path(sync.play_dir(), slug);
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    auto written = ec ? std::expected<void, std::error_code>(std::unexpected(ec))
                      : fsutil::write_atomic(path, json::write(state, json::Style::pretty));
    // The newest state wins: a written one replaces whatever was held, a refused one is held.
    if (written) {
        sync.held().drop(slug);
    } else {
        sync.held().hold(slug, state, written.error());
    }
    return written;
}

std::expected<void, core::CoreError> sync::store_state(const SaveSync& sync, std::string_view slug,
                                                       const SyncState& state) {
    if (auto written = write_state(sync, slug, state); !written) {
        return std::unexpected(not_stored(sync, slug, written.error(),
                                          failures::state_not_stored_full,
                                          failures::state_not_stored));
    }
    return {};
}

std::vector<std::pair<std::string, std::error_code>> sync::write_held(const SaveSync& sync) {
    std::vector<std::pair<std::string, std::error_code>> refused;
    for (auto& [slug, state] : sync.held().all()) {
        if (auto written = write_state(sync, slug, state); !written) {
            refused.emplace_back(std::move(slug), written.error());  // it stays held
        }
    }
    return refused;
}

FifoLock::Guard sync::lock_and_flush(const SaveSync& sync) {
    auto guard = sync.sync_lock().lock();
    (void)write_held(sync);  // what stays held is said by the operation that meets it
    return guard;
}

namespace {

// The state's rules for this platform, when cloud saves are available for the game here.
const api::SaveLocation* location_of(const SaveSync& sync, const SyncState& state) {
    if (!state.rules || !state.platform || !sync.dirs() || !state.rules->enabled) {
        return nullptr;
    }
    const auto entry = state.rules->platforms.find(*state.platform);
    return entry == state.rules->platforms.end() ? nullptr : &entry->second;
}

}  // namespace

std::expected<FifoLock::Guard, core::CoreError> sync::hold_for_start(const SaveSync& sync,
                                                                     std::string_view slug) {
    auto guard = lock_and_flush(sync);
    // The root as the rules spell it, nothing looked at: the folder's own answer is not waited
    // for, only what was given up on there.
    const auto state = load_state(sync, slug);
    if (const auto* location = location_of(sync, state)) {
        const auto root = roots::expand(*sync.dirs(), location->root, state.rules->unity);
        if (root) {
            auto left = decide_left(*root, sync.patience(), sync.play_dir(), LeftReplace::start);
            if (left.refusal) {
                return std::unexpected(*std::move(left.refusal));
            }
        }
    }
    return guard;
}

std::expected<std::optional<sync::SaveRoots>, core::CoreError> sync::resolve_roots(
    const SaveSync& sync, const SyncState& state) {
    const auto* found = location_of(sync, state);
    if (found == nullptr) {
        return std::nullopt;
    }
    const auto& location = *found;
    auto root = roots::expand(*sync.dirs(), location.root, state.rules->unity);
    if (!root) {
        return std::unexpected(root.error());
    }
    // The check resolves every part of the root's path: on a drive that doesn't answer, it is
    // given up on after the bound, before anything else touches the folder.
    auto allowed = fsutil::answer_within(
        sync.patience(), *root,
        [dirs = *sync.dirs(), template_text = location.root, root = *root,
         launcher_data = sync.play_dir().parent_path()] {
            return roots::check_allowed(dirs, template_text, root, launcher_data);
        });
    if (!allowed) {
        return std::unexpected(root_not_answering(*root));
    }
    if (!*allowed) {
        return std::unexpected(allowed->error());
    }
    return SaveRoots{*std::move(root), location.include, location.exclude};
}

sync::LeftDecision sync::decide_left(const std::filesystem::path& root,
                                     const fsutil::Patience& patience,
                                     const std::filesystem::path& play_dir, LeftReplace left) {
    const auto refused = [](LeftAction action, core::CoreError why) {
        return LeftDecision{action, false, false, std::move(why)};
    };
    // Work given up on in the folder may still move a file there once its drive answers, and
    // nothing else acts there until it ends (it no longer counts once the launcher starts anew).
    if (patience.stuck && patience.stuck->contains(root)) {
        return refused(LeftAction::refuse,
                       left == LeftReplace::start
                           ? core::CoreError::from(failures::start_waits_for_folder,
                                                   {core::utf8_lossy(root.native())})
                           : root_not_answering(root));
    }
    if (left == LeftReplace::start) {
        return {};
    }
    // A replace given up before its files counted, maybe by a process gone since, is recorded on
    // the launcher's own disk; one a kill cut short left its staging folder.
    using detail::Found;
    const auto found = play_dir.empty()
                           ? detail::PutBackFound{}
                           : detail::find_put_back(play_dir, root,
                                                   left == LeftReplace::look ? detail::Repair::no
                                                                             : detail::Repair::yes);
    const bool recorded = found.found == Found::record;
    const bool stale = found.found == Found::another_root;
    const auto staged =
        fsutil::answer_within(patience, root, [root] { return replace_staged(root); });
    if (!staged) {
        return refused(LeftAction::refuse, root_not_answering(root));
    }
    if (left == LeftReplace::hold) {
        if (recorded || *staged) {
            return refused(
                LeftAction::refuse,
                core::CoreError::from(failures::put_back_waits, {core::utf8_lossy(root.native())}));
        }
        return {};
    }
    // While its share is not mounted the put-back waits, and nothing is listed, uploaded or made
    // at the bare mount point meanwhile, unless the player chose the cloud's save there.
    if (recorded && found.record.fileSystem) {
        auto away = fsutil::answer_within(
            patience, root,
            [root, written_on = *found.record.fileSystem] { return share_away(root, written_on); });
        if (!away) {
            return refused(LeftAction::refuse, root_not_answering(root));
        }
        if (*away && left == LeftReplace::cloud_chosen) {
            return {LeftAction::forget, false, true, std::nullopt};
        }
        if (*away) {
            return refused(LeftAction::wait, root_missing(root, patience));
        }
    }
    // A record that stays would undo a later download: the listing refuses once it has acted,
    // and a status, which moves nothing, says so from what the removal would meet.
    if (left == LeftReplace::look && (recorded || stale)) {
        if (const auto refused_by = detail::clear_refused(play_dir, root)) {
            return refused(LeftAction::refuse, not_cleared(play_dir, root, *refused_by));
        }
    }
    if (recorded || *staged) {
        return {LeftAction::put_back, recorded, recorded || stale, std::nullopt};
    }
    if (stale) {
        return {LeftAction::forget, false, true, std::nullopt};
    }
    return {};
}

std::expected<LocalSaves, core::CoreError> sync::list_root(const SaveRoots& location,
                                                           const fsutil::Patience& patience,
                                                           const std::filesystem::path& play_dir,
                                                           LeftReplace left) {
    // A root on a drive or share that doesn't answer is given up on after the bound, before
    // anything is put back there; the listing, which only reads, is waited for the same way.
    const std::filesystem::path& root = location.root;
    if (!fsutil::answer_within(patience, root, [root] { return root_file_system(root); })) {
        return std::unexpected(root_not_answering(root));
    }
    auto decided = decide_left(root, patience, play_dir, left);
    if (decided.refusal) {
        return std::unexpected(*std::move(decided.refusal));
    }
    // A drive that stops answering in the middle is waited for no longer: the put-back goes on
    // when it answers again, and the folder counts as stuck until then.
    if (decided.action == LeftAction::put_back) {
        const auto how = decided.recorded ? PutBack::counted_too : PutBack::as_journaled;
        auto recovered = fsutil::answer_within(patience, root,
                                               [root, how] { return recover_replace(root, how); });
        if (!recovered) {
            return std::unexpected(root_not_answering(root));
        }
        if (!*recovered) {
            return std::unexpected(recovered->error());
        }
    }
    // A record that stays would undo a later download: until it goes, this root's syncs stop.
    if (decided.drop_record) {
        if (auto cleared = detail::clear_put_back(play_dir, root); !cleared) {
            return std::unexpected(not_cleared(play_dir, root, cleared.error()));
        }
    }
    auto listed = fsutil::answer_within(patience, root, [location] {
        return fingerprint(location.root, location.include, location.exclude);
    });
    if (!listed) {
        return std::unexpected(root_not_answering(root));
    }
    return std::move(*listed);
}

std::expected<void, core::CoreError> sync::check_root(const SyncState& state,
                                                      const LocalSaves& local,
                                                      const fsutil::Patience& patience) {
    // The fingerprint tells files from none also in states from before the file system was
    // recorded, so a root gone missing is caught there too.
    const bool had_files = state.syncedFingerprint && *state.syncedFingerprint != empty_fingerprint;
    if (!had_files || !local.files.empty()) {
        return {};
    }
    const auto& now = local.fileSystem;
    if (now && (!state.syncedFileSystem || *now == *state.syncedFileSystem)) {
        return {};
    }
    return std::unexpected(root_missing(local.root, patience));
}

core::CoreError sync::root_missing(const std::filesystem::path& root,
                                   const fsutil::Patience& patience) {
    if (auto broken = dangling_link_refusal(root, patience)) {
        return *std::move(broken);
    }
    return core::CoreError::from(failures::root_missing, {core::utf8_lossy(root.native())});
}

core::CoreError sync::root_not_answering(const std::filesystem::path& root) {
    return core::CoreError::from(failures::root_not_answering, {core::utf8_lossy(root.native())});
}

core::CoreError sync::replaced_not_answering(const std::filesystem::path& root) {
    return core::CoreError::from(failures::replaced_not_answering,
                                 {core::utf8_lossy(root.native())});
}

bool sync::not_answering(const core::CoreError& error) {
    return error.code() == failures::root_not_answering.code;
}

std::optional<core::CoreError> sync::dangling_link_refusal(const std::filesystem::path& root,
                                                           const fsutil::Patience& patience) {
    // The dangling link with where it points, both found through the root's path.
    struct Found {
        std::filesystem::path link;
        std::filesystem::path target;
    };
    auto found = fsutil::answer_within(patience, root, [root]() -> std::optional<Found> {
        auto link = roots::dangling_link(root);
        if (!link) {
            return std::nullopt;
        }
        auto target = roots::real_path(*link);
        return Found{*std::move(link), std::move(target)};
    });
    if (!found) {
        return root_not_answering(root);
    }
    if (!*found) {
        return std::nullopt;
    }
    const auto& link = (**found).link;
    const auto folder = core::utf8_lossy(root.native());
    const auto target = core::utf8_lossy((**found).target.native());
    if (link.lexically_normal() == root.lexically_normal()) {
        return core::CoreError::from(failures::root_dangling_link, {folder, target});
    }
    return core::CoreError::from(failures::root_behind_dangling_link,
                                 {folder, core::utf8_lossy(link.native()), target});
}

bool sync::on_other_file_system(const SyncState& state, const LocalSaves& local) {
    return state.syncedFileSystem && local.fileSystem &&
           *local.fileSystem != *state.syncedFileSystem;
}

namespace {

// The state as never synced: only the slot and the game's rules stay.
void forget_sync(SyncState& state) {
    SyncState fresh;
    fresh.slot = std::move(state.slot);
    fresh.rules = std::move(state.rules);
    fresh.platform = std::move(state.platform);
    state = std::move(fresh);
}

}  // namespace

bool sync::forget_other_root(SyncState& state, const std::filesystem::path& root) {
    if (!state.syncedRoot || *state.syncedRoot == core::utf8_lossy(root.native())) {
        return false;
    }
    forget_sync(state);
    return true;
}

bool sync::belongs_to(const SyncState& state, const AccountId& account) {
    return !account || !state.account || state.account == account;
}

bool sync::take_for(SyncState& state, const AccountId& account) {
    if (!account || state.account == account) {
        return false;
    }
    if (state.account) {
        forget_sync(state);
    }
    state.account = account;
    return true;
}

void sync::take_as_never_synced(SyncState& state, const AccountId& account) {
    forget_sync(state);
    state.account = account;
}

std::expected<std::optional<sync::SaveRoots>, core::CoreError> sync::resolve_roots_forgetting_moved(
    const SaveSync& sync, std::string_view slug, SyncState& state) {
    auto roots = resolve_roots(sync, state);
    if (roots && *roots && forget_other_root(state, (**roots).root)) {
        (void)write_state(sync, slug, state);  // refused by the disk, it is held
    }
    return roots;
}

bool sync::conflict_files_unchanged(const SyncState& state, const LocalSaves& local) {
    return state.conflict && state.conflictFingerprint &&
           *state.conflictFingerprint == local.fingerprint &&
           state.conflictFileSystem == local.fileSystem;
}

void sync::clear_conflict(SyncState& state) {
    state.conflict.reset();
    state.conflictFingerprint.reset();
    state.conflictFileSystem.reset();
}

std::vector<std::string> list_states(const SaveSync& sync, const sync::AccountId& account) {
    const auto waits = [&account](const SyncState& state) {
        return state.queuedAt && sync::belongs_to(state, account);
    };
    std::vector<std::string> slugs;
    const auto folder = sync.play_dir() / "saves";
    const fsutil::DirStream dir = fsutil::open_dir(folder);
    if (!dir) {
        return slugs;
    }
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string_view name = entry->d_name;
        if (!json::is_valid_utf8(name) || !name.ends_with(".json")) {
            continue;
        }
        const auto slug = name.substr(0, name.size() - 5);
        if (!encoding::is_valid_slug(slug)) {
            continue;
        }
        if (waits(sync::load_state(sync, slug))) {
            slugs.emplace_back(slug);
        }
    }
    // A waiting upload the disk would not take may have no file that says so.
    for (const auto& [slug, state] : sync.held().all()) {
        if (waits(state) && std::ranges::find(slugs, slug) == slugs.end()) {
            slugs.push_back(slug);
        }
    }
    std::sort(slugs.begin(), slugs.end());
    return slugs;
}

}  // namespace saves
