// Records of the play-session store sessions.json: games running when the file was written,
// finished sessions (marked once reported), and the server's play-time totals per game.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "json/record.h"

namespace play {

struct RunningSession {
    std::string id;
    std::string gameSlug;
    std::string gameId;
    std::string deviceId;
    std::uint32_t pid = 0;
    std::uint64_t processStart = 0;  // field 22 of /proc/{pid}/stat: tells a reused pid apart
    std::int64_t startedMs = 0;
    std::int64_t lastSeenMs = 0;
    bool skipCloudSaves = false;
    // The signed-in person (their stable id) the game was launched for, whose play time it is;
    // none when nobody was signed in, and in files written before it was recorded.
    std::optional<std::string> accountId;
    bool operator==(const RunningSession&) const = default;
};

struct LocalSession {
    std::string id;
    std::string gameSlug;
    std::string gameId;
    std::string deviceId;
    std::int64_t startedMs = 0;
    std::int64_t endedMs = 0;
    std::optional<std::int64_t> syncedMs;  // absent while not yet reported to the server
    std::optional<std::string> accountId;  // the running session's, reported only as that account
    bool operator==(const LocalSession&) const = default;
};

struct ServerTotal {
    std::uint64_t totalSeconds = 0;
    std::optional<std::string> lastPlayedAt;
    std::int64_t fetchedMs = 0;
    bool operator==(const ServerTotal&) const = default;
};

struct StoreFile {
    std::vector<RunningSession> running;
    std::vector<LocalSession> sessions;
    std::map<std::string, ServerTotal> server;  // by game slug; a repeated slug keeps the later
    bool operator==(const StoreFile&) const = default;
};

}  // namespace play

template <>
inline constexpr auto json::record<play::RunningSession> =
    json::Record{"RunningSession",
                 json::required("id", &play::RunningSession::id),
                 json::required("gameSlug", &play::RunningSession::gameSlug),
                 json::required("gameId", &play::RunningSession::gameId),
                 json::required("deviceId", &play::RunningSession::deviceId),
                 json::required("pid", &play::RunningSession::pid),
                 json::required("processStart", &play::RunningSession::processStart),
                 json::required("startedMs", &play::RunningSession::startedMs),
                 json::required("lastSeenMs", &play::RunningSession::lastSeenMs),
                 json::defaulted("skipCloudSaves", &play::RunningSession::skipCloudSaves),
                 json::defaulted("accountId", &play::RunningSession::accountId, json::omit_none)};

template <>
inline constexpr auto json::record<play::LocalSession> =
    json::Record{"LocalSession",
                 json::required("id", &play::LocalSession::id),
                 json::required("gameSlug", &play::LocalSession::gameSlug),
                 json::required("gameId", &play::LocalSession::gameId),
                 json::required("deviceId", &play::LocalSession::deviceId),
                 json::required("startedMs", &play::LocalSession::startedMs),
                 json::required("endedMs", &play::LocalSession::endedMs),
                 json::optional("syncedMs", &play::LocalSession::syncedMs),
                 json::defaulted("accountId", &play::LocalSession::accountId, json::omit_none)};

template <>
inline constexpr auto json::record<play::ServerTotal> =
    json::Record{"ServerTotal", json::required("totalSeconds", &play::ServerTotal::totalSeconds),
                 json::optional("lastPlayedAt", &play::ServerTotal::lastPlayedAt),
                 json::required("fetchedMs", &play::ServerTotal::fetchedMs)};

template <>
inline constexpr auto json::record<play::StoreFile> =
    json::Record{"StoreFile", json::defaulted("running", &play::StoreFile::running),
                 json::defaulted("sessions", &play::StoreFile::sessions),
                 json::defaulted("server", &play::StoreFile::server)};

// Each record's codec is compiled once, in session_records.cpp.
extern template struct json::RecordCodec<play::RunningSession>;
extern template struct json::RecordCodec<play::LocalSession>;
extern template struct json::RecordCodec<play::ServerTotal>;
extern template struct json::RecordCodec<play::StoreFile>;
