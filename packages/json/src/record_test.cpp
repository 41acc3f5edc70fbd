// Declared records: presence, duplicates and the array form on both reading paths, integer
// limits, lists and maps, the writers, and the exact messages. The declaration options
// (enumerations, strict records, kept keys, omitted optionals) are in record_options_test.cpp.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "record_cases.h"

namespace {

struct Org {
    std::string id;
    std::string name;
    std::optional<std::string> role;
    // Lets the writers test compare whole lists of Org after a round trip.
    bool operator==(const Org&) const = default;
};

struct Counts {
    std::uint8_t small = 0;
    std::uint32_t mid = 0;
    std::uint64_t big = 0;
    std::int64_t delta = 0;
};

struct Holder {
    std::vector<Org> orgs;
    std::map<std::string, std::vector<std::string>> channels;
    // Takes a JSON value of whatever kind; a default Value, which stays when the key is absent, is
    // written as null.
    json::Value extra;
};

struct One {
    std::vector<std::string> items;
};

struct WithDefault {
    std::string name;
    std::optional<std::string> caption;
    std::uint32_t retries = 3;
};

}  // namespace

// Messages take the name given here, so they say "struct PublisherOrg" and not Org.
template <>
inline constexpr auto json::record<Org> =
    json::Record{"PublisherOrg", json::required("id", &Org::id), json::required("name", &Org::name),
                 json::optional("role", &Org::role)};
// With just small required, a row can test one other field by giving "small":0 beside it.
template <>
inline constexpr auto json::record<Counts> = json::Record{
    "Counts", json::required("small", &Counts::small), json::defaulted("mid", &Counts::mid),
    json::defaulted("big", &Counts::big), json::defaulted("delta", &Counts::delta)};
template <>
inline constexpr auto json::record<Holder> = json::Record{
    "Holder", json::required("orgs", &Holder::orgs), json::required("channels", &Holder::channels),
    json::defaulted("extra", &Holder::extra)};
template <>
inline constexpr auto json::record<One> = json::Record{"One", json::required("items", &One::items)};
// caption is an optional type declared as defaulted, which matters to the array form: defaulted
// fields at the end may be missing, so ["n"] reads, whereas a field declared with json::optional
// still needs its item, so ["a","b"] is too short for Org.
template <>
inline constexpr auto json::record<WithDefault> =
    json::Record{"WithDefault", json::required("name", &WithDefault::name),
                 json::defaulted("caption", &WithDefault::caption),
                 json::defaulted("retries", &WithDefault::retries)};

