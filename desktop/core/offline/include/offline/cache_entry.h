// A page file of the offline cache: a server answer as it was read and when it was saved,
// written as compact JSON ({"cachedAt":…,"data":…}).
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "json/error.h"
#include "json/record.h"
#include "json/value.h"

namespace offline {

struct Entry {
    std::string cachedAt;  // timestamp text as the cache wrote it
    json::Value data;      // the answer as read; null is a value here
    bool operator==(const Entry&) const = default;

    static std::string serialize(std::string_view cached_at, const json::Value& data);
    static std::expected<Entry, json::Error> deserialize(std::string_view text);
};

}  // namespace offline

template <>
inline constexpr auto json::record<offline::Entry> =
    json::Record{"Entry", json::required("cachedAt", &offline::Entry::cachedAt),
                 json::required("data", &offline::Entry::data)};

// The codec is compiled once, in cache_entry.cpp.
extern template struct json::RecordCodec<offline::Entry>;
