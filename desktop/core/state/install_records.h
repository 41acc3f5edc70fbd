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
    std::string game_slug;  // equals the game folder's name
    std::string game_id;
    std::string build_id;
    std::string version;
    contracts::GameChannel channel = contracts::GameChannel::stable;
    contracts::Platform platform = contracts::this_platform;
    contracts::Envelope envelope;    // re-verified on every read
    std::uint64_t installed_at = 0;  // Unix seconds
    std::string swap_id;             // the swap that last wrote the record
    bool operator==(const InstalledState&) const = default;
};

struct SwapOp {
    std::string path;      // relative to the game folder, manifest path form
    std::string staged;    // relative to the game's .tovrin folder
    bool had_old = false;  // something stood at `path` just before the swap
    bool operator==(const SwapOp&) const = default;
};

struct Journal {
    std::string swap_id;  // equals new_state.swap_id
    std::vector<SwapOp> ops;
    std::vector<std::string> removes;
    InstalledState new_state;
    bool operator==(const Journal&) const = default;
};

}  // namespace state

template <>
inline constexpr auto json::record<state::InstalledState> =
    json::Record{"InstalledState",
                 json::required("schema", &state::InstalledState::schema),
                 json::required("gameSlug", &state::InstalledState::game_slug),
                 json::required("gameId", &state::InstalledState::game_id),
                 json::required("buildId", &state::InstalledState::build_id),
                 json::required("version", &state::InstalledState::version),
                 json::required("channel", &state::InstalledState::channel),
                 json::required("platform", &state::InstalledState::platform),
                 json::required("envelope", &state::InstalledState::envelope),
                 json::required("installedAt", &state::InstalledState::installed_at),
                 json::required("swapId", &state::InstalledState::swap_id)};

template <>
inline constexpr auto json::record<state::SwapOp> =
    json::Record{"SwapOp", json::required("path", &state::SwapOp::path),
                 json::required("staged", &state::SwapOp::staged),
                 json::required("hadOld", &state::SwapOp::had_old)};

template <>
inline constexpr auto json::record<state::Journal> =
    json::Record{"Journal", json::required("swapId", &state::Journal::swap_id),
                 json::required("ops", &state::Journal::ops),
                 json::required("removes", &state::Journal::removes),
                 json::required("newState", &state::Journal::new_state)};
