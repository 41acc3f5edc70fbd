/*
 * Pins the exact text the encoders produce, since a server reads each escaped byte literally. Path
 * segments and form text are checked directly, and query pairs through a parsed URL that is
 * serialized again.
 */
#include "net/encoding.h"

#include <gtest/gtest.h>

#include "net/url.h"

namespace net {
namespace {

TEST(EncodePathSegment, KeepsEveryValueInsideItsOneSegment) {
    // The pairs cover separators, input that already looks escaped, names made of dots, a two-byte
    // UTF-8 letter, and punctuation that must pass unchanged.
    const std::pair<const char*, const char*> cases[] = {
        {"celeste-2", "celeste-2"}, {"a/b", "a%2Fb"},
        {"a\\b", "a%5Cb"},          {"100%", "100%25"},
        {"%2F", "%252F"},           {"what?", "what%3F"},
        {"x#y", "x%23y"},           {".", "%2E"},
        {"..", "%2E%2E"},           {"...", "..."},
        {".hidden", ".hidden"},     {"a b", "a%20b"},
        {"\xC3\xA9", "%C3%A9"},     {"~!$&'()*+,;=:@", "~!$&'()*+,;=:@"},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(encode_path_segment(input), expected) << input;
    }
}

TEST(FormUrlencode, EscapesAllButLettersDigitsAndFourMarks) {
    EXPECT_EQ(form_urlencode("AZaz09*-._"), "AZaz09*-._");
    EXPECT_EQ(form_urlencode("a b"), "a+b");
    EXPECT_EQ(form_urlencode("c+/="), "c%2B%2F%3D");
    EXPECT_EQ(form_urlencode("~&?#%"), "%7E%26%3F%23%25");
    EXPECT_EQ(form_urlencode("\xC3\xA9"), "%C3%A9");
}

TEST(AppendQueryPairs, AddsPairsOnlyWhenThereAreSome) {
    Url url = *parse_url("https://example.com/api/v1/games");
    append_query_pairs(url, {});
    EXPECT_EQ(url.serialize(), "https://example.com/api/v1/games");

    // The slash and equals sign inside the cursor are escaped, so only the separators added
    // between and within pairs remain bare.
    append_query_pairs(url, {{"cursor", "a+b/c="}, {"limit", "20"}});
    EXPECT_EQ(url.serialize(), "https://example.com/api/v1/games?cursor=a%2Bb%2Fc%3D&limit=20");

    Url with_query = *parse_url("https://example.com/x?keep=1");
    append_query_pairs(with_query, {{"k", "v w"}});
    EXPECT_EQ(with_query.serialize(), "https://example.com/x?keep=1&k=v+w");
}

}  // namespace
}  // namespace net
