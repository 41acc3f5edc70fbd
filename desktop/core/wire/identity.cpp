// The desktop sign-in settings: three values picked out of a generic JSON value. Nothing here is
// a record, since every shortfall of the answer is a derived "no value" for the sign-in to judge.
#include "wire/identity.h"

#include "json/reader.h"
#include "json/record_codec.h"
#include "json/value.h"

namespace api {
namespace {

const json::Value* member(const json::Value& root, std::string_view key) {
    return root.is_object() ? root.find(key) : nullptr;
}

std::optional<std::string> joined_scopes(const json::Value* scopes) {
    if (scopes == nullptr) {
        return std::nullopt;
    }
    if (scopes->is_string()) {
        return std::string(scopes->as_string());
    }
    if (!scopes->is_array()) {
        return std::nullopt;
    }
    // Non-string elements are skipped; an array without strings gives the empty text.
    std::string text;
    bool first = true;
    for (const json::Value& element : scopes->as_array()) {
        if (!element.is_string()) {
            continue;
        }
        if (!first) {
            text += ' ';
        }
        text += element.as_string();
        first = false;
    }
    return text;
}

}  // namespace

std::expected<DesktopAuthConfig, json::Error> read_desktop_auth_config(std::string_view body) {
    auto root = json::parse(body);
    if (!root) {
        return std::unexpected(std::move(root.error()));
    }
    DesktopAuthConfig config;
    if (const json::Value* issuer = member(*root, "issuer"); issuer && issuer->is_string()) {
        config.issuer = issuer->as_string();
    }
    if (const json::Value* client = member(*root, "clientId");
        client && client->is_string() && !client->as_string().empty()) {
        config.clientId = std::string(client->as_string());
    }
    config.scopes = joined_scopes(member(*root, "scopes"));
    return config;
}

}  // namespace api

// The codecs of the records of identity.h, compiled once for all their users.
template struct json::RecordCodec<api::Jwk>;
template struct json::RecordCodec<api::Jwks>;
template struct json::RecordCodec<api::Discovery>;
template struct json::RecordCodec<api::TokenResponse>;
template struct json::RecordCodec<api::TokenError>;
