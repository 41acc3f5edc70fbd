// AccountSettings: where and how the launcher signs in and reaches the server, offline mode and
// the image-cache limit. Kept under the key `account` of settings.json; a missing key takes the
// built-in value of that one field.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "json/error.h"
#include "json/record.h"
#include "json/value.h"
#include "tovrin/build_config.h"

namespace settings {

// Built-in account settings. While the client id is absent or this placeholder, sign-in asks
// the server for the client id.
inline constexpr std::string_view default_issuer = tovrin::build_config::issuer_url;
inline constexpr std::string_view default_api_url = tovrin::build_config::api_url;
inline constexpr std::string_view client_id_placeholder = "set-me-tovrin-launcher-desktop";
inline constexpr std::uint64_t default_image_cache_mib = 200;

struct AccountSettings {
    std::string issuer{default_issuer};
    std::optional<std::string> clientId{std::string(client_id_placeholder)};
    std::optional<std::string> scopes;  // absent: the standard scopes
    std::string apiUrl{default_api_url};
    bool offlineMode = false;
    std::uint64_t imageCacheMib = default_image_cache_mib;

    bool operator==(const AccountSettings&) const = default;

    static std::expected<AccountSettings, json::Error> deserialize_from_value(
        const json::Value& value);
    // The object value kept under `account` (keys in byte order, as every object value).
    json::Value to_value() const;
};

}  // namespace settings

template <>
inline constexpr auto json::record<settings::AccountSettings> =
    json::Record{"AccountSettings",
                 json::defaulted("issuer", &settings::AccountSettings::issuer),
                 json::defaulted("clientId", &settings::AccountSettings::clientId),
                 json::defaulted("scopes", &settings::AccountSettings::scopes),
                 json::defaulted("apiUrl", &settings::AccountSettings::apiUrl),
                 json::defaulted("offlineMode", &settings::AccountSettings::offlineMode),
                 json::defaulted("imageCacheMib", &settings::AccountSettings::imageCacheMib)};

// Each record's codec is compiled once, in choices.cpp.
extern template struct json::RecordCodec<settings::AccountSettings>;
