// Records that the sign-in and offline subsystem keeps in files of its own: a cached server
// answer (`Entry`), a game's last fetched news (`CachedNews`) and the stored sign-in
// (`Session`, the plaintext the token store protects). All are compact JSON text.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/error.h"
#include "json/record.h"
#include "json/value.h"
#include "wire/news.h"
#include "wire/user.h"

namespace state {

struct Entry {
    std::string cachedAt;  // timestamp text as the cache wrote it
    json::Value data;      // the answer as read; null is a value here
    bool operator==(const Entry&) const = default;

    static std::string serialize(std::string_view cached_at, const json::Value& data);
    static std::expected<Entry, json::Error> deserialize(std::string_view text);
};

struct CachedNews {
    std::vector<api::NewsPost> posts;  // in the order fetched
    std::string fetchedAt;
    bool operator==(const CachedNews&) const = default;

    static std::string serialize(const std::vector<api::NewsPost>& posts,
                                 std::string_view fetched_at);
    static std::expected<CachedNews, json::Error> deserialize(std::string_view text);
};

struct Session {
    api::Person person;
    std::string clientId;
    std::optional<std::string> refreshToken;
    std::optional<std::string> accessToken;
    std::optional<std::int64_t> accessExpiresAt;  // Unix seconds; absent: no known lifetime
    bool operator==(const Session&) const = default;

    std::string serialize() const;
    static std::expected<Session, json::Error> deserialize(std::string_view text);
};

}  // namespace state

template <>
inline constexpr auto json::record<state::Entry> =
    json::Record{"Entry", json::required("cachedAt", &state::Entry::cachedAt),
                 json::required("data", &state::Entry::data)};

template <>
inline constexpr auto json::record<state::CachedNews> =
    json::Record{"CachedNews", json::required("posts", &state::CachedNews::posts),
                 json::required("fetchedAt", &state::CachedNews::fetchedAt)};

// In the array form the access token and its expiry may be left off; the refresh token may be
// null but not left off.
template <>
inline constexpr auto json::record<state::Session> =
    json::Record{"Session",
                 json::required("person", &state::Session::person),
                 json::required("clientId", &state::Session::clientId),
                 json::optional("refreshToken", &state::Session::refreshToken),
                 json::defaulted("accessToken", &state::Session::accessToken),
                 json::defaulted("accessExpiresAt", &state::Session::accessExpiresAt)};
