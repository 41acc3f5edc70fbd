/*
 * Reads cached news records from JSON and writes them back, comparing the result with exact text.
 */
#include "news/cached_news.h"

#include <gtest/gtest.h>

#include "json/golden.h"

namespace news {
namespace {

using json::testing::Case;
using json::testing::check;

// The record through its own reader and writer.
std::string round_trip(std::string_view input) {
    auto record = CachedNews::deserialize(input);
    // A read error is returned as text, so failing cases fit the same table as successful ones.
    if (!record) {
        return json::testing::failure(record.error());
    }
    return CachedNews::serialize(record->posts, record->fetchedAt);
}

TEST(CachedNews, Golden) {
    // The second case shows two rules: the unknown field "x" is dropped, and a missing publishedAt
    // is written as null. A missing fetchedAt is an error.
    const Case cases[] = {
        {"news without posts", round_trip, R"({"posts":[],"fetchedAt":"t"})",
         R"({"posts":[],"fetchedAt":"t"})"},
        {"news posts", round_trip,
         R"({"posts":[{"id":"n","gameId":"g","title":"T","bodyMd":"*b*","x":1}],"fetchedAt":"t"})",
         R"({"posts":[{"id":"n","gameId":"g","title":"T","bodyMd":"*b*","publishedAt":null}],)"
         R"("fetchedAt":"t"})"},
        {"news without fetchedAt", round_trip, R"({"posts":[]})",
         "error: missing field `fetchedAt` at line 1 column 12"},
    };
    check(cases);
}

}  // namespace
}  // namespace news
