// Enumerations of the server's library and catalogue records. Each is open: a text this
// version does not know reads as `other`, and the text itself is not kept.
#pragma once

#include "json/enumeration.h"

namespace api {

enum class OwnershipSource { claim, key, grant, purchase, other };
enum class MediaKind { screenshot, trailer, capsule, icon, other };
enum class PriceModel { free, test_paid, other };

}  // namespace api

template <>
inline constexpr auto json::enumeration<api::OwnershipSource> =
    json::open_enum<api::OwnershipSource>("OwnershipSource",
                                          {"claim", "key", "grant", "purchase", "other"},
                                          api::OwnershipSource::other);

template <>
inline constexpr auto json::enumeration<api::MediaKind> = json::open_enum<api::MediaKind>(
    "MediaKind", {"screenshot", "trailer", "capsule", "icon", "other"}, api::MediaKind::other);

template <>
inline constexpr auto json::enumeration<api::PriceModel> = json::open_enum<api::PriceModel>(
    "PriceModel", {"free", "test-paid", "other"}, api::PriceModel::other);
