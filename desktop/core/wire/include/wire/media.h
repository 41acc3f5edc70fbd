// Media items of a game's store page: screenshots, trailers, artwork and others.
#pragma once

#include <optional>
#include <string>

#include "json/record.h"
#include "wire/enums.h"

namespace api {

struct Media {
    std::string id;
    MediaKind kind{};
    std::string url;
    std::string altText;
    // Defaulted to none: an array form may stop after `altText`.
    std::optional<std::string> captionsUrl;
    bool operator==(const Media&) const = default;
};

}  // namespace api

template <>
inline constexpr auto json::record<api::Media> =
    json::Record{"Media",
                 json::required("id", &api::Media::id),
                 json::required("kind", &api::Media::kind),
                 json::required("url", &api::Media::url),
                 json::required("altText", &api::Media::altText),
                 json::defaulted("captionsUrl", &api::Media::captionsUrl)};
