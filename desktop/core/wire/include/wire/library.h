// Library records: the answer of the library call, one entry per owned game, and the server's
// play-time summary of a game.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "json/record.h"
#include "wire/ownership.h"

namespace api {

struct Playtime {
    std::uint64_t totalSeconds = 0;
    std::optional<std::string> lastPlayedAt;
    bool operator==(const Playtime&) const = default;
};

struct LibraryEntry {
    LibraryGame game;
    std::optional<Ownership> ownership;
    // Platform text to that platform's channel builds. Keys are free text, never matched
    // against the platform names; a key repeated in the answer keeps its later list.
    std::map<std::string, std::vector<ChannelBuild>> channels;
    Playtime playtime;
    bool cloudSaves = false;  // the server's flag; not the catalogue's cloud-save rules
    bool operator==(const LibraryEntry&) const = default;
};

struct LibraryResponse {
    std::vector<LibraryEntry> items;
    bool operator==(const LibraryResponse&) const = default;
};

}  // namespace api

template <>
inline constexpr auto json::record<api::Playtime> =
    json::Record{"Playtime", json::required("totalSeconds", &api::Playtime::totalSeconds),
                 json::optional("lastPlayedAt", &api::Playtime::lastPlayedAt)};

template <>
inline constexpr auto json::record<api::LibraryEntry> =
    json::Record{"LibraryEntry",
                 json::required("game", &api::LibraryEntry::game),
                 json::optional("ownership", &api::LibraryEntry::ownership),
                 json::required("channels", &api::LibraryEntry::channels),
                 json::required("playtime", &api::LibraryEntry::playtime),
                 json::required("cloudSaves", &api::LibraryEntry::cloudSaves)};

template <>
inline constexpr auto json::record<api::LibraryResponse> =
    json::Record{"LibraryResponse", json::required("items", &api::LibraryResponse::items)};
