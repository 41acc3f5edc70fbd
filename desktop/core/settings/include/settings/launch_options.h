// LaunchOptions: what the user adds to one game's launch. Stored per game slug under the key
// `gameOptions` of settings.json, and exchanged with the page as compact text.
#pragma once

#include <expected>
#include <map>
#include <string>

#include "json/error.h"
#include "json/record.h"
#include "json/value.h"

namespace settings {

struct LaunchOptions {
    std::string extraArgs;                   // split at launch with the launcher's quoting
    std::map<std::string, std::string> env;  // ordered by name in byte order
    bool skipCloudSaves = false;

    bool operator==(const LaunchOptions&) const = default;

    // Reads a `gameOptions` entry or the `options` argument of set_launch_options.
    static std::expected<LaunchOptions, json::Error> deserialize_from_value(
        const json::Value& value);
    json::Value to_value() const;  // the stored form
    std::string to_json() const;   // the get_launch_options answer
};

}  // namespace settings

template <>
inline constexpr auto json::record<settings::LaunchOptions> =
    json::Record{"LaunchOptions", json::defaulted("extraArgs", &settings::LaunchOptions::extraArgs),
                 json::defaulted("env", &settings::LaunchOptions::env),
                 json::defaulted("skipCloudSaves", &settings::LaunchOptions::skipCloudSaves)};

// Each record's codec is compiled once, in choices.cpp.
extern template struct json::RecordCodec<settings::LaunchOptions>;
