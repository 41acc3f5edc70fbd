// Records of a game's save sync state file, and of a save conflict and the occasion of a sync
// as they reach the page. The file form is pretty, the page's compact; keys are the same.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "json/enumeration.h"
#include "json/record.h"
#include "wire/cloud_saves.h"
#include "wire/saves.h"

namespace state {

inline constexpr std::string_view default_save_slot = "default";

struct SaveSide {
    std::optional<std::string> time;  // newest local change, or the revision's createdAt
    std::string deviceName;
    std::uint64_t size = 0;
    std::optional<std::string> revisionId;  // the cloud side's revision
    bool operator==(const SaveSide&) const = default;
};

struct SaveConflictInfo {
    std::string slot;
    SaveSide local;
    SaveSide cloud;
    std::string detectedAt;
    api::SaveRevision cloudHead;
    bool operator==(const SaveConflictInfo&) const = default;
};

struct SyncState {
    std::string slot{default_save_slot};
    std::optional<std::string> baseRevisionId;
    std::optional<std::string> syncedFingerprint;
    std::optional<std::string> syncedAt;
    std::optional<api::CloudSaves> rules;
    std::optional<std::string> platform;  // the key of `rules.platforms` in use
    std::optional<std::string> queuedAt;
    std::optional<SaveConflictInfo> conflict;
    std::optional<std::string> lastError;  // plain text
    bool operator==(const SyncState&) const = default;
};

// The occasion on which a sync ran; written only.
enum class SyncPhase { before_launch, after_exit, resolve, queue };

}  // namespace state

template <>
inline constexpr auto json::enumeration<state::SyncPhase> = json::closed_enum<state::SyncPhase>(
    "SyncPhase", {"before-launch", "after-exit", "resolve", "queue"});

template <>
inline constexpr auto json::record<state::SaveSide> =
    json::Record{"SaveSide", json::optional("time", &state::SaveSide::time),
                 json::required("deviceName", &state::SaveSide::deviceName),
                 json::required("size", &state::SaveSide::size),
                 json::optional("revisionId", &state::SaveSide::revisionId)};

template <>
inline constexpr auto json::record<state::SaveConflictInfo> =
    json::Record{"SaveConflictInfo",
                 json::required("slot", &state::SaveConflictInfo::slot),
                 json::required("local", &state::SaveConflictInfo::local),
                 json::required("cloud", &state::SaveConflictInfo::cloud),
                 json::required("detectedAt", &state::SaveConflictInfo::detectedAt),
                 json::required("cloudHead", &state::SaveConflictInfo::cloudHead)};

// Every field may be left off (also at the end of the array form) and takes the default state.
template <>
inline constexpr auto json::record<state::SyncState> =
    json::Record{"SyncState",
                 json::defaulted("slot", &state::SyncState::slot,
                                 [] { return std::string(state::default_save_slot); }),
                 json::defaulted("baseRevisionId", &state::SyncState::baseRevisionId),
                 json::defaulted("syncedFingerprint", &state::SyncState::syncedFingerprint),
                 json::defaulted("syncedAt", &state::SyncState::syncedAt),
                 json::defaulted("rules", &state::SyncState::rules),
                 json::defaulted("platform", &state::SyncState::platform),
                 json::defaulted("queuedAt", &state::SyncState::queuedAt),
                 json::defaulted("conflict", &state::SyncState::conflict),
                 json::defaulted("lastError", &state::SyncState::lastError)};
