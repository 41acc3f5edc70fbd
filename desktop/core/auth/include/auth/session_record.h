// The stored sign-in: who is signed in, the client it was made for and its tokens, as compact
// JSON. It is the plaintext the token store protects.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "json/error.h"
#include "json/record.h"
#include "wire/user.h"

namespace auth {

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

}  // namespace auth

// In the array form the access token and its expiry may be left off; the refresh token may be
// null but not left off.
template <>
inline constexpr auto json::record<auth::Session> =
    json::Record{"Session",
                 json::required("person", &auth::Session::person),
                 json::required("clientId", &auth::Session::clientId),
                 json::optional("refreshToken", &auth::Session::refreshToken),
                 json::defaulted("accessToken", &auth::Session::accessToken),
                 json::defaulted("accessExpiresAt", &auth::Session::accessExpiresAt)};

// The codec is compiled once, in session_record.cpp.
extern template struct json::RecordCodec<auth::Session>;
