// Cloud-save rules of a game: whether saves are synced, where they lie per platform, which files
// belong to them, and the Unity names its data folder derives from. Stored as read; the save
// sync checks and expands them.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "json/record.h"

namespace api {

struct UnityNames {
    std::string company;
    std::string product;
    bool operator==(const UnityNames&) const = default;
};

struct SaveLocation {
    std::string root;  // folder template, e.g. "{home}/..."
    std::vector<std::string> include;
    std::vector<std::string> exclude;
    bool operator==(const SaveLocation&) const = default;
};

struct CloudSaves {
    bool enabled = false;
    // Defaulted to none: an array form that ends before it gives none.
    std::optional<UnityNames> unity;
    // Platform text to save location; keys are free text, a repeated key keeps the later one.
    std::map<std::string, SaveLocation> platforms;
    bool operator==(const CloudSaves&) const = default;
};

}  // namespace api

template <>
inline constexpr auto json::record<api::UnityNames> =
    json::Record{"UnityNames", json::required("company", &api::UnityNames::company),
                 json::required("product", &api::UnityNames::product)};

template <>
inline constexpr auto json::record<api::SaveLocation> =
    json::Record{"SaveLocation", json::required("root", &api::SaveLocation::root),
                 json::required("include", &api::SaveLocation::include),
                 json::required("exclude", &api::SaveLocation::exclude)};

template <>
inline constexpr auto json::record<api::CloudSaves> =
    json::Record{"CloudSaves", json::required("enabled", &api::CloudSaves::enabled),
                 json::defaulted("unity", &api::CloudSaves::unity),
                 json::required("platforms", &api::CloudSaves::platforms)};

// Each record's codec is compiled once, in cloud_saves.cpp.
extern template struct json::RecordCodec<api::UnityNames>;
extern template struct json::RecordCodec<api::SaveLocation>;
extern template struct json::RecordCodec<api::CloudSaves>;
