// Golden cases of the catalogue records: pages, news, media, age ratings, prices, requirements,
// cloud-save rules, game summaries and game details, read on both paths and written both ways.
#include <gtest/gtest.h>

#include "json/golden.h"
#include "wire/games.h"
#include "wire/news.h"

namespace api {
namespace {

using json::testing::Case;
using json::testing::expect_round_trips;
using json::testing::from_value;
using json::testing::pretty;
using json::testing::text;
using json::testing::to_value;

// A post holding just the four required members, so its one optional member, publishedAt, is
// absent. The post cases below use it to show that an absent time is written as null, and the last
// test of this file puts it inside a page.
constexpr std::string_view post = R"({"id":"p","gameId":"g","title":"T","bodyMd":"B"})";

// Pages and posts share one rule that is easy to break: an optional member may be left out of the
// object form but not out of the array form. So {"items":[]} reads with no cursor, while [[]]
// fails with length 1 of 2. A post behaves alike: four elements are refused, and the same four
// followed by null are read. Giving either field a default for short arrays would change these
// cases.
TEST(CatalogueRecords, PageAndNewsGoldenCases) {
    // A row is a label, the path to run, the input and the expected output, where a failure is the
    // word error and its message. The text path reports line and column, and from_value gives the
    // same kind of message without a position. Both write members in declaration order, while
    // to_value gives them sorted by key. Positions count from 1: the missing items of
    // {"nextCursor":"c"} are noticed at the closing brace, column 18, but the repeated items key
    // at its own closing quote, column 19, before its value is read.
    static constexpr Case cases[] = {
        {"page: last page, cursor written as null", text<NewsPostPage>, R"({"items":[]})",
         R"({"items":[],"nextCursor":null})"},
        {"page: null cursor is none", text<NewsPostPage>, R"({"nextCursor":null,"items":[]})",
         R"({"items":[],"nextCursor":null})"},
        {"page: empty cursor is a cursor", text<NewsPostPage>, R"({"items":[],"nextCursor":""})",
         R"({"items":[],"nextCursor":""})"},
        {"page: value keeps the null cursor", to_value<NewsPostPage>, R"({"items":[]})",
         R"({"items":[],"nextCursor":null})"},
        {"page: unknown key dropped", text<GameSummaryPage>,
         R"({"items":[],"total":{"n":[1]},"nextCursor":"c"})", R"({"items":[],"nextCursor":"c"})"},
        {"page: missing items", text<NewsPostPage>, R"({"nextCursor":"c"})",
         "error: missing field `items` at line 1 column 18"},
        {"page: null items", from_value<NewsPostPage>, R"({"items":null})",
         "error: invalid type: null, expected a sequence"},
        {"page: cursor of wrong kind", from_value<NewsPostPage>, R"({"items":[],"nextCursor":5})",
         "error: invalid type: integer `5`, expected a string"},
        {"page: repeated items", text<NewsPostPage>, R"({"items":[],"items":[]})",
         "error: duplicate field `items` at line 1 column 19"},
        {"page: array form", text<NewsPostPage>, R"([[],"c"])", R"({"items":[],"nextCursor":"c"})"},
        {"page: array form needs the cursor", text<NewsPostPage>, "[[]]",
         "error: invalid length 1, expected struct Page with 2 elements at line 1 column 4"},
        {"page: empty array", from_value<GameSummaryPage>, "[]",
         "error: invalid length 0, expected struct Page with 2 elements"},
        {"page: three elements from a value", from_value<GameSummaryPage>, R"([[],null,1])",
         "error: invalid length 3, expected fewer elements in array"},
        {"page: wrong kind", from_value<GameSummaryPage>, R"("x")",
         "error: invalid type: string \"x\", expected struct Page"},
        {"page: failing item fails the page", from_value<NewsPostPage>,
         R"({"items":[{"id":"p","gameId":"g","title":"T"}]})", "error: missing field `bodyMd`"},
        {"post: published absent written as null", text<NewsPost>, post,
         R"({"id":"p","gameId":"g","title":"T","bodyMd":"B","publishedAt":null})"},
        {"post: value keeps the null", to_value<NewsPost>, post,
         R"({"bodyMd":"B","gameId":"g","id":"p","publishedAt":null,"title":"T"})"},
        {"post: empty texts kept", text<NewsPost>, R"(["","","","",""])",
         R"({"id":"","gameId":"","title":"","bodyMd":"","publishedAt":""})"},
        {"post: title named before body", from_value<NewsPost>, R"({"id":"p","gameId":"g"})",
         "error: missing field `title`"},
        {"post: key case counts", from_value<NewsPost>,
         R"({"id":"p","gameid":"g","title":"T","bodyMd":"B"})", "error: missing field `gameId`"},
        {"post: number id", from_value<NewsPost>, R"({"id":5})",
         "error: invalid type: integer `5`, expected a string"},
        {"post: array of four", text<NewsPost>, R"(["p","g","T","B"])",
         "error: invalid length 4, expected struct NewsPost with 5 elements at line 1 column 17"},
        {"post: array of four and null", text<NewsPost>, R"(["p","g","T","B",null])",
         R"({"id":"p","gameId":"g","title":"T","bodyMd":"B","publishedAt":null})"},
        {"post: repeated title", text<NewsPost>, R"({"title":"a","title":"a"})",
         "error: duplicate field `title` at line 1 column 20"},
    };
    // The rows are only data until this call, so a row added to the table needs no code of its
    // own. A new row has to keep its label distinct enough to find, since neighbouring rows often
    // differ in a single character of input.
    json::testing::check(cases);
}

// A query differs from the answer records in how it treats absence: an empty optional leaves its
// key out altogether, where a page or a post would write null. Presence is what counts and not the
// value, so an empty cursor and a limit of zero are both written. The test goes through to_value
// and write_value only, and nothing here reads a query back.
TEST(CatalogueRecords, PageQueryIsWrittenOnlyWithItsPresentFields) {
    // With both optionals empty the result is still an object, {} and not null.
    EXPECT_EQ(json::write_value(json::to_value(PageQuery{})), "{}");
    // The characters +, / and = are common in encoded cursors and come out unchanged: the JSON
    // text neither escapes the slash nor applies any URL encoding. Whoever puts the cursor into a
    // URL has to encode it separately.
    EXPECT_EQ(json::write_value(json::to_value(PageQuery{.cursor = "a+/=", .limit = std::nullopt})),
              R"({"cursor":"a+/="})");
    // An empty cursor is present and so is written as "", in line with the page case that reads an
    // empty cursor as a cursor. The limit is the largest unsigned 32-bit number, 4294967295, which
    // would come out as -1 if it passed through a signed 32-bit integer.
    EXPECT_EQ(json::write_value(json::to_value(PageQuery{.cursor = "", .limit = 4294967295u})),
              R"({"cursor":"","limit":4294967295})");
    // A zero limit is kept, which guards against testing the number itself instead of whether the
    // optional holds one.
    EXPECT_EQ(json::write_value(json::to_value(PageQuery{.cursor = std::nullopt, .limit = 0u})),
              R"({"limit":0})");
}

// These records differ in how they take a short array. Media accepts four elements and fills the
// captions with null, but three fail because the alternative text is required. A price, an age
// rating and the requirements have no optional member, so their arrays must be complete. One
// element too many also reads differently by path: the text reader stops at the extra element with
// trailing characters, as at column 26 for the sixth element of a media array, while the value
// reader in the page cases complains of the length.
TEST(CatalogueRecords, PartsOfTheStorePageGoldenCases) {
    // Unknown names of a media kind or price model are not errors: video and test_paid both read
    // as other and are written as other, so the received name is lost. Numbers are strict instead.
    // A rating takes 0 to 255, so 256 and -1 are invalid values, and 12.0 or 1.2e1 are invalid
    // types although they are whole. Sizes reach 18446744073709551615, the largest unsigned 64-bit
    // number. In cloud saves [true] fails with length 2, not 1, because the absent unity is filled
    // in first and platforms is then missing at index 2.
    static constexpr Case cases[] = {
        {"media: captions absent written as null", text<Media>,
         R"({"id":"m","kind":"screenshot","url":"u","altText":"a"})",
         R"({"id":"m","kind":"screenshot","url":"u","altText":"a","captionsUrl":null})"},
        {"media: value keys sorted", to_value<Media>, R"(["m","trailer","u","a","c"])",
         R"({"altText":"a","captionsUrl":"c","id":"m","kind":"trailer","url":"u"})"},
        {"media: unknown kind reads as other", text<Media>, R"(["m","video","u","a"])",
         R"({"id":"m","kind":"other","url":"u","altText":"a","captionsUrl":null})"},
        {"media: one-key kind from text", text<Media>, R"(["m",{"trailer":null},"u","a"])",
         R"({"id":"m","kind":"trailer","url":"u","altText":"a","captionsUrl":null})"},
        {"media: one-key unknown kind from a value", from_value<Media>,
         R"(["m",{"video":null},"u","a"])",
         R"({"id":"m","kind":"other","url":"u","altText":"a","captionsUrl":null})"},
        {"media: escaped kind text", text<Media>, R"(["m","tr\u0061iler","u","a"])",
         R"({"id":"m","kind":"trailer","url":"u","altText":"a","captionsUrl":null})"},
        {"media: null kind", from_value<Media>, R"(["m",null,"u","a"])",
         "error: invalid type: null, expected string or map"},
        {"media: null alternative text", from_value<Media>,
         R"({"id":"m","kind":"icon","url":"u","altText":null})",
         "error: invalid type: null, expected a string"},
        {"media: missing kind named before the rest", from_value<Media>, R"({"id":"m"})",
         "error: missing field `kind`"},
        {"media: three elements", text<Media>, R"(["m","icon","u"])",
         "error: invalid length 3, expected struct Media with 5 elements at line 1 column 16"},
        {"media: six elements", text<Media>, R"(["m","icon","u","a",null,1])",
         "error: trailing characters at line 1 column 26"},
        {"age rating: edges", text<AgeRating>, R"(["PEGI",255,["b","a","b"]])",
         R"({"system":"PEGI","rating":255,"descriptors":["b","a","b"]})"},
        {"age rating: zero, value keys sorted", to_value<AgeRating>,
         R"({"system":"","rating":0,"descriptors":[]})",
         R"({"descriptors":[],"rating":0,"system":""})"},
        {"age rating: above u8", text<AgeRating>, R"({"rating":256})",
         "error: invalid value: integer `256`, expected u8 at line 1 column 13"},
        {"age rating: negative", from_value<AgeRating>, R"({"rating":-1})",
         "error: invalid value: integer `-1`, expected u8"},
        {"age rating: decimal point", from_value<AgeRating>, R"({"rating":12.0})",
         "error: invalid type: floating point `12.0`, expected u8"},
        {"age rating: exponent", text<AgeRating>, R"({"rating":1.2e1})",
         "error: invalid type: floating point `12.0`, expected u8 at line 1 column 15"},
        {"age rating: string", from_value<AgeRating>, R"({"rating":"12"})",
         "error: invalid type: string \"12\", expected u8"},
        {"age rating: empty object", from_value<AgeRating>, "{}", "error: missing field `system`"},
        {"age rating: no descriptors", from_value<AgeRating>, R"({"system":"s","rating":3})",
         "error: missing field `descriptors`"},
        {"age rating: null descriptor", from_value<AgeRating>,
         R"({"system":"s","rating":3,"descriptors":["a",null]})",
         "error: invalid type: null, expected a string"},
        {"age rating: two elements", from_value<AgeRating>, R"(["s",3])",
         "error: invalid length 2, expected struct AgeRating with 3 elements"},
        {"price: members in any order, model first", text<Price>,
         R"({"display":"","model":"free"})", R"({"model":"free","display":""})"},
        {"price: value keys sorted", to_value<Price>, R"(["test-paid","$1"])",
         R"({"display":"$1","model":"test-paid"})"},
        {"price: near miss reads as other", text<Price>, R"(["test_paid","x"])",
         R"({"model":"other","display":"x"})"},
        {"price: one element", text<Price>, R"(["free"])",
         "error: invalid length 1, expected struct Price with 2 elements at line 1 column 8"},
        {"price: model named first", from_value<Price>, "{}", "error: missing field `model`"},
        {"price: repeated display", text<Price>, R"({"display":"a","display":"a"})",
         "error: duplicate field `display` at line 1 column 24"},
        {"price: null display", from_value<Price>, R"({"model":"free","display":null})",
         "error: invalid type: null, expected a string"},
        {"requirements: edges", text<Requirements>,
         R"({"os":"","cpu":"c","memoryMb":0,"gpu":"g","storageMb":18446744073709551615,"api":{}})",
         R"({"os":"","cpu":"c","memoryMb":0,"gpu":"g","storageMb":18446744073709551615})"},
        {"requirements: value keys sorted", to_value<Requirements>, R"(["o","c",1,"g",2])",
         R"({"cpu":"c","gpu":"g","memoryMb":1,"os":"o","storageMb":2})"},
        {"requirements: negative", from_value<Requirements>, R"({"memoryMb":-1})",
         "error: invalid value: integer `-1`, expected u64"},
        {"requirements: exponent", from_value<Requirements>, R"({"memoryMb":1e3})",
         "error: invalid type: floating point `1000.0`, expected u64"},
        {"requirements: null size", from_value<Requirements>, R"({"memoryMb":null})",
         "error: invalid type: null, expected u64"},
        {"requirements: cpu named before storage", from_value<Requirements>,
         R"({"os":"o","memoryMb":1,"gpu":"g"})", "error: missing field `cpu`"},
        {"requirements: key case counts", from_value<Requirements>,
         R"({"OS":"o","cpu":"c","memoryMb":1,"gpu":"g","storageMb":2})",
         "error: missing field `os`"},
        {"requirements: four elements", text<Requirements>, R"(["o","c",1,"g"])",
         "error: invalid length 4, expected struct Requirements with 5 elements at line 1 column "
         "15"},
        {"requirements: repeated memory", text<Requirements>, R"({"memoryMb":1,"memoryMb":1})",
         "error: duplicate field `memoryMb` at line 1 column 24"},
        {"platform requirements: no recommended", from_value<PlatformRequirements>,
         R"({"minimum":["o","c",1,"g",2]})", "error: missing field `recommended`"},
        {"platform requirements: null recommended", from_value<PlatformRequirements>,
         R"({"minimum":["o","c",1,"g",2],"recommended":null})",
         "error: invalid type: null, expected struct Requirements"},
        {"platform requirements: one element", from_value<PlatformRequirements>,
         R"([["o","c",1,"g",2]])",
         "error: invalid length 1, expected struct PlatformRequirements with 2 elements"},
        {"cloud saves: off, no unity, no platforms", text<CloudSaves>,
         R"({"enabled":false,"platforms":{}})", R"({"enabled":false,"unity":null,"platforms":{}})"},
        {"cloud saves: pretty", pretty<CloudSaves>,
         R"({"enabled":true,"unity":["C","P"],"platforms":{"linux-x64":{"root":"{home}","include":["*.sav"],"exclude":[]}}})",
         "{\n  \"enabled\": true,\n  \"unity\": {\n    \"company\": \"C\",\n    \"product\": "
         "\"P\"\n"
         "  },\n  \"platforms\": {\n    \"linux-x64\": {\n      \"root\": \"{home}\",\n"
         "      \"include\": [\n        \"*.sav\"\n      ],\n      \"exclude\": []\n    }\n  }\n}"},
        {"cloud saves: value keys sorted", to_value<CloudSaves>,
         R"({"enabled":true,"platforms":{}})", R"({"enabled":true,"platforms":{},"unity":null})"},
        {"cloud saves: platforms sorted, later duplicate wins", text<CloudSaves>,
         R"({"enabled":true,"platforms":{"windows-x64":["w",[],[]],"linux-x64":["a",[],[]],"x":["x",[],[]],"linux-x64":["b",[],[]]}})",
         R"({"enabled":true,"unity":null,"platforms":{"linux-x64":{"root":"b","include":[],"exclude":[]},"windows-x64":{"root":"w","include":[],"exclude":[]},"x":{"root":"x","include":[],"exclude":[]}}})"},
        {"cloud saves: missing platforms", from_value<CloudSaves>,
         R"({"enabled":true,"unity":null})", "error: missing field `platforms`"},
        {"cloud saves: enabled named first", from_value<CloudSaves>, "{}",
         "error: missing field `enabled`"},
        {"cloud saves: repeated unity after null", text<CloudSaves>,
         R"({"unity":null,"unity":null})", "error: duplicate field `unity` at line 1 column 21"},
        {"cloud saves: array with unity null", text<CloudSaves>, "[true,null,{}]",
         R"({"enabled":true,"unity":null,"platforms":{}})"},
        {"cloud saves: array without platforms", text<CloudSaves>, "[true]",
         "error: invalid length 2, expected struct CloudSaves with 3 elements at line 1 column 6"},
        {"cloud saves: empty array", from_value<CloudSaves>, "[]",
         "error: invalid length 0, expected struct CloudSaves with 3 elements"},
        {"cloud saves: platforms as a list", from_value<CloudSaves>,
         R"({"enabled":true,"platforms":[]})", "error: invalid type: sequence, expected a map"},
        {"cloud saves: bad location fails the rules", from_value<CloudSaves>,
         R"({"enabled":true,"platforms":{"linux-x64":{"include":[],"exclude":[]}}})",
         "error: missing field `root`"},
        {"save location: include required", from_value<SaveLocation>, R"({"root":"r"})",
         "error: missing field `include`"},
        {"unity names: two elements", from_value<UnityNames>, R"(["c"])",
         "error: invalid length 1, expected struct UnityNames with 2 elements"},
    };
    // Two kinds of repetition in this table must stay apart. A repeated record member is an error,
    // even when the first value was null, as with unity at column 21. A repeated key of the
    // platforms map is allowed and the later entry replaces the earlier, so linux-x64 ends with
    // the root b instead of a, and the map is written in key order whatever order it came in.
    json::testing::check(cases);
}

// A summary with three traps in it. The platform x appears twice and must stay twice, since
// platforms is a list and not a set. The keys Id and capsuleURL differ from real members only in
// letter case, so they are unknown and dropped, and capsuleUrl is still written as null. The
// capsule, icon and release time are all absent. The last test wraps this same text in a page, so
// it has to remain one complete object.
constexpr std::string_view summary =
    R"({"id":"g","slug":"s","title":"T","short":"","platforms":["linux-x64","x","x"],)"
    R"("price":{"model":"free","display":"Free"},"Id":"ignored","capsuleURL":"ignored"})";

// A full game with its members out of declaration order and windows-x64 ahead of linux-x64, so the
// expected texts can show both being put in order. Age rating, requirements and price are given as
// arrays inside an object, which shows that each nested record may choose its own form. Minimum
// and recommended differ only in memory, 1 against 3, so swapping them would be seen. The iconUrl
// belongs to a summary and not to a detail, and is therefore dropped as an unknown key.
constexpr std::string_view detail =
    R"({"title":"T","slug":"s","id":"g","short":"S","descriptionMd":"# D","media":[],)"
    R"("ageRating":["PEGI",3,[]],"systemRequirements":{"windows-x64":[["w","c",1,"g",2],)"
    R"(["w","c",3,"g",4]],"linux-x64":[["l","c",1,"g",2],["l","c",3,"g",4]]},)"
    R"("platforms":[],"price":["free","Free"],"iconUrl":"i",)"
    R"("cloudSaves":{"enabled":false,"platforms":{}}})";

// The two largest records, which nest the parts tested above. Members are read as they come, so a
// bad value is reported before any missing member: {"short":null} complains of the null although
// id is absent as well. Missing members are looked for only at the end of the object, in
// declaration order, so {"slug":"s"} names id and not the later cloudSaves. A failure inside a
// nested record fails the whole game.
TEST(CatalogueRecords, GameGoldenCases) {
    // Array lengths follow the declared members: a summary has 9 and a detail has 12. Eight
    // elements fail because releasedAt gets no default in the array form, though an object may
    // omit it, and eleven fail because cloudSaves is required in both forms. The repeated
    // cloudSaves is refused at column 58, the closing quote of the second key, so the word
    // nonsense after it is never parsed and causes no syntax error. Adding, moving or removing a
    // member changes these lengths and the expected orders.
    static constexpr Case cases[] = {
        {"summary: absent optionals written as null, unknown keys dropped", text<GameSummary>,
         summary,
         R"({"id":"g","slug":"s","title":"T","short":"","capsuleUrl":null,"iconUrl":null,)"
         R"("platforms":["linux-x64","x","x"],"price":{"model":"free","display":"Free"},)"
         R"("releasedAt":null})"},
        {"summary: value keys sorted", to_value<GameSummary>, summary,
         R"({"capsuleUrl":null,"iconUrl":null,"id":"g","platforms":["linux-x64","x","x"],)"
         R"("price":{"display":"Free","model":"free"},"releasedAt":null,"short":"","slug":"s",)"
         R"("title":"T"})"},
        {"summary: missing price", from_value<GameSummary>,
         R"({"id":"g","slug":"s","title":"T","short":"","platforms":[]})",
         "error: missing field `price`"},
        {"summary: null price", from_value<GameSummary>,
         R"({"id":"g","slug":"s","title":"T","short":"","platforms":[],"price":null})",
         "error: invalid type: null, expected struct Price"},
        {"summary: id named before price", from_value<GameSummary>,
         R"({"slug":"s","title":"T","short":"","platforms":[]})", "error: missing field `id`"},
        {"summary: null platforms", from_value<GameSummary>, R"({"platforms":null})",
         "error: invalid type: null, expected a sequence"},
        {"summary: null short", from_value<GameSummary>, R"({"short":null})",
         "error: invalid type: null, expected a string"},
        {"summary: repeated title", text<GameSummary>, R"({"title":"a","title":"a"})",
         "error: duplicate field `title` at line 1 column 20"},
        {"summary: eight elements", text<GameSummary>,
         R"(["g","s","T","",null,null,[],["free",""]])",
         "error: invalid length 8, expected struct GameSummary with 9 elements at line 1 column "
         "41"},
        {"summary: nine elements with nulls", text<GameSummary>,
         R"(["g","s","T","",null,null,[],["free",""],null])",
         R"({"id":"g","slug":"s","title":"T","short":"","capsuleUrl":null,"iconUrl":null,)"
         R"("platforms":[],"price":{"model":"free","display":""},"releasedAt":null})"},
        {"summary: wrong kind", text<GameSummary>, "5",
         "error: invalid type: integer `5`, expected struct GameSummary at line 1 column 1"},
        {"detail: declaration order, requirements sorted", text<GameDetail>, detail,
         R"({"id":"g","slug":"s","title":"T","short":"S","descriptionMd":"# D","media":[],)"
         R"("ageRating":{"system":"PEGI","rating":3,"descriptors":[]},"systemRequirements":{)"
         R"("linux-x64":{"minimum":{"os":"l","cpu":"c","memoryMb":1,"gpu":"g","storageMb":2},)"
         R"("recommended":{"os":"l","cpu":"c","memoryMb":3,"gpu":"g","storageMb":4}},)"
         R"("windows-x64":{"minimum":{"os":"w","cpu":"c","memoryMb":1,"gpu":"g","storageMb":2},)"
         R"("recommended":{"os":"w","cpu":"c","memoryMb":3,"gpu":"g","storageMb":4}}},)"
         R"("platforms":[],"price":{"model":"free","display":"Free"},"releasedAt":null,)"
         R"("cloudSaves":{"enabled":false,"unity":null,"platforms":{}}})"},
        {"detail: value keys sorted", to_value<GameDetail>, detail,
         R"({"ageRating":{"descriptors":[],"rating":3,"system":"PEGI"},"cloudSaves":{)"
         R"("enabled":false,"platforms":{},"unity":null},"descriptionMd":"# D","id":"g",)"
         R"("media":[],"platforms":[],"price":{"display":"Free","model":"free"},)"
         R"("releasedAt":null,"short":"S","slug":"s","systemRequirements":{"linux-x64":{)"
         R"("minimum":{"cpu":"c","gpu":"g","memoryMb":1,"os":"l","storageMb":2},)"
         R"("recommended":{"cpu":"c","gpu":"g","memoryMb":3,"os":"l","storageMb":4}},)"
         R"("windows-x64":{"minimum":{"cpu":"c","gpu":"g","memoryMb":1,"os":"w","storageMb":2},)"
         R"("recommended":{"cpu":"c","gpu":"g","memoryMb":3,"os":"w","storageMb":4}}},)"
         R"("title":"T"})"},
        {"detail: id named before cloud saves", from_value<GameDetail>, R"({"slug":"s"})",
         "error: missing field `id`"},
        {"detail: media named before price", from_value<GameDetail>,
         R"({"id":"g","slug":"s","title":"T","short":"S","descriptionMd":"D","ageRating":["a",1,[]],"systemRequirements":{},"platforms":[],"cloudSaves":[false,null,{}]})",
         "error: missing field `media`"},
        {"detail: missing cloud saves", from_value<GameDetail>,
         R"({"id":"g","slug":"s","title":"T","short":"S","descriptionMd":"D","media":[],"ageRating":["a",1,[]],"systemRequirements":{},"platforms":[],"price":["free",""]})",
         "error: missing field `cloudSaves`"},
        {"detail: key case counts", from_value<GameDetail>,
         R"({"id":"g","slug":"s","Title":"T","CloudSaves":{}})", "error: missing field `title`"},
        {"detail: null cloud saves", from_value<GameDetail>, R"({"cloudSaves":null})",
         "error: invalid type: null, expected struct CloudSaves"},
        {"detail: null age rating", from_value<GameDetail>, R"({"ageRating":null})",
         "error: invalid type: null, expected struct AgeRating"},
        {"detail: requirements as a list", from_value<GameDetail>, R"({"systemRequirements":[]})",
         "error: invalid type: sequence, expected a map"},
        {"detail: repeated cloud saves before its value", text<GameDetail>,
         R"({"cloudSaves":{"enabled":true,"platforms":{}},"cloudSaves":nonsense})",
         "error: duplicate field `cloudSaves` at line 1 column 58"},
        {"detail: eleven elements", from_value<GameDetail>,
         R"(["g","s","T","S","D",[],["a",1,[]],{},[],["free",""],null])",
         "error: invalid length 11, expected struct GameDetail with 12 elements"},
        {"detail: twelve elements", from_value<GameDetail>,
         R"(["g","s","T","S","D",[],["a",1,[]],{},[],["free",""],null,[false,null,{}]])",
         R"({"id":"g","slug":"s","title":"T","short":"S","descriptionMd":"D","media":[],)"
         R"("ageRating":{"system":"a","rating":1,"descriptors":[]},"systemRequirements":{},)"
         R"("platforms":[],"price":{"model":"free","display":""},"releasedAt":null,)"
         R"("cloudSaves":{"enabled":false,"unity":null,"platforms":{}}})"},
        {"detail: wrong kind", from_value<GameDetail>, "true",
         "error: invalid type: boolean `true`, expected struct GameDetail"},
    };
    // The same summary and detail inputs are checked once as text and once as a value, so a member
    // added to a record has to appear in two expected texts: in declaration order in one, and in
    // its alphabetical place in the other.
    json::testing::check(cases);
}

// The tables compare against fixed texts, and this test instead takes what a record writes as
// input again. It matters most where the written form differs from the one received: arrays become
// objects, absent optionals become null, unknown keys vanish and maps are sorted. The reader has
// to accept all of those results.
TEST(CatalogueRecords, WrittenRecordsReadBack) {
    // The detail covers the deepest nesting of the file: requirements inside platform requirements
    // inside a map inside a game.
    expect_round_trips<GameDetail>(detail);
    // Builds a page around the summary. At least one operand of each + must be a std::string,
    // because two string views cannot be joined with it, and the temporary text lives until the
    // call has returned. The empty cursor has to come back as an empty text and not turn into
    // null.
    expect_round_trips<GameSummaryPage>(std::string(R"({"items":[)") + std::string(summary) +
                                        R"(],"nextCursor":""})");
    // This page leaves out both its cursor and the post's publishedAt, so the nulls written for
    // them have to read back as absent.
    expect_round_trips<NewsPostPage>(std::string(R"({"items":[)") + std::string(post) + "]}");
    // Starts from the array form, with the captions as an explicit null, so the first reading and
    // the reading of the written object take different forms of the same record.
    expect_round_trips<Media>(R"(["m","capsule","u","a",null])");
}

}  // namespace
}  // namespace api
