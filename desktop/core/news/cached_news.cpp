// A news file's text, and the codec of its record, compiled once for all its users.
#include "news/cached_news.h"

#include "json/codec.h"
#include "json/record_codec.h"

namespace news {

std::string CachedNews::serialize(const std::vector<api::NewsPost>& posts,
                                  std::string_view fetched_at) {
    return json::write(CachedNews{posts, std::string(fetched_at)});
}

std::expected<CachedNews, json::Error> CachedNews::deserialize(std::string_view text) {
    return json::read<CachedNews>(text);
}

}  // namespace news

template struct json::RecordCodec<news::CachedNews>;
