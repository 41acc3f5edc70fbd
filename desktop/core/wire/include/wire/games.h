// Catalogue games: the store list item (`GameSummary`, with its page) and a game's full store
// page (`GameDetail`). Texts, addresses, platform names and instants pass through unchanged.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "json/record.h"
#include "wire/age_rating.h"
#include "wire/cloud_saves.h"
#include "wire/media.h"
#include "wire/page.h"
#include "wire/price.h"
#include "wire/requirements.h"

namespace api {

// One row of the store list. Equality compares every field, and the platform list by position, so
// the same names in another order make two summaries unequal.
struct GameSummary {
    std::string id;
    std::string slug;
    std::string title;
    // `short` is a C++ keyword and can't name a member, so the record below ties this field to the
    // key by hand.
    std::string shortDescription;  // the key "short"
    std::optional<std::string> capsuleUrl;
    std::optional<std::string> iconUrl;
    std::vector<std::string> platforms;  // free texts, order and repeats kept
    // A model text outside the known ones reads as `other` and is lost, so two prices with
    // different unknown models and the same display compare equal.
    Price price;
    std::optional<std::string> releasedAt;
    bool operator==(const GameSummary&) const = default;
};

using GameSummaryPage = Page<GameSummary>;

// Repeats the summary's fields except the capsule and icon links, and nests the records of the
// other catalogue headers.
struct GameDetail {
    std::string id;
    std::string slug;
    std::string title;
    std::string shortDescription;  // the key "short"
    std::string descriptionMd;
    std::vector<Media> media;
    AgeRating ageRating;
    // A map, so entries iterate in key order rather than the server's, with one entry per platform
    // text.
    std::map<std::string, PlatformRequirements> systemRequirements;  // platform text keys
    std::vector<std::string> platforms;
    Price price;
    std::optional<std::string> releasedAt;
    // The full sync rules, unlike the plain flag of the same name in a library entry.
    CloudSaves cloudSaves;
    bool operator==(const GameDetail&) const = default;
};

}  // namespace api

// Entry order matters: an array form is read by position, so moving an entry changes which field a
// value lands in. The optional fields don't pass `omit_none`, which `PageQuery` uses to leave
// absent ones out.
template <>
inline constexpr auto json::record<api::GameSummary> =
    json::Record{"GameSummary",
                 json::required("id", &api::GameSummary::id),
                 json::required("slug", &api::GameSummary::slug),
                 json::required("title", &api::GameSummary::title),
                 json::required("short", &api::GameSummary::shortDescription),
                 json::optional("capsuleUrl", &api::GameSummary::capsuleUrl),
                 json::optional("iconUrl", &api::GameSummary::iconUrl),
                 json::required("platforms", &api::GameSummary::platforms),
                 json::required("price", &api::GameSummary::price),
                 json::optional("releasedAt", &api::GameSummary::releasedAt)};

// `cloudSaves` is required and comes last, so an array form can't stop early at `releasedAt`.
template <>
inline constexpr auto json::record<api::GameDetail> =
    json::Record{"GameDetail",
                 json::required("id", &api::GameDetail::id),
                 json::required("slug", &api::GameDetail::slug),
                 json::required("title", &api::GameDetail::title),
                 json::required("short", &api::GameDetail::shortDescription),
                 json::required("descriptionMd", &api::GameDetail::descriptionMd),
                 json::required("media", &api::GameDetail::media),
                 json::required("ageRating", &api::GameDetail::ageRating),
                 json::required("systemRequirements", &api::GameDetail::systemRequirements),
                 json::required("platforms", &api::GameDetail::platforms),
                 json::required("price", &api::GameDetail::price),
                 json::optional("releasedAt", &api::GameDetail::releasedAt),
                 json::required("cloudSaves", &api::GameDetail::cloudSaves)};
