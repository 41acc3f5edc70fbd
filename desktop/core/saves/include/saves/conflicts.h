// Resolving a recorded save conflict by the player's choice: keep this computer's saves, keep
// the cloud's, or keep both by storing this computer's saves in a new slot of their own.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/core_error.h"
#include "ipc/results.h"
#include "json/enumeration.h"
#include "saves/sync.h"
#include "saves/sync_state.h"

namespace api {
class ApiClient;
}

namespace saves::sync {

enum class ConflictResolution { keep_local, keep_cloud, keep_both };

// Every character outside a-z, 0-9 and '_' becomes one '-'.
std::string sanitize_name(std::string_view text);

// "{slot}-{device}-{date}" lower-cased and sanitised, cut to fit 64 bytes with "-{n}" for n >= 2.
std::string keep_both_slot(std::string_view slot, std::string_view device_name,
                           std::string_view date, std::uint32_t n);

// Acts on `account`'s record only: a conflict another account met on this computer is not its
// to settle ("no-conflict"), and nothing of that account's record is dropped for asking.
std::expected<ipc::SyncOutcome, core::CoreError> resolve(const SaveSync& sync,
                                                         const api::ApiClient& client,
                                                         std::string_view slug,
                                                         ConflictResolution choice,
                                                         const AccountId& account = {});

// The recorded conflict as the dialog shows it, with this computer's side looked at again.
// Files that changed since it was recorded (a play with cloud saves skipped) become its local
// side, recorded as `resolve` would when a choice found them, so that one choice acts on the
// sides the dialog then shows; a change after that is still refused by the choice. While the
// game runs, or with no save folder as it was, the record is answered as it stands (a choice
// says why it can't act). None when `account`'s record holds no conflict; another account's is
// read as never synced and stored by nothing here. `runs` is asked once the sync lock is held.
std::expected<std::optional<ipc::SaveConflictInfo>, core::CoreError> look_again(
    const SaveSync& sync, std::string_view slug, const std::function<GameRuns()>& runs,
    const AccountId& account = {});

}  // namespace saves::sync

template <>
inline constexpr auto json::enumeration<saves::sync::ConflictResolution> =
    json::closed_enum<saves::sync::ConflictResolution>("ConflictResolution",
                                                       {"keep_local", "keep_cloud", "keep_both"});
