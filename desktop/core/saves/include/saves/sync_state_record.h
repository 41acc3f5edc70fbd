// The record of a game's save sync state file (pretty JSON): the revision the local saves
// last agreed with, the rules in use, a waiting upload, a conflict and the last error.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "ipc/save_conflict.h"
#include "json/record.h"
#include "wire/cloud_saves.h"

namespace saves {

inline constexpr std::string_view default_save_slot = "default";

struct SyncState {
    std::string slot{default_save_slot};
    std::optional<std::string> baseRevisionId;
    std::optional<std::string> syncedFingerprint;
    std::optional<std::string> syncedAt;
    std::optional<api::CloudSaves> rules;
    std::optional<std::string> platform;  // the key of `rules.platforms` in use
    std::optional<std::string> queuedAt;
    std::optional<ipc::SaveConflictInfo> conflict;
    std::optional<std::string> lastError;  // plain text
    // The file system that held the save root at the last upload or download, as
    // `fsutil::file_system` names it: an empty root on another one is a drive that is away.
    // Absent when the root wasn't there, and in files written before it was recorded.
    std::optional<std::string> syncedFileSystem;
    // The save root the last upload or download was made in (or a conflict was found in, at
    // its first sync), as text: what was synced belongs to that folder, and a root the rules
    // move elsewhere counts as never synced. Absent in files written before it was recorded.
    std::optional<std::string> syncedRoot;
    // What the recorded conflict was found on: the listed files' fingerprint and the file system
    // of their root (absent when the root wasn't there). A choice acts only on these very files;
    // a conflict stored without them (from before they were recorded) counts as changed since.
    std::optional<std::string> conflictFingerprint;
    std::optional<std::string> conflictFileSystem;
    // The account whose record this is (the signed-in person's stable id, their identity's
    // subject): another account signed in on this computer meets the save folder as one it never
    // synced. Absent in files written before it was recorded; such a state is taken by whichever
    // account syncs next.
    std::optional<std::string> account;
    bool operator==(const SyncState&) const = default;
};

}  // namespace saves

// Every field may be left off (also at the end of the array form) and takes the default state.
// `syncedFileSystem`, `syncedRoot`, `conflictFingerprint`, `conflictFileSystem` and `account`
// came later: they are written only when known, so a state without them keeps the form that
// earlier versions read and write (which ignore keys they don't know).
template <>
inline constexpr auto json::record<saves::SyncState> = json::Record{
    "SyncState",
    json::defaulted("slot", &saves::SyncState::slot),
    json::defaulted("baseRevisionId", &saves::SyncState::baseRevisionId),
    json::defaulted("syncedFingerprint", &saves::SyncState::syncedFingerprint),
    json::defaulted("syncedAt", &saves::SyncState::syncedAt),
    json::defaulted("rules", &saves::SyncState::rules),
    json::defaulted("platform", &saves::SyncState::platform),
    json::defaulted("queuedAt", &saves::SyncState::queuedAt),
    json::defaulted("conflict", &saves::SyncState::conflict),
    json::defaulted("lastError", &saves::SyncState::lastError),
    json::defaulted("syncedFileSystem", &saves::SyncState::syncedFileSystem, json::omit_none),
    json::defaulted("syncedRoot", &saves::SyncState::syncedRoot, json::omit_none),
    json::defaulted("conflictFingerprint", &saves::SyncState::conflictFingerprint, json::omit_none),
    json::defaulted("conflictFileSystem", &saves::SyncState::conflictFileSystem, json::omit_none),
    json::defaulted("account", &saves::SyncState::account, json::omit_none)};

// The codec is compiled once, in sync_state_record.cpp.
extern template struct json::RecordCodec<saves::SyncState>;
