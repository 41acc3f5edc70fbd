// Records of the play-session store sessions.json: games running when the file was written,
// finished sessions (marked once reported), and the server's play-time totals per game.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "json/record.h"

namespace state {

// Equality is defaulted, so it compares each field, last_seen_ms included: two copies of one
// session that differ only in when it was last seen are unequal.
struct RunningSession {
    std::string id;
    std::string game_slug;
    std::string game_id;
    std::string device_id;
    std::uint32_t pid = 0;
    // Linux counts this in clock ticks since boot, so it can't be compared with started_ms, and it
    // identifies a process only together with pid and within one boot.
    std::uint64_t process_start = 0;  // field 22 of /proc/{pid}/stat: tells a reused pid apart
    std::int64_t started_ms = 0;
    std::int64_t last_seen_ms = 0;
    bool skip_cloud_saves = false;
    bool operator==(const RunningSession&) const = default;
};

struct LocalSession {
    std::string id;
    std::string game_slug;
    std::string game_id;
    std::string device_id;
    std::int64_t started_ms = 0;
    std::int64_t ended_ms = 0;
    std::optional<std::int64_t> synced_ms;  // absent while not yet reported to the server
    bool operator==(const LocalSession&) const = default;
};

struct ServerTotal {
    // Whole seconds, while LocalSession keeps milliseconds: a session from 1000 to 61000 ms adds
    // 60 here, so divide the difference by 1000 before combining the two.
    std::uint64_t total_seconds = 0;
    // Kept as text, unlike the integer fetched_ms beside it, so the two can't be compared without
    // parsing this one first.
    std::optional<std::string> last_played_at;
    std::int64_t fetched_ms = 0;
    bool operator==(const ServerTotal&) const = default;
};

// Equality depends on order in the two vectors, so the same sessions listed differently make
// unequal stores. The map is sorted by slug, so insertion order makes no difference there.
struct StoreFile {
    std::vector<RunningSession> running;
    std::vector<LocalSession> sessions;
    std::map<std::string, ServerTotal> server;  // by game slug; a repeated slug keeps the later
    bool operator==(const StoreFile&) const = default;
};

}  // namespace state

// The quoted keys are the file format: a member can be renamed freely, but changing a key stops
// existing files from matching. A field added to the struct needs its entry here too.
template <>
inline constexpr auto json::record<state::RunningSession> =
    json::Record{"RunningSession",
                 json::required("id", &state::RunningSession::id),
                 json::required("gameSlug", &state::RunningSession::game_slug),
                 json::required("gameId", &state::RunningSession::game_id),
                 json::required("deviceId", &state::RunningSession::device_id),
                 json::required("pid", &state::RunningSession::pid),
                 json::required("processStart", &state::RunningSession::process_start),
                 json::required("startedMs", &state::RunningSession::started_ms),
                 json::required("lastSeenMs", &state::RunningSession::last_seen_ms),
                 json::defaulted("skipCloudSaves", &state::RunningSession::skip_cloud_saves)};

// Both ends are required because a finished session has them, while syncedMs pairs with the
// std::optional member so that its absence keeps a meaning of its own.
template <>
inline constexpr auto json::record<state::LocalSession> =
    json::Record{"LocalSession",
                 json::required("id", &state::LocalSession::id),
                 json::required("gameSlug", &state::LocalSession::game_slug),
                 json::required("gameId", &state::LocalSession::game_id),
                 json::required("deviceId", &state::LocalSession::device_id),
                 json::required("startedMs", &state::LocalSession::started_ms),
                 json::required("endedMs", &state::LocalSession::ended_ms),
                 json::optional("syncedMs", &state::LocalSession::synced_ms)};

template <>
inline constexpr auto json::record<state::ServerTotal> =
    json::Record{"ServerTotal", json::required("totalSeconds", &state::ServerTotal::total_seconds),
                 json::optional("lastPlayedAt", &state::ServerTotal::last_played_at),
                 json::required("fetchedMs", &state::ServerTotal::fetched_ms)};

// Each section is listed as defaulted rather than required, and the member defaults are empty
// containers.
template <>
inline constexpr auto json::record<state::StoreFile> =
    json::Record{"StoreFile", json::defaulted("running", &state::StoreFile::running),
                 json::defaulted("sessions", &state::StoreFile::sessions),
                 json::defaulted("server", &state::StoreFile::server)};
