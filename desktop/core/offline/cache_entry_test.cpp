/*
 * Pins the text form of a cache entry with golden cases: each input is parsed and written back,
 * and the resulting JSON or error message is set against the expected text.
 */
#include "offline/cache_entry.h"

#include <gtest/gtest.h>

#include "json/golden.h"

namespace offline {
namespace {

using json::testing::Case;
using json::testing::check;

// The record through its own reader and writer.
std::string round_trip(std::string_view input) {
    auto record = Entry::deserialize(input);
    if (!record) {
        // A parse error becomes text too, so accepted and refused inputs share one table.
        return json::testing::failure(record.error());
    }
    // Only these two fields are passed on, which is why "other" is gone from the sorted case.
    return Entry::serialize(record->cachedAt, record->data);
}

TEST(CacheEntry, Golden) {
    // Columns count from 1: `{"data":{}}` has 11 characters, so the missing field is reported at
    // its closing brace.
    const Case cases[] = {
        {"entry with null data", round_trip,
         R"({"cachedAt":"2024-05-01T10:00:00.000Z","data":null})",
         R"({"cachedAt":"2024-05-01T10:00:00.000Z","data":null})"},
        {"entry data keys come out sorted", round_trip,
         R"({"data": {"b": [1, {"z": 1, "a": 2}], "a": "x"}, "cachedAt": "t", "other": 1})",
         R"({"cachedAt":"t","data":{"a":"x","b":[1,{"a":2,"z":1}]}})"},
        {"entry without cachedAt", round_trip, R"({"data":{}})",
         "error: missing field `cachedAt` at line 1 column 11"},
        {"entry with a number as cachedAt", round_trip, R"({"cachedAt":5,"data":1})",
         "error: invalid type: integer `5`, expected a string at line 1 column 13"},
        {"entry array needs both", round_trip, R"(["t"])",
         "error: invalid length 1, expected struct Entry with 2 elements at line 1 column 5"},
        {"entry with text after it", round_trip, R"({"cachedAt":"t","data":1} x)",
         "error: trailing characters at line 1 column 27"},
    };
    check(cases);
}

}  // namespace
}  // namespace offline