namespace {

using json_record_testing::check;

TEST(Record, PresenceDuplicatesAndForms) {
    const std::string org = R"(ok: {"id":"a","name":"b","role":null})";
    check<Org>({
        {R"({"id":"a","name":"b"})", org, "same"},
        {R"({"name":"b","role":null,"id":"a","x":{"y":[1,{"z":null}]}})", org, "same"},
        {R"({"id":"a","name":"b","x":[1,}]})", "error: expected value at line 1 column 29",
         "unparsable"},
        {R"({"id":"a","id":"b","name":"c"})", "error: duplicate field `id` at line 1 column 14",
         R"(ok: {"id":"b","name":"c","role":null})"},
        {R"({"name":"b"})", "error: missing field `id` at line 1 column 12",
         "error: missing field `id`"},
        {"{\n}", "error: missing field `id` at line 2 column 1", "error: missing field `id`"},
        {R"({"ID":"a","Name":"b"})", "error: missing field `id` at line 1 column 21",
         "error: missing field `id`"},
        {R"(["a","b",null])", org, "same"},
        {R"(["a","b"])",
         "error: invalid length 2, expected struct PublisherOrg with 3 elements at line 1 column 9",
         "error: invalid length 2, expected struct PublisherOrg with 3 elements"},
        {R"(["a","b","c","d"])", "error: trailing characters at line 1 column 14",
         "error: invalid length 4, expected fewer elements in array"},
        {R"(["a","b","c",])", "error: trailing comma at line 1 column 14", "unparsable"},
        {R"("x")",
         "error: invalid type: string \"x\", expected struct PublisherOrg at line 1 column 3",
         "error: invalid type: string \"x\", expected struct PublisherOrg"},
        {"null", "error: invalid type: null, expected struct PublisherOrg at line 1 column 4",
         "error: invalid type: null, expected struct PublisherOrg"},
        {R"({"id":1,"name":"b"})",
         "error: invalid type: integer `1`, expected a string at line 1 column 7",
         "error: invalid type: integer `1`, expected a string"},
        {R"({"id":[1],"name":"b"})",
         "error: invalid type: sequence, expected a string at line 1 column 6",
         "error: invalid type: sequence, expected a string"},
        {R"({"name":7,"id":true})",
         "error: invalid type: integer `7`, expected a string at line 1 column 9",
         "error: invalid type: boolean `true`, expected a string"},
        {R"({"id":"a","name":"b"} x)", "error: trailing characters at line 1 column 23",
         "unparsable"},
    });
    // The outer brackets stand for the record and the inner ones for its list: [["x"]] holds one
    // element, a list, while [] is a record lacking its element, not an empty list.
    check<One>({
        {"[]", "error: invalid length 0, expected struct One with 1 element at line 1 column 2",
         "error: invalid length 0, expected struct One with 1 element"},
        {R"([["x"]])", R"(ok: {"items":["x"]})", "same"},
        {R"({"items":null})", "error: invalid type: null, expected a sequence at line 1 column 13",
         "error: invalid type: null, expected a sequence"},
    });
    check<WithDefault>({
        {R"({"name":"n"})", R"(ok: {"name":"n","caption":null,"retries":3})", "same"},
        {R"(["n"])", R"(ok: {"name":"n","caption":null,"retries":3})", "same"},
        {R"({"name":"n","caption":null,"retries":0})",
         R"(ok: {"name":"n","caption":null,"retries":0})", "same"},
    });
}

TEST(Record, IntegerEdges) {
    // An integer out of range is an "invalid value", as 256 is for u8; a number that is no integer
    // is an "invalid type". 18446744073709551616 is 2^64, too large for a 64-bit integer, so it
    // arrives as a floating point number with rounded digits. 2^63 still fits an unsigned one, so
    // delta reports it as an integer. The notation counts, not the amount: 2.0, 1e3 and -0 are
    // floating point and refused.
    check<Counts>({
        {R"({"small":255,"mid":4294967295,"big":18446744073709551615,"delta":-9223372036854775808})",
         R"(ok: {"small":255,"mid":4294967295,"big":18446744073709551615,"delta":-9223372036854775808})",
         "same"},
        {R"({"small":256})", "error: invalid value: integer `256`, expected u8 at line 1 column 12",
         "error: invalid value: integer `256`, expected u8"},
        {R"({"small":-1})", "error: invalid value: integer `-1`, expected u8 at line 1 column 11",
         "error: invalid value: integer `-1`, expected u8"},
        {R"({"small":1.5})",
         "error: invalid type: floating point `1.5`, expected u8 at line 1 column 12",
         "error: invalid type: floating point `1.5`, expected u8"},
        {R"({"small":0,"mid":4294967296})",
         "error: invalid value: integer `4294967296`, expected u32 at line 1 column 27",
         "error: invalid value: integer `4294967296`, expected u32"},
        {R"({"small":0,"big":18446744073709551616})",
         "error: invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 "
         "column 37",
         "error: invalid type: floating point `18446744073709552000.0`, expected u64"},
        {R"({"small":0,"big":2.0})",
         "error: invalid type: floating point `2.0`, expected u64 at line 1 column 20",
         "error: invalid type: floating point `2.0`, expected u64"},
        {R"({"small":0,"big":1e3})",
         "error: invalid type: floating point `1000.0`, expected u64 at line 1 column 20",
         "error: invalid type: floating point `1000.0`, expected u64"},
        {R"({"small":0,"big":-0})",
         "error: invalid type: floating point `-0.0`, expected u64 at line 1 column 19",
         "error: invalid type: floating point `-0.0`, expected u64"},
        {R"({"small":0,"delta":9223372036854775808})",
         "error: invalid value: integer `9223372036854775808`, expected i64 at line 1 column 38",
         "error: invalid value: integer `9223372036854775808`, expected i64"},
        {R"({"small":"1"})", "error: invalid type: string \"1\", expected u8 at line 1 column 12",
         "error: invalid type: string \"1\", expected u8"},
    });
}

TEST(Record, ListsMapsAndPassThroughValues) {
    // A repeated map key is no error on either path, unlike a declared field in text: "b" ends as
    // ["3"]. Keys come out sorted, in the map and in the pass-through value. A wrong container is
    // reported just before its opening bracket, so {} for orgs gives column 8, the colon; a wrong
    // string is reported at its closing quote, column 30 for "x".
    check<Holder>({
        {R"({"orgs":[],"channels":{"b":["2"],"a":["1"],"b":["3"]},"extra":{"z":1,"a":[true]}})",
         R"(ok: {"orgs":[],"channels":{"a":["1"],"b":["3"]},"extra":{"a":[true],"z":1}})", "same"},
        {R"({"orgs":[{"id":"a","name":"b"},{"id":"c"}],"channels":{}})",
         "error: missing field `name` at line 1 column 41", "error: missing field `name`"},
        {R"({"orgs":{},"channels":{}})",
         "error: invalid type: map, expected a sequence at line 1 column 8",
         "error: invalid type: map, expected a sequence"},
        {R"({"orgs":[],"channels":[]})",
         "error: invalid type: sequence, expected a map at line 1 column 22",
         "error: invalid type: sequence, expected a map"},
        {R"({"orgs":[],"channels":{"a":"x"}})",
         "error: invalid type: string \"x\", expected a sequence at line 1 column 30",
         "error: invalid type: string \"x\", expected a sequence"},
    });
}

TEST(Record, WritersListFieldsInDeclarationOrderAndValuesSorted) {
    Org org{"1", "Studio", std::nullopt};
    EXPECT_EQ(json::write(org), R"({"id":"1","name":"Studio","role":null})");
    // Both writers agree here because id, name, role is already alphabetical; Holder below shows
    // the difference.
    EXPECT_EQ(json::write_value(json::to_value(org)), R"({"id":"1","name":"Studio","role":null})");
    Holder h{{org}, {{"linux-x64", {"a"}}}, json::Value()};
    EXPECT_EQ(json::write(h, json::Style::pretty),
              "{\n"
              "  \"orgs\": [\n"
              "    {\n"
              "      \"id\": \"1\",\n"
              "      \"name\": \"Studio\",\n"
              "      \"role\": null\n"
              "    }\n"
              "  ],\n"
              "  \"channels\": {\n"
              "    \"linux-x64\": [\n"
              "      \"a\"\n"
              "    ]\n"
              "  },\n"
              "  \"extra\": null\n"
              "}");
    // Going through a value sorts the members: channels, extra, orgs, where the direct writer
    // above gave orgs, channels, extra.
    EXPECT_EQ(
        json::write_value(json::to_value(h)),
        R"({"channels":{"linux-x64":["a"]},"extra":null,"orgs":[{"id":"1","name":"Studio","role":null}]})");
    auto back = json::from_value<Holder>(json::to_value(h));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->orgs, h.orgs);
}

}  // namespace

