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

// The process is identified by pid and processStart together, so the two have to be taken from the
// same process and stored as a pair.
struct RunningSession {
    std::string id;
    std::string gameSlug;
    std::string gameId;
    std::string deviceId;
    std::uint32_t pid = 0;
    // Linux counts this in clock ticks since boot, so it can't be compared with the Ms fields, and
    // a value from before a reboot says nothing about a process running now.
    std::uint64_t processStart = 0;  // field 22 of /proc/{pid}/stat: tells a reused pid apart
    std::int64_t startedMs = 0;
    std::int64_t lastSeenMs = 0;
    bool skipCloudSaves = false;
    bool operator==(const RunningSession&) const = default;
};

// Has no pid or processStart, since a finished session has no process left to find.
struct LocalSession {
    std::string id;
    std::string gameSlug;
    std::string gameId;
    std::string deviceId;
    std::int64_t startedMs = 0;
    std::int64_t endedMs = 0;
    // Absence is the mark, not zero: a stored 0 counts as reported.
    std::optional<std::int64_t> syncedMs;  // absent while not yet reported to the server
    bool operator==(const LocalSession&) const = default;
};

struct ServerTotal {
    std::uint64_t totalSeconds = 0;
    std::optional<std::string> lastPlayedAt;
    std::int64_t fetchedMs = 0;
    bool operator==(const ServerTotal&) const = default;
};

// Equality depends on the order of running and sessions, but not on the order in which server was
// filled, because the map sorts by slug.
struct StoreFile {
    std::vector<RunningSession> running;
    std::vector<LocalSession> sessions;
    std::map<std::string, ServerTotal> server;  // by game slug; a repeated slug keeps the later
    bool operator==(const StoreFile&) const = default;
};

}  // namespace state

// The order listed here is the order of the keys written and of the elements in the array form. A
// file without skipCloudSaves still reads, with the flag false; any other missing key refuses the
// record.
template <>
inline constexpr auto json::record<state::RunningSession> =
    json::Record{"RunningSession",
                 json::required("id", &state::RunningSession::id),
                 json::required("gameSlug", &state::RunningSession::gameSlug),
                 json::required("gameId", &state::RunningSession::gameId),
                 json::required("deviceId", &state::RunningSession::deviceId),
                 json::required("pid", &state::RunningSession::pid),
                 json::required("processStart", &state::RunningSession::processStart),
                 json::required("startedMs", &state::RunningSession::startedMs),
                 json::required("lastSeenMs", &state::RunningSession::lastSeenMs),
                 json::defaulted("skipCloudSaves", &state::RunningSession::skipCloudSaves)};

// A missing syncedMs key and a null both read as not yet reported, and that state is written as
// null.
template <>
inline constexpr auto json::record<state::LocalSession> =
    json::Record{"LocalSession",
                 json::required("id", &state::LocalSession::id),
                 json::required("gameSlug", &state::LocalSession::gameSlug),
                 json::required("gameId", &state::LocalSession::gameId),
                 json::required("deviceId", &state::LocalSession::deviceId),
                 json::required("startedMs", &state::LocalSession::startedMs),
                 json::required("endedMs", &state::LocalSession::endedMs),
                 json::optional("syncedMs", &state::LocalSession::syncedMs)};

template <>
inline constexpr auto json::record<state::ServerTotal> =
    json::Record{"ServerTotal", json::required("totalSeconds", &state::ServerTotal::totalSeconds),
                 json::optional("lastPlayedAt", &state::ServerTotal::lastPlayedAt),
                 json::required("fetchedMs", &state::ServerTotal::fetchedMs)};

// An empty object reads as an empty store, since all three keys may be left off. The records
// inside keep their own rules, so {"sessions":[{}]} is refused for its missing keys.
template <>
inline constexpr auto json::record<state::StoreFile> =
    json::Record{"StoreFile", json::defaulted("running", &state::StoreFile::running),
                 json::defaulted("sessions", &state::StoreFile::sessions),
                 json::defaulted("server", &state::StoreFile::server)};

// Each record's codec is compiled once, in play_records.cpp.
extern template struct json::RecordCodec<state::RunningSession>;
// Including files rely on the instantiation in play_records.cpp, so a record added here needs its
// line there too, or linking can fail.
extern template struct json::RecordCodec<state::LocalSession>;
extern template struct json::RecordCodec<state::ServerTotal>;
extern template struct json::RecordCodec<state::StoreFile>;
