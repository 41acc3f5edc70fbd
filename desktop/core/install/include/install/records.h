// Records of a game folder's .tovrin folder: installed.json (`InstalledState`, the proof that
// the folder holds an installed game, with the signed manifest it came from) and journal.json
// (`Journal`, a swap in progress). Every field is required; the envelope keeps its own strict
// rules.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "contracts/enums.h"
#include "contracts/envelope.h"
#include "json/record.h"

namespace install {

inline constexpr std::uint32_t installed_state_schema = 1;

struct InstalledState {
    std::uint32_t schema = installed_state_schema;
    std::string gameSlug;  // equals the game folder's name
    std::string gameId;
    std::string buildId;
    std::string version;
    contracts::GameChannel channel = contracts::GameChannel::stable;
    contracts::Platform platform = contracts::this_platform;
    contracts::Envelope envelope;   // re-verified on every read
    std::uint64_t installedAt = 0;  // Unix seconds
    std::string swapId;             // the swap that last wrote the record
    bool operator==(const InstalledState&) const = default;
};

struct SwapOp {
    std::string path;     // relative to the game folder, manifest path form
    std::string staged;   // relative to the game's .tovrin folder
    bool hadOld = false;  // something stood at `path` just before the swap
    bool operator==(const SwapOp&) const = default;
};

struct Journal {
    std::string swapId;  // equals newState.swapId
    std::vector<SwapOp> ops;
    std::vector<std::string> removes;
    InstalledState newState;
    bool operator==(const Journal&) const = default;
};

}  // namespace install

template <>
inline constexpr auto json::record<install::InstalledState> =
    json::Record{"InstalledState",
                 json::required("schema", &install::InstalledState::schema),
                 json::required("gameSlug", &install::InstalledState::gameSlug),
                 json::required("gameId", &install::InstalledState::gameId),
                 json::required("buildId", &install::InstalledState::buildId),
                 json::required("version", &install::InstalledState::version),
                 json::required("channel", &install::InstalledState::channel),
                 json::required("platform", &install::InstalledState::platform),
                 json::required("envelope", &install::InstalledState::envelope),
                 json::required("installedAt", &install::InstalledState::installedAt),
                 json::required("swapId", &install::InstalledState::swapId)};

template <>
inline constexpr auto json::record<install::SwapOp> =
    json::Record{"SwapOp", json::required("path", &install::SwapOp::path),
                 json::required("staged", &install::SwapOp::staged),
                 json::required("hadOld", &install::SwapOp::hadOld)};

template <>
inline constexpr auto json::record<install::Journal> =
    json::Record{"Journal", json::required("swapId", &install::Journal::swapId),
                 json::required("ops", &install::Journal::ops),
                 json::required("removes", &install::Journal::removes),
                 json::required("newState", &install::Journal::newState)};

// Each record's codec is compiled once, in records.cpp.
extern template struct json::RecordCodec<install::InstalledState>;
extern template struct json::RecordCodec<install::SwapOp>;
extern template struct json::RecordCodec<install::Journal>;
