// UpdateSettings: the two self-update settings as the update plugin exchanges them with the
// page; stored as `checkForUpdates` and `updateChannel` of settings.json.
#pragma once

#include <expected>
#include <string>

#include "json/error.h"
#include "json/record.h"
#include "json/value.h"
#include "settings/settings.h"

namespace settings {

struct UpdateSettings {
    bool checkForUpdates = true;
    Channel channel = Channel::stable;

    bool operator==(const UpdateSettings&) const = default;

    static std::expected<UpdateSettings, json::Error> deserialize_from_value(
        const json::Value& value);
    std::string to_json() const;
};

}  // namespace settings

template <>
inline constexpr auto json::record<settings::UpdateSettings> = json::Record{
    "UpdateSettings", json::required("checkForUpdates", &settings::UpdateSettings::checkForUpdates),
    json::required("channel", &settings::UpdateSettings::channel)};

// Each record's codec is compiled once, in choices.cpp.
extern template struct json::RecordCodec<settings::UpdateSettings>;