namespace {

using json_record_testing::DropMark;
using json_record_testing::filtered_from_text;
using json_record_testing::filtered_from_value;
using json_record_testing::from_text;

// Reading text through a filter gives what reading the value after rewriting it gives: the
// filter sees string values in fields, lists, maps and pass-through values, and never a key or
// a skipped value.
TEST(Record, StringFilterRewritesValuesAsTheValuePathWould) {
    DropMark filter;
    // "@k" is not a field of Org, so its value is skipped; "@key", "@x" and "@z" are keys in a map
    // and a pass-through value and must keep their mark.
    const std::string holder =
        R"({"orgs":[{"id":"@a","name":"n","role":"@r","@k":"@skipped"}],)"
        R"("channels":{"@key":["@v","w"]},"extra":{"@x":["@y",{"@z":"@w"}]}})";
    EXPECT_EQ(filtered_from_text<Holder>(holder, filter), filtered_from_value<Holder>(holder));
    EXPECT_EQ(filtered_from_text<Holder>(holder, filter),
              R"(ok: {"orgs":[{"id":"a","name":"n","role":"r"}],"channels":{"@key":["v","w"]},)"
              R"("extra":{"@x":["y",{"@z":"w"}]}})");

    // seen holds each text as it was before the mark was dropped, from both filtered reads above,
    // so a key handed to the filter would show up here with its "@".
    for (const std::string& text : filter.seen) {
        EXPECT_NE(text, "@skipped");
        EXPECT_FALSE(text == "@k" || text == "@key" || text == "@x" || text == "@z") << text;
    }
}

// A filter changes no message or position of a text that fails.
TEST(Record, StringFilterKeepsErrorsAndPositions) {
    // The rows fail in different ways: a missing field, a missing comma inside a list, a string
    // where a list is expected, and a duplicate field. The message for the third kind quotes the
    // string, so for the two texts to agree it must still carry the "@".
    const std::string inputs[] = {R"({"orgs":[{"id":"@a"}],"channels":{}})",
                                  R"({"orgs":[],"channels":{"a":["x" "y"]}})", R"(["@a"])",
                                  R"({"orgs":[{"id":"@a","id":"b","name":"c"}],"channels":{}})"};
    for (const auto& input : inputs) {
        DropMark filter;
        EXPECT_EQ(filtered_from_text<Holder>(input, filter), from_text<Holder>(input)) << input;
    }
}

// Writes the values that start with "@" itself, in angle brackets, and remembers what it saw.
struct Bracket final : json::WriteFilter {
    std::vector<std::string> seen;
    // Returning true means the whole JSON string, quotes included, is already in out; false means
    // nothing was added and the usual escaping takes over.
    bool write_string(std::string& out, std::string_view text) override {
        // Recorded before the choice, so declined texts are remembered too.
        seen.emplace_back(text);
        if (!text.starts_with('@')) {
            return false;
        }
        out += "\"<" + std::string(text.substr(1)) + ">\"";
        return true;
    }
};

// A write filter sees the string values of fields, lists, maps and pass-through values, in
// the order written, never a key; what it declines is escaped as usual.
TEST(Record, WriteFilterSeesStringValuesNeverKeys) {
    // Read without a filter, so the marks are still in the holder when it is written.
    const auto holder = json::read<Holder>(
        R"({"orgs":[{"id":"@a","name":"n\"q","role":"@r"}],"channels":{"@key":["@v","w"]},)"
        R"("extra":{"@x":["@y",{"@z":"@w"}]}})");
    ASSERT_TRUE(holder);
    Bracket filter;
    // Text already in the string shows that write_to appends and does not replace.
    std::string out = "kept ";
    json::write_to(out, *holder, filter);
    EXPECT_EQ(out, R"(kept {"orgs":[{"id":"<a>","name":"n\"q","role":"<r>"}],)"
                   R"("channels":{"@key":["<v>","w"]},"extra":{"@x":["<y>",{"@z":"<w>"}]}})");
    // The filter gets n"q with its bare quote, before escaping, and the order follows the
    // declaration: orgs, then channels, then extra.
    EXPECT_EQ(filter.seen, (std::vector<std::string>{"@a", "n\"q", "@r", "@v", "w", "@y", "@w"}));
}

}  // namespace
