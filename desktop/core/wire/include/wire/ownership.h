// Library game, ownership and claim records: the game of a library entry, how the user came to
// own it, the current build of each release channel, and the answer of the claim call.
#pragma once

#include <optional>
#include <string>

#include "contracts/enums.h"
#include "json/record.h"
#include "wire/enums.h"

namespace api {

struct LibraryGame {
    std::string id;
    std::string slug;
    std::string title;
    std::optional<std::string> iconUrl;
    std::optional<std::string> capsuleUrl;
    bool operator==(const LibraryGame&) const = default;
};

struct Ownership {
    OwnershipSource source{};
    std::string acquiredAt;  // as the server states it; not checked as a timestamp
    bool betaAccess = false;
    bool operator==(const Ownership&) const = default;
};

struct ChannelBuild {
    contracts::GameChannel channel{};
    std::string buildId;
    std::string version;
    bool operator==(const ChannelBuild&) const = default;
};

// The short reference to a game inside the claim answer.
struct GameRef {
    std::string id;
    std::string slug;
    std::string title;
    bool operator==(const GameRef&) const = default;
};

// The answer of the claim call.
struct OwnershipResponse {
    GameRef game;
    OwnershipSource source{};
    std::string acquiredAt;
    bool operator==(const OwnershipResponse&) const = default;
};

}  // namespace api

template <>
inline constexpr auto json::record<api::LibraryGame> =
    json::Record{"LibraryGame",
                 json::required("id", &api::LibraryGame::id),
                 json::required("slug", &api::LibraryGame::slug),
                 json::required("title", &api::LibraryGame::title),
                 json::optional("iconUrl", &api::LibraryGame::iconUrl),
                 json::optional("capsuleUrl", &api::LibraryGame::capsuleUrl)};

template <>
inline constexpr auto json::record<api::Ownership> =
    json::Record{"Ownership", json::required("source", &api::Ownership::source),
                 json::required("acquiredAt", &api::Ownership::acquiredAt),
                 json::required("betaAccess", &api::Ownership::betaAccess)};

template <>
inline constexpr auto json::record<api::ChannelBuild> =
    json::Record{"ChannelBuild", json::required("channel", &api::ChannelBuild::channel),
                 json::required("buildId", &api::ChannelBuild::buildId),
                 json::required("version", &api::ChannelBuild::version)};

template <>
inline constexpr auto json::record<api::GameRef> = json::Record{
    "GameRef", json::required("id", &api::GameRef::id), json::required("slug", &api::GameRef::slug),
    json::required("title", &api::GameRef::title)};

template <>
inline constexpr auto json::record<api::OwnershipResponse> =
    json::Record{"OwnershipResponse", json::required("game", &api::OwnershipResponse::game),
                 json::required("source", &api::OwnershipResponse::source),
                 json::required("acquiredAt", &api::OwnershipResponse::acquiredAt)};
