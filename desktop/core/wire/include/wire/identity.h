// Identity-provider documents: discovery, key set, token answers and token errors, read from
// the provider's answers and never stored; and the server's desktop sign-in settings, picked
// leniently out of any JSON answer.
//
// Keys keep the standards' snake_case. Besides the required fields every field is defaulted, so
// an array form may stop after the last required field.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/error.h"
#include "json/record.h"

namespace api {

// One public key of the key set; texts are handed over exactly as received (no base64url
// decoding here).
struct Jwk {
    std::string kty;
    std::optional<std::string> kid;
    std::optional<std::string> alg;
    std::optional<std::string> use;
    std::optional<std::string> crv;
    std::optional<std::string> n;
    std::optional<std::string> e;
    std::optional<std::string> x;
    std::optional<std::string> y;
    bool operator==(const Jwk&) const = default;
};

struct Jwks {
    std::vector<Jwk> keys;
    bool operator==(const Jwks&) const = default;
};

struct Discovery {
    std::string issuer;
    std::string authorization_endpoint;
    std::string token_endpoint;
    std::string jwks_uri;
    std::optional<std::string> revocation_endpoint;
    // Absent or null is no list; an empty array is an empty list (and so lacks "S256").
    std::optional<std::vector<std::string>> code_challenge_methods_supported;
    bool operator==(const Discovery&) const = default;
};

struct TokenResponse {
    std::string access_token;
    std::optional<std::int64_t> expires_in;  // exactly as sent, zero and negative included
    std::optional<std::string> refresh_token;
    std::optional<std::string> id_token;
    bool operator==(const TokenResponse&) const = default;
};

struct TokenError {
    std::string error;  // empty when the provider sent none
    std::optional<std::string> error_description;
    bool operator==(const TokenError&) const = default;
};

// The server's sign-in settings for desktop clients, as derived values.
struct DesktopAuthConfig {
    std::string issuer;                   // empty when the answer has no string issuer
    std::optional<std::string> clientId;  // none for a missing, empty or non-string value
    std::optional<std::string> scopes;    // a string unchanged, or an array's strings joined
    bool operator==(const DesktopAuthConfig&) const = default;
};

// Picks the three values out of the answer body; fails only when the body is not JSON text.
std::expected<DesktopAuthConfig, json::Error> read_desktop_auth_config(std::string_view body);

}  // namespace api

template <>
inline constexpr auto json::record<api::Jwk> = json::Record{"Jwk",
                                                            json::defaulted("kty", &api::Jwk::kty),
                                                            json::defaulted("kid", &api::Jwk::kid),
                                                            json::defaulted("alg", &api::Jwk::alg),
                                                            json::defaulted("use", &api::Jwk::use),
                                                            json::defaulted("crv", &api::Jwk::crv),
                                                            json::defaulted("n", &api::Jwk::n),
                                                            json::defaulted("e", &api::Jwk::e),
                                                            json::defaulted("x", &api::Jwk::x),
                                                            json::defaulted("y", &api::Jwk::y)};

template <>
inline constexpr auto json::record<api::Jwks> =
    json::Record{"Jwks", json::defaulted("keys", &api::Jwks::keys)};

template <>
inline constexpr auto json::record<api::Discovery> =
    json::Record{"Discovery",
                 json::required("issuer", &api::Discovery::issuer),
                 json::required("authorization_endpoint", &api::Discovery::authorization_endpoint),
                 json::required("token_endpoint", &api::Discovery::token_endpoint),
                 json::required("jwks_uri", &api::Discovery::jwks_uri),
                 json::defaulted("revocation_endpoint", &api::Discovery::revocation_endpoint),
                 json::defaulted("code_challenge_methods_supported",
                                 &api::Discovery::code_challenge_methods_supported)};

template <>
inline constexpr auto json::record<api::TokenResponse> =
    json::Record{"TokenResponse", json::required("access_token", &api::TokenResponse::access_token),
                 json::defaulted("expires_in", &api::TokenResponse::expires_in),
                 json::defaulted("refresh_token", &api::TokenResponse::refresh_token),
                 json::defaulted("id_token", &api::TokenResponse::id_token)};

template <>
inline constexpr auto json::record<api::TokenError> =
    json::Record{"TokenError", json::defaulted("error", &api::TokenError::error),
                 json::defaulted("error_description", &api::TokenError::error_description)};

// Each record's codec is compiled once, in identity.cpp.
extern template struct json::RecordCodec<api::Jwk>;
extern template struct json::RecordCodec<api::Jwks>;
extern template struct json::RecordCodec<api::Discovery>;
extern template struct json::RecordCodec<api::TokenResponse>;
extern template struct json::RecordCodec<api::TokenError>;
