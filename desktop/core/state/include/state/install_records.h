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

namespace state {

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

}  // namespace state

template <>
inline constexpr auto json::record<state::InstalledState> =
    json::Record{"InstalledState",
                 json::required("schema", &state::InstalledState::schema),
                 json::required("gameSlug", &state::InstalledState::gameSlug),
                 json::required("gameId", &state::InstalledState::gameId),
                 json::required("buildId", &state::InstalledState::buildId),
                 json::required("version", &state::InstalledState::version),
                 json::required("channel", &state::InstalledState::channel),
                 json::required("platform", &state::InstalledState::platform),
                 json::required("envelope", &state::InstalledState::envelope),
                 json::required("installedAt", &state::InstalledState::installedAt),
                 json::required("swapId", &state::InstalledState::swapId)};

template <>
inline constexpr auto json::record<state::SwapOp> =
    json::Record{"SwapOp", json::required("path", &state::SwapOp::path),
                 json::required("staged", &state::SwapOp::staged),
                 json::required("hadOld", &state::SwapOp::hadOld)};

template <>
inline constexpr auto json::record<state::Journal> =
    json::Record{"Journal", json::required("swapId", &state::Journal::swapId),
                 json::required("ops", &state::Journal::ops),
                 json::required("removes", &state::Journal::removes),
                 json::required("newState", &state::Journal::newState)};

// Each record's codec is compiled once, in install_records.cpp.
extern template struct json::RecordCodec<state::InstalledState>;
extern template struct json::RecordCodec<state::SwapOp>;
extern template struct json::RecordCodec<state::Journal>;
