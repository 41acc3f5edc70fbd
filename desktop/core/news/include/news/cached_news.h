// A game's last fetched news as kept in its news file, compact JSON: the posts in the order
// fetched and when they were fetched.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "json/error.h"
#include "json/record.h"
#include "wire/news.h"

namespace news {

struct CachedNews {
    std::vector<api::NewsPost> posts;  // in the order fetched
    std::string fetchedAt;
    bool operator==(const CachedNews&) const = default;

    static std::string serialize(const std::vector<api::NewsPost>& posts,
                                 std::string_view fetched_at);
    static std::expected<CachedNews, json::Error> deserialize(std::string_view text);
};

}  // namespace news

template <>
inline constexpr auto json::record<news::CachedNews> =
    json::Record{"CachedNews", json::required("posts", &news::CachedNews::posts),
                 json::required("fetchedAt", &news::CachedNews::fetchedAt)};

// The codec is compiled once, in cached_news.cpp.
extern template struct json::RecordCodec<news::CachedNews>;
