// A save conflict and the occasion of a sync as they reach the page. A game's sync state file
// keeps the conflict too, pretty-printed; the keys are the same.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "json/enumeration.h"
#include "json/record.h"
#include "wire/saves.h"

namespace ipc {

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

// The occasion on which a sync ran; written only.
enum class SyncPhase { before_launch, after_exit, resolve, queue };

}  // namespace ipc

template <>
inline constexpr auto json::enumeration<ipc::SyncPhase> = json::closed_enum<ipc::SyncPhase>(
    "SyncPhase", {"before-launch", "after-exit", "resolve", "queue"});

template <>
inline constexpr auto json::record<ipc::SaveSide> =
    json::Record{"SaveSide", json::optional("time", &ipc::SaveSide::time),
                 json::required("deviceName", &ipc::SaveSide::deviceName),
                 json::required("size", &ipc::SaveSide::size),
                 json::optional("revisionId", &ipc::SaveSide::revisionId)};

template <>
inline constexpr auto json::record<ipc::SaveConflictInfo> =
    json::Record{"SaveConflictInfo",
                 json::required("slot", &ipc::SaveConflictInfo::slot),
                 json::required("local", &ipc::SaveConflictInfo::local),
                 json::required("cloud", &ipc::SaveConflictInfo::cloud),
                 json::required("detectedAt", &ipc::SaveConflictInfo::detectedAt),
                 json::required("cloudHead", &ipc::SaveConflictInfo::cloudHead)};

// Each record's codec is compiled once, in save_conflict.cpp.
extern template struct json::RecordCodec<ipc::SaveSide>;
extern template struct json::RecordCodec<ipc::SaveConflictInfo>;
