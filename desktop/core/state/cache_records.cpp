/*
 * Turns the cache and sign-in records into compact JSON text and back. The writers hand a whole
 * record to the codec, and the readers return either a complete record or the error that stopped
 * them, so a caller never gets a half-read one.
 */
#include "state/cache_records.h"

#include "json/codec.h"
#include "json/record_codec.h"

namespace state {

std::string Entry::serialize(std::string_view cached_at, const json::Value& data) {
    // The braces fill the fields in declaration order, so this line has to follow any reordering
    // of the struct's members.
    return json::write(Entry{std::string(cached_at), data});
}

std::expected<Entry, json::Error> Entry::deserialize(std::string_view text) {
    return json::read<Entry>(text);
}

std::string CachedNews::serialize(const std::vector<api::NewsPost>& posts,
                                  std::string_view fetched_at) {
    return json::write(CachedNews{posts, std::string(fetched_at)});
}

std::expected<CachedNews, json::Error> CachedNews::deserialize(std::string_view text) {
    return json::read<CachedNews>(text);
}

std::string Session::serialize() const {
    return json::write(*this);
}

std::expected<Session, json::Error> Session::deserialize(std::string_view text) {
    return json::read<Session>(text);
}

}  // namespace state

// The codecs of the records of cache_records.h, compiled once for all their users.
template struct json::RecordCodec<state::Entry>;
template struct json::RecordCodec<state::CachedNews>;
template struct json::RecordCodec<state::Session>;
