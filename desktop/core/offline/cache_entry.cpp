// A page file's text, and the codec of its record, compiled once for all its users.
#include "offline/cache_entry.h"

#include "json/codec.h"
#include "json/record_codec.h"

namespace offline {

std::string Entry::serialize(std::string_view cached_at, const json::Value& data) {
    return json::write(Entry{std::string(cached_at), data});
}

std::expected<Entry, json::Error> Entry::deserialize(std::string_view text) {
    return json::read<Entry>(text);
}

}  // namespace offline

template struct json::RecordCodec<offline::Entry>;
