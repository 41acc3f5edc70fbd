// Declaration options of records and enumerations on both reading paths: closed and open
// enumerations, records that refuse unknown keys or the array form, unknown keys kept, and
// optionals left out when written.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>

#include "record_cases.h"

namespace {

// The enumerators have no explicit values and the declaration below lists bare texts, so the two
// are paired by position; inserting or reordering in one place alone would give enumerators the
// wrong texts.
enum class Channel { stable, beta, internal };
enum class Source { claim, key, grant, purchase, other };

// The initialisers are what an absent key leaves behind: {"maybe":null} reads as stable and claim.
struct Pick {
    Channel channel = Channel::stable;
    std::optional<Channel> maybe;
    Source source = Source::claim;
};

struct Kept {
    std::uint32_t version = 0;
    json::Object others;
};

struct Strict {
    std::uint32_t v = 0;
    std::string kid;
};

struct ObjectOnly {
    std::uint32_t v = 0;
};

struct Query {
    std::optional<std::string> cursor;
    std::optional<std::uint32_t> limit;
};

}  // namespace

template <>
inline constexpr auto json::enumeration<Channel> =
    json::closed_enum<Channel>("Channel", {"stable", "beta", "internal"});
// The last argument is the fallback for texts not in the list, so "gift" reads as other; writing
// it back gives "other", and the text that was read is lost.
template <>
inline constexpr auto json::enumeration<Source> = json::open_enum<Source>(
    "Source", {"claim", "key", "grant", "purchase", "other"}, Source::other);

// A defaulted field may be absent but not null: {"channel":null} is an error, while null for the
// optional field reads as no value.
template <>
inline constexpr auto json::record<Pick> =
    json::Record{"Pick", json::defaulted("channel", &Pick::channel),
                 json::optional("maybe", &Pick::maybe), json::defaulted("source", &Pick::source)};
template <>
inline constexpr auto json::record<Kept> =
    json::Record{"Kept", json::required("version", &Kept::version), json::rest(&Kept::others)};
// The array form stays allowed, as it has no keys to refuse: [1,"k"] still reads, its items taken
// in the order declared here.
template <>
inline constexpr auto json::record<Strict> = json::Record{"Strict", json::required("v", &Strict::v),
                                                          json::required("kid", &Strict::kid)}
                                                 .refusing_unknown_keys();
template <>
inline constexpr auto json::record<ObjectOnly> =
    json::Record{"ObjectOnly", json::required("v", &ObjectOnly::v)}.refusing_array_form();
// With omit_none an empty optional writes no key at all; without it, as in Pick, the key is
// written with null.
template <>
inline constexpr auto json::record<Query> =
    json::Record{"Query", json::optional("cursor", &Query::cursor, json::omit_none),
                 json::optional("limit", &Query::limit, json::omit_none)};

namespace {

using json_record_testing::check;

TEST(Enumeration, BothFormsAndTheErrorMatrix) {
    // Columns count from 1 in the raw input. In {"channel":"Stable"} the value fills columns 12 to
    // 19 and the error names 19, its closing quote. In the object form the name is refused as soon
    // as it is read, so "Beta" gives 18. The value path has no positions, and where the text path
    // says just "expected value", as for 7, it names the type found. Text that is not JSON stops
    // that path in the parser, hence "unparsable".
    check<Pick>({
        {R"({"channel":"beta","maybe":null,"source":"gift"})",
         R"(ok: {"channel":"beta","maybe":null,"source":"other"})", "same"},
        {R"({"channel":{"beta":null},"source":{"other":null}})",
         R"(ok: {"channel":"beta","maybe":null,"source":"other"})", "same"},
        {R"({"channel":"Stable"})",
         "error: unknown variant `Stable`, expected one of `stable`, `beta`, `internal` at line 1 "
         "column 19",
         "error: unknown variant `Stable`, expected one of `stable`, `beta`, `internal`"},
        {R"({"channel":""})",
         "error: unknown variant ``, expected one of `stable`, `beta`, `internal` at line 1 column "
         "13",
         "error: unknown variant ``, expected one of `stable`, `beta`, `internal`"},
        {R"({"channel":{"Beta":null}})",
         "error: unknown variant `Beta`, expected one of `stable`, `beta`, `internal` at line 1 "
         "column 18",
         "error: unknown variant `Beta`, expected one of `stable`, `beta`, `internal`"},
        {R"({"channel":7})", "error: expected value at line 1 column 12",
         "error: invalid type: integer `7`, expected string or map"},
        {R"({"channel":null})", "error: expected value at line 1 column 12",
         "error: invalid type: null, expected string or map"},
        {R"({"maybe":null})", R"(ok: {"channel":"stable","maybe":null,"source":"claim"})", "same"},
        {R"({"channel":{"beta":1}})",
         "error: invalid type: integer `1`, expected unit at line 1 column 20",
         "error: invalid type: integer `1`, expected unit"},
        {R"({"channel":{"beta":nul}})", "error: expected ident at line 1 column 23", "unparsable"},
        {R"({"channel":{}})", "error: expected value at line 1 column 13",
         "error: invalid value: map, expected map with a single key"},
        {R"({"channel":{"beta":null,"stable":null}})", "error: expected value at line 1 column 23",
         "error: invalid value: map, expected map with a single key"},
        {R"({"channel":{1:null}})", "error: key must be a string at line 1 column 13",
         "unparsable"},
        {R"({"channel":{"beta" null}})", "error: expected `:` at line 1 column 20", "unparsable"},
        {R"({"channel":{"beta":null)", "error: EOF while parsing an object at line 1 column 23",
         "unparsable"},
        {R"({"channel":{)", "error: EOF while parsing an object at line 1 column 12", "unparsable"},
        {R"({"channel":"\u0062eta"})", R"(ok: {"channel":"beta","maybe":null,"source":"claim"})",
         "same"},
    });
    EXPECT_EQ(json::enum_text(Source::other), "other");
    EXPECT_EQ(*json::enum_from_text<Source>("other"), Source::other);
    EXPECT_EQ(json::enum_from_text<Channel>("x").error().message(),
              "unknown variant `x`, expected one of `stable`, `beta`, `internal`");
}

TEST(Record, StrictRecordsRefuseUnknownKeys) {
    // The blank before the colon pins the moment of refusal: the key "x" ends at column 10, the
    // blank is column 11 and the colon 12, so the error comes before the colon and the value are
    // consumed.
    check<Strict>({
        {R"({"v":1,"kid":"k"})", R"(ok: {"v":1,"kid":"k"})", "same"},
        {R"({"v":1,"x" :2,"kid":"k"})",
         "error: unknown field `x`, expected `v` or `kid` at line 1 column 11",
         "error: unknown field `x`, expected `v` or `kid`"},
        {R"([1,"k"])", R"(ok: {"v":1,"kid":"k"})", "same"},
    });
    // Column 0 shows that the opening bracket is refused before it is consumed.
    check<ObjectOnly>({
        {R"({"v":1})", R"(ok: {"v":1})", "same"},
        {"[1]", "error: invalid type: sequence, expected struct ObjectOnly at line 1 column 0",
         "error: invalid type: sequence, expected struct ObjectOnly"},
    });
}

TEST(Record, UnknownKeysCanBeKeptAndOptionalsOmitted) {
    // A repeated unknown key is no duplicate error: the later "zeta" replaces [1]. The output has
    // the declared version first and then the kept keys sorted, whatever their order in the input.
    auto kept = json::read<Kept>(R"({"zeta":[1],"version":2,"alpha":{"b":null},"zeta":"last"})");
    ASSERT_TRUE(kept) << kept.error().message();
    EXPECT_EQ(json::write(*kept), R"({"version":2,"alpha":{"b":null},"zeta":"last"})");
    auto again = json::from_value<Kept>(json::to_value(*kept));
    ASSERT_TRUE(again);
    EXPECT_EQ(json::write(*again), json::write(*kept));

    EXPECT_EQ(json::write_value(json::to_value(Query{})), "{}");
    EXPECT_EQ(json::write_value(json::to_value(Query{"c+/=", 20})),
              R"({"cursor":"c+/=","limit":20})");
}

}  // namespace

