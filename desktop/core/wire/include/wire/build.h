// Build, chunk-link, play-time and error records: the current build of a game, signed links to
// a build's chunks, finished play sessions reported to the server, and the server's refusal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "contracts/enums.h"
#include "contracts/envelope.h"
#include "json/record.h"

namespace api {

// Query of the current-build call; only converted into a value, so its pairs come out sorted
// (channel, then platform).
struct CurrentBuildQuery {
    contracts::Platform platform{};
    contracts::GameChannel channel{};
    bool operator==(const CurrentBuildQuery&) const = default;
};

struct CurrentBuildResponse {
    std::string buildId;
    std::string version;
    // Read by the envelope's own strict rules; verified later by the download engine.
    contracts::Envelope manifest;
    bool operator==(const CurrentBuildResponse&) const = default;
};

// The chunk-link call carries at most this many chunk digests; the client refuses more before
// asking, and the download engine asks in batches of this size.
inline constexpr std::size_t max_chunk_links_per_call = 256;

// Body of the chunk-link call: at most max_chunk_links_per_call chunk digests, enforced by the
// caller.
struct ChunkUrlsRequest {
    std::vector<std::string> sha256s;
    bool operator==(const ChunkUrlsRequest&) const = default;
};

struct ChunkUrlsResponse {
    std::map<std::string, std::string> urls;  // chunk digest to signed storage link
    std::string expiresAt;
    bool operator==(const ChunkUrlsResponse&) const = default;
};

struct PlaytimeSession {
    std::string id;
    std::string gameId;
    std::string startedAt;
    std::string endedAt;
    std::string deviceId;
    bool operator==(const PlaytimeSession&) const = default;
};

struct PlaytimeRequest {
    std::vector<PlaytimeSession> sessions;
    bool operator==(const PlaytimeRequest&) const = default;
};

struct PlaytimeResponse {
    std::uint64_t accepted = 0;
    bool operator==(const PlaytimeResponse&) const = default;
};

struct ApiErrorBody {
    std::string code;     // kebab-case, e.g. "save-conflict"
    std::string message;  // a sentence for the user
    bool operator==(const ApiErrorBody&) const = default;
};

struct ApiError {
    ApiErrorBody error;
    bool operator==(const ApiError&) const = default;
};

}  // namespace api

template <>
inline constexpr auto json::record<api::CurrentBuildQuery> =
    json::Record{"CurrentBuildQuery", json::required("platform", &api::CurrentBuildQuery::platform),
                 json::required("channel", &api::CurrentBuildQuery::channel)};

template <>
inline constexpr auto json::record<api::CurrentBuildResponse> = json::Record{
    "CurrentBuildResponse", json::required("buildId", &api::CurrentBuildResponse::buildId),
    json::required("version", &api::CurrentBuildResponse::version),
    json::required("manifest", &api::CurrentBuildResponse::manifest)};

template <>
inline constexpr auto json::record<api::ChunkUrlsRequest> =
    json::Record{"ChunkUrlsRequest", json::required("sha256s", &api::ChunkUrlsRequest::sha256s)};

template <>
inline constexpr auto json::record<api::ChunkUrlsResponse> =
    json::Record{"ChunkUrlsResponse", json::required("urls", &api::ChunkUrlsResponse::urls),
                 json::required("expiresAt", &api::ChunkUrlsResponse::expiresAt)};

template <>
inline constexpr auto json::record<api::PlaytimeSession> =
    json::Record{"PlaytimeSession",
                 json::required("id", &api::PlaytimeSession::id),
                 json::required("gameId", &api::PlaytimeSession::gameId),
                 json::required("startedAt", &api::PlaytimeSession::startedAt),
                 json::required("endedAt", &api::PlaytimeSession::endedAt),
                 json::required("deviceId", &api::PlaytimeSession::deviceId)};

template <>
inline constexpr auto json::record<api::PlaytimeRequest> =
    json::Record{"PlaytimeRequest", json::required("sessions", &api::PlaytimeRequest::sessions)};

template <>
inline constexpr auto json::record<api::PlaytimeResponse> =
    json::Record{"PlaytimeResponse", json::required("accepted", &api::PlaytimeResponse::accepted)};

template <>
inline constexpr auto json::record<api::ApiErrorBody> =
    json::Record{"ApiErrorBody", json::required("code", &api::ApiErrorBody::code),
                 json::required("message", &api::ApiErrorBody::message)};

template <>
inline constexpr auto json::record<api::ApiError> =
    json::Record{"ApiError", json::required("error", &api::ApiError::error)};

// Each record's codec is compiled once, in build.cpp.
extern template struct json::RecordCodec<api::CurrentBuildQuery>;
extern template struct json::RecordCodec<api::CurrentBuildResponse>;
extern template struct json::RecordCodec<api::ChunkUrlsRequest>;
extern template struct json::RecordCodec<api::ChunkUrlsResponse>;
extern template struct json::RecordCodec<api::PlaytimeSession>;
extern template struct json::RecordCodec<api::PlaytimeRequest>;
extern template struct json::RecordCodec<api::PlaytimeResponse>;
extern template struct json::RecordCodec<api::ApiErrorBody>;
extern template struct json::RecordCodec<api::ApiError>;
