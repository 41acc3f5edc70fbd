// The cloud-save engine of the play service and each game's sync state file: where it lies,
// loading (a damaged file reads as never synced) and storing it, the save root that a state's
// recorded rules give, and the games with an upload waiting.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "auth/clock.h"
#include "common/core_error.h"
#include "net/http_client.h"
#include "saves/backups.h"
#include "saves/fifo_lock.h"
#include "saves/roots.h"
#include "saves/sync_state_record.h"

namespace saves {

// The longest a storage transfer of one save archive may take.
inline constexpr std::chrono::seconds storage_timeout{600};

class SaveSync {
  public:
    // `stop`, requested at exit, ends an upload to the storage at once; the save then stays a
    // waiting upload for the next start.
    SaveSync(std::filesystem::path play_dir, std::string device_name,
             std::optional<roots::SaveRootDirs> dirs,
             std::shared_ptr<const auth::clock::Clock> clock, std::stop_token stop = {});

    const std::filesystem::path& play_dir() const { return play_dir_; }
    const std::string& device_name() const { return device_name_; }
    const std::optional<roots::SaveRootDirs>& dirs() const { return dirs_; }
    const auth::clock::Clock& clock() const { return *clock_; }
    // Absent only when the HTTP layer could not be set up; uploads then cannot be sent.
    const net::HttpClient* storage() const { return storage_ ? &*storage_ : nullptr; }
    const std::stop_token& stop_token() const { return stop_; }
    // Held by every sync, upload, conflict resolution and restore of every game.
    FifoLock& sync_lock() const { return sync_lock_; }

  private:
    std::filesystem::path play_dir_;
    std::string device_name_;
    std::optional<roots::SaveRootDirs> dirs_;
    std::shared_ptr<const auth::clock::Clock> clock_;
    std::optional<net::HttpClient> storage_;
    std::stop_token stop_;
    mutable FifoLock sync_lock_;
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

// The default state for a missing, unreadable or damaged file; never fails.
SyncState load_state(const SaveSync& sync, std::string_view slug);
std::expected<void, core::CoreError> store_state(const SaveSync& sync, std::string_view slug,
                                                 const SyncState& state);
// The same with the system's error as it is, for a caller that says more than "io".
std::expected<void, std::error_code> write_state(const SaveSync& sync, std::string_view slug,
                                                 const SyncState& state);
core::CoreError state_write_error(std::error_code ec);

// The save root of the state's recorded rules and platform; nothing when cloud saves are not
// available for the game here. A template that expands into a place no game may write to
// fails like an invalid one.
std::expected<std::optional<SaveRoots>, core::CoreError> resolve_roots(const SaveSync& sync,
                                                                       const SyncState& state);

// Lists the save root for a sync, after putting back a replace of it that a kill cut short
// (the listing must never see half of one). Only under the sync lock.
std::expected<LocalSaves, core::CoreError> list_root(const SaveRoots& location);

// Refuses ("save-root-missing") a listing that found nothing where the last sync saw files,
// when the root is gone or is a folder on another file system than then: a drive that is away
// (its mount point removed, or bare), not the player deleting every save. Nothing may be
// uploaded from it or written into it. A root never synced with files, or emptied on its own
// file system, passes. Every caller that syncs a listing checks it.
std::expected<void, core::CoreError> check_root(const SyncState& state, const LocalSaves& local);

}  // namespace sync

// Slugs of the games whose state has an upload waiting, in byte order.
std::vector<std::string> list_states(const SaveSync& sync);

}  // namespace saves
