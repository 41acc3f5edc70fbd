// Readers and writers of the account, launch-option and update-setting records.
#include "json/codec.h"
#include "json/record_codec.h"
#include "settings/account_settings.h"
#include "settings/launch_options.h"
#include "settings/update_settings.h"

namespace settings {

std::expected<AccountSettings, json::Error> AccountSettings::deserialize_from_value(
    const json::Value& value) {
    return json::from_value<AccountSettings>(value);
}

json::Value AccountSettings::to_value() const {
    return json::to_value(*this);
}

std::expected<LaunchOptions, json::Error> LaunchOptions::deserialize_from_value(
    const json::Value& value) {
    return json::from_value<LaunchOptions>(value);
}

json::Value LaunchOptions::to_value() const {
    return json::to_value(*this);
}

std::string LaunchOptions::to_json() const {
    return json::write(*this);
}

std::expected<UpdateSettings, json::Error> UpdateSettings::deserialize_from_value(
    const json::Value& value) {
    return json::from_value<UpdateSettings>(value);
}

std::string UpdateSettings::to_json() const {
    return json::write(*this);
}

}  // namespace settings

// The codecs of the account, launch-option and update-setting records, compiled once for all their
// users.
template struct json::RecordCodec<settings::AccountSettings>;
template struct json::RecordCodec<settings::LaunchOptions>;
template struct json::RecordCodec<settings::UpdateSettings>;