namespace {

// Unknown keys in descending order: kept one by one in a sorted list, each would move every
// key kept before it (some 34 billion moves here), and the test would run into its timeout.
TEST(Record, ManyUnknownKeysInReverseOrderAreKeptSorted) {
    constexpr int keys = 1 << 18;
    std::string text = R"({"version":1)";
    for (int i = keys - 1; i >= 0; --i) {
        // Adding 1000000 gives each key seven digits, from k1000000 to k1262143, so that sorting
        // as text agrees with sorting by number.
        text += ",\"k" + std::to_string(1000000 + i) + "\":" + std::to_string(i);
    }
    // Repeats the smallest key, first written with 0, so 262145 unknown members must end up as
    // 262144.
    text += R"(,"k1000000":"last"})";

    auto from_text = json::read<Kept>(text);
    ASSERT_TRUE(from_text) << from_text.error().message();
    auto value = json::parse(text);
    ASSERT_TRUE(value) << value.error().message();
    auto from_value = json::from_value<Kept>(*value);
    ASSERT_TRUE(from_value) << from_value.error().message();

    for (const Kept* kept : {&*from_text, &*from_value}) {
        const json::Object& others = kept->others;
        // Asserted rather than expected, since the steps below take the first and the last member
        // and need a list that is not empty.
        ASSERT_EQ(others.size(), std::size_t{keys});
        EXPECT_TRUE(std::is_sorted(
            others.begin(), others.end(),
            [](const json::Member& a, const json::Member& b) { return a.name() < b.name(); }));
        // The later of two equal keys wins.
        EXPECT_EQ(others.begin()->value, json::Value("last"));
        EXPECT_EQ((others.end() - 1)->value, json::Value(keys - 1));
    }
}

using json_record_testing::DropMark;
using json_record_testing::filtered_from_text;
using json_record_testing::filtered_from_value;

// A filter rewrites enumeration texts and the values of kept unknown keys as the value path
// would, and never sees a kept key.
TEST(Record, StringFilterReachesEnumerationsAndKeptValues) {
    DropMark filter;
    // "internal" carries no mark because it is a key in the object form: drop_marks leaves keys
    // alone, and the two paths are compared below.
    const std::string pick = R"({"channel":"@beta","maybe":{"internal":null},"source":"@grant"})";
    EXPECT_EQ(filtered_from_text<Pick>(pick, filter), filtered_from_value<Pick>(pick));
    // The message carries the filtered name, but column 18 is the closing quote of "@nope" in the
    // text as given, mark included.
    EXPECT_EQ(filtered_from_text<Pick>(R"({"channel":"@nope"})", filter),
              "error: unknown variant `nope`, expected one of `stable`, `beta`, `internal` at "
              "line 1 column 18");

    const std::string kept = R"({"version":1,"@u":"@v","t":["@w"]})";
    EXPECT_EQ(filtered_from_text<Kept>(kept, filter), filtered_from_value<Kept>(kept));
    // The exact text backs up the comparison above, which two equal errors would also satisfy.
    EXPECT_EQ(filtered_from_text<Kept>(kept, filter), R"(ok: {"version":1,"@u":"v","t":["w"]})");
    for (const std::string& text : filter.seen) {
        EXPECT_NE(text, "@u");
    }
}

}  // namespace
