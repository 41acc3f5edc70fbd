/*
 * Pins the exact JSON text and error text of the cache and sign-in records. Each case gives a
 * record type, an input and the one output expected; the input is read and written again, so a
 * change in key order, null handling or an error's column shows up as a different text. Accepted
 * inputs therefore expect compact text in field order, even where the input was spaced or ordered
 * otherwise.
 */
#include "state/cache_records.h"

#include <gtest/gtest.h>

#include "json/golden.h"
#include "json/reader.h"

namespace state {
namespace {

using json::testing::Case;
using json::testing::check;

// Each record through its own reader and writer.
template <class T>
std::string round_trip(std::string_view input) {
    auto record = T::deserialize(input);
    if (!record) {
        // The error becomes the result text, so refused inputs can sit in the same table as
        // accepted ones.
        return json::testing::failure(record.error());
    }
    // The choice is made at compile time because the writers differ in shape: a Session writes
    // itself, while the other two take their fields as arguments. A further record type would fall
    // into the last branch and needs posts and fetchedAt to compile.
    if constexpr (std::is_same_v<T, Session>) {
        return record->serialize();
    } else if constexpr (std::is_same_v<T, Entry>) {
        return Entry::serialize(record->cachedAt, record->data);
    } else {
        return CachedNews::serialize(record->posts, record->fetchedAt);
    }
}

constexpr std::string_view person = R"({"sub":"u1","name":"Ann","email":null})";

TEST(CacheRecords, Golden) {
    // Columns count from 1 and show where reading stopped. In {"data":{}} the missing key is
    // certain only at the closing brace, column 11; with text after the entry, the space is
    // skipped and the x at column 27 is reported. A number of the wrong kind is reported at its
    // last character, so 1.5 starting at column 56 gives 58. Session's array form needs at least
    // three elements, although its object form may leave out refreshToken.
    const Case cases[] = {
        {"entry with null data", round_trip<Entry>,
         R"({"cachedAt":"2024-05-01T10:00:00.000Z","data":null})",
         R"({"cachedAt":"2024-05-01T10:00:00.000Z","data":null})"},
        {"entry data keys come out sorted", round_trip<Entry>,
         R"({"data": {"b": [1, {"z": 1, "a": 2}], "a": "x"}, "cachedAt": "t", "other": 1})",
         R"({"cachedAt":"t","data":{"a":"x","b":[1,{"a":2,"z":1}]}})"},
        {"entry without cachedAt", round_trip<Entry>, R"({"data":{}})",
         "error: missing field `cachedAt` at line 1 column 11"},
        {"entry with a number as cachedAt", round_trip<Entry>, R"({"cachedAt":5,"data":1})",
         "error: invalid type: integer `5`, expected a string at line 1 column 13"},
        {"entry array needs both", round_trip<Entry>, R"(["t"])",
         "error: invalid length 1, expected struct Entry with 2 elements at line 1 column 5"},
        {"entry with text after it", round_trip<Entry>, R"({"cachedAt":"t","data":1} x)",
         "error: trailing characters at line 1 column 27"},
        {"news without posts", round_trip<CachedNews>, R"({"posts":[],"fetchedAt":"t"})",
         R"({"posts":[],"fetchedAt":"t"})"},
        {"news posts", round_trip<CachedNews>,
         R"({"posts":[{"id":"n","gameId":"g","title":"T","bodyMd":"*b*","x":1}],"fetchedAt":"t"})",
         R"({"posts":[{"id":"n","gameId":"g","title":"T","bodyMd":"*b*","publishedAt":null}],)"
         R"("fetchedAt":"t"})"},
        {"news without fetchedAt", round_trip<CachedNews>, R"({"posts":[]})",
         "error: missing field `fetchedAt` at line 1 column 12"},
        {"session with nothing optional", round_trip<Session>,
         R"({"person":{"sub":"u1","name":"Ann"},"clientId":"c","unknown":[{}]})",
         R"({"person":{"sub":"u1","name":"Ann","email":null},"clientId":"c",)"
         R"("refreshToken":null,"accessToken":null,"accessExpiresAt":null})"},
        {"session without person", round_trip<Session>, R"({"clientId":"c"})",
         "error: missing field `person` at line 1 column 16"},
        {"session without clientId", round_trip<Session>, R"({"person":{"sub":"u"}})",
         "error: missing field `clientId` at line 1 column 22"},
        {"negative expiry", round_trip<Session>,
         R"({"person":{"sub":"u"},"clientId":"c","accessExpiresAt":-60})",
         R"({"person":{"sub":"u","name":null,"email":null},"clientId":"c","refreshToken":null,)"
         R"("accessToken":null,"accessExpiresAt":-60})"},
        {"fractional expiry", round_trip<Session>,
         R"({"person":{"sub":"u"},"clientId":"c","accessExpiresAt":1.5})",
         "error: invalid type: floating point `1.5`, expected i64 at line 1 column 58"},
        {"expiry above 63 bits", round_trip<Session>,
         R"({"person":{"sub":"u"},"clientId":"c","accessExpiresAt":9223372036854775808})",
         "error: invalid value: integer `9223372036854775808`, expected i64 at line 1 column 74"},
        {"three-element array", round_trip<Session>, std::string_view(R"([{"sub":"u"},"c","r"])"),
         R"({"person":{"sub":"u","name":null,"email":null},"clientId":"c","refreshToken":"r",)"
         R"("accessToken":null,"accessExpiresAt":null})"},
        {"two-element array", round_trip<Session>, R"([{"sub":"u"},"c"])",
         "error: invalid length 2, expected struct Session with 5 elements at line 1 column 17"},
        {"text after the session", round_trip<Session>,
         R"({"person":{"sub":"u"},"clientId":"c"} {})",
         "error: trailing characters at line 1 column 39"},
    };
    check(cases);
}

}  // namespace
}  // namespace state
