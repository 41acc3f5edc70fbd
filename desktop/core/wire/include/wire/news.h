// News posts of a game, and the page of them that the news call answers.
#pragma once

#include <optional>
#include <string>

#include "json/record.h"
#include "wire/page.h"

namespace api {

struct NewsPost {
    std::string id;
    std::string gameId;
    std::string title;
    std::string bodyMd;
    std::optional<std::string> publishedAt;  // as the server wrote it; not parsed
    bool operator==(const NewsPost&) const = default;
};

using NewsPostPage = Page<NewsPost>;

}  // namespace api

template <>
inline constexpr auto json::record<api::NewsPost> =
    json::Record{"NewsPost",
                 json::required("id", &api::NewsPost::id),
                 json::required("gameId", &api::NewsPost::gameId),
                 json::required("title", &api::NewsPost::title),
                 json::required("bodyMd", &api::NewsPost::bodyMd),
                 json::optional("publishedAt", &api::NewsPost::publishedAt)};
