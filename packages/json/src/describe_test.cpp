/*
 * Checks the TypeScript text that json::Describer produces for C++ types. Small sample types come
 * first, then the specializations that give them a JSON form, then the tests. A test asks a
 * Describer for the text of a type, and the same object gathers the named declarations and the
 * ambiguous names along the way, so what declarations() and ambiguous() return depends on the type
 * calls made before them. Two tests use two Describers in a row, handing the names the first found
 * ambiguous to the second.
 */
#include "json/describe.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "json/record_codec.h"

namespace {

enum class Shade { light, dark };

struct Owner {
    std::string id;
    std::optional<std::string> role;
};

struct Search {
    std::optional<std::string> cursor;
    std::uint32_t limit = 20;
};

struct Described {
    std::string name;
    json::Object rest;
};

// Every instantiation is registered under the one record name "Box", which lets the tests make
// different C++ types compete for a single name.
template <class T>
struct Box {
    T item;
};

// Written through a text function of its own, so held as text, but only ever a Shade's text.
struct Painted {
    std::string shade;
    std::optional<std::string> note;
};

}  // namespace

// Specializations of json templates cannot be declared inside the anonymous namespace, so it is
// closed here and reopened for the tests. They must also stand before the first use that would
// instantiate the primary template.
template <>
inline constexpr auto json::enumeration<Shade> = json::closed_enum<Shade>("Shade",
                                                                          {"light", "dark"});
template <>
inline constexpr auto json::record<Owner> =
    json::Record{"Owner", json::required("id", &Owner::id), json::optional("role", &Owner::role)};
// The two members differ on purpose: cursor is left off when empty, while limit is filled in when
// absent, and the declaration and argument tests expect different text for each.
template <>
inline constexpr auto json::record<Search> =
    json::Record{"Search", json::optional("cursor", &Search::cursor, json::omit_none),
                 json::defaulted("limit", &Search::limit)};
template <>
inline constexpr auto json::record<Described> = json::Record{
    "Described", json::required("name", &Described::name), json::rest(&Described::rest)};
template <class T>
inline constexpr auto json::record<Box<T>> =
    json::Record{"Box", json::required("item", &Box<T>::item)};
template <>
inline constexpr auto json::record<Painted> = json::Record{
    "Painted", json::required("shade", &Painted::shade), json::optional("note", &Painted::note)};
// Overrides only the description of shade: the member stays a std::string in C++, but is described
// by the name Shade instead of string.
template <>
inline constexpr auto json::described_as<Painted> =
    std::tuple{json::texts_of<Shade>(&Painted::shade)};

namespace {

TEST(Describe, WritesEachTypeAsThePageReadsIt) {
    json::Describer d;
    const std::pair<std::string, std::string> cases[] = {
        {d.type<std::string>(), "string"},
        {d.type<bool>(), "boolean"},
        {d.type<std::uint64_t>(), "number"},
        {d.type<double>(), "number"},
        {d.type<void>(), "null"},
        {d.type<json::Value>(), "unknown"},
        {d.type<std::optional<std::string>>(), "string | null"},
        {d.type<std::vector<std::optional<bool>>>(), "(boolean | null)[]"},
        {d.type<std::vector<std::vector<Shade>>>(), "Shade[][]"},
        {d.type<std::map<std::string, std::uint32_t>>(), "Record<string, number>"},
        {d.type<std::variant<Owner, Shade>>(), "Owner | Shade"},
        {d.type<std::optional<Owner>>(), "Owner | null"},
    };
    for (const auto& [described, expected] : cases) {
        EXPECT_EQ(described, expected);
    }
}

TEST(Describe, DeclaresRecordsAndEnumerationsByName) {
    // The returned texts are dropped because the calls matter for their side effect of registering
    // declarations. Owner is asked for only as a vector element, which shows that nested types are
    // declared too.
    json::Describer d;
    (void)d.type<std::vector<Owner>>();
    (void)d.type<Search>();
    (void)d.type<Described>();
    (void)d.type<Shade>();
    const std::map<std::string, std::string> expected = {
        {"Described",
         "export interface Described {\n  name: string;\n  [key: string]: unknown;\n}"},
        // Written, an optional is null when absent and a defaulted field is always there; only
        // an omitted none is left off.
        {"Owner", "export interface Owner {\n  id: string;\n  role: string | null;\n}"},
        {"Search", "export interface Search {\n  cursor?: string | null;\n  limit: number;\n}"},
        {"Shade", "export type Shade = \"light\" | \"dark\";"},
    };
    // Compares the whole map, so a declaration that is missing or one too many fails as well as a
    // wrong text.
    EXPECT_EQ(d.declarations(), expected);
    EXPECT_TRUE(d.ambiguous().empty());
}

TEST(Describe, ArgumentsMayLeaveOffWhatTheReaderFillsIn) {
    json::Describer d;
    // As an argument role gets a question mark, though the Owner declaration above has it without
    // one: a caller may leave it off, while written output holds null. Likewise limit becomes
    // optional here.
    EXPECT_EQ(d.arguments<Owner>(), "{ id: string; role?: string | null }");
    EXPECT_EQ(d.arguments<Search>(), "{ cursor?: string | null; limit?: number }");
}

TEST(Describe, OneNameForTwoTypesIsWrittenInPlace) {
    json::Describer first;
    // The order matters: the first Box type asked for takes the name, and the second, being a
    // different type, is spelled out in place and puts "Box" in the ambiguous set.
    EXPECT_EQ(first.type<Box<std::string>>(), "Box");
    EXPECT_EQ(first.type<Box<bool>>(), "{ item: boolean }");
    EXPECT_EQ(first.ambiguous(), std::set<std::string>{"Box"});

    // Knowing the clash from the start, this one writes even the first Box in place, so the result
    // no longer depends on which type is asked for first.
    json::Describer second(first.ambiguous());
    EXPECT_EQ(second.type<Box<std::string>>(), "{ item: string }");
    EXPECT_EQ(second.type<std::vector<Box<Owner>>>(), "{ item: Owner }[]");
    EXPECT_FALSE(second.declarations().contains("Box"));
    // Owner occurs only inside a Box written in place, yet still gets its own declaration.
    EXPECT_TRUE(second.declarations().contains("Owner"));
}

TEST(Describe, ATextMemberMayDescribeAsTheTextsItHolds) {
    json::Describer d;
    EXPECT_EQ(d.type<Painted>(), "Painted");
    EXPECT_EQ(d.declarations().at("Painted"),
              "export interface Painted {\n  shade: Shade;\n  note: string | null;\n}");
    // Shade is declared although only Painted was asked for, since the interface text refers to it
    // by name.
    EXPECT_EQ(d.declarations().at("Shade"), "export type Shade = \"light\" | \"dark\";");
}

TEST(Describe, ARecordTemplateMayBeOneGenericInterface) {
    json::Describer first;
    (void)first.type<Box<std::string>>();
    (void)first.type<Box<Owner>>();

    // The same clash as before is found first, but with generic_templates the ambiguous name
    // becomes a generic interface instead of being written in place.
    json::Describer second(first.ambiguous(), json::Describer::generic_templates);
    const std::pair<std::string, std::string> cases[] = {
        {second.type<Box<std::string>>(), "Box<string>"},
        {second.type<std::vector<Box<Owner>>>(), "Box<Owner>[]"},
        {second.type<Box<std::optional<bool>>>(), "Box<boolean | null>"},
        {second.type<Box<Box<Shade>>>(), "Box<Box<Shade>>"},
    };
    for (const auto& [described, expected] : cases) {
        EXPECT_EQ(described, expected);
    }
    // One declaration with the parameter T serves all the instantiations above, and the type
    // arguments Owner and Shade are declared beside it.
    EXPECT_EQ(second.declarations().at("Box"), "export interface Box<T> {\n  item: T;\n}");
    EXPECT_TRUE(second.declarations().contains("Owner"));
    EXPECT_TRUE(second.declarations().contains("Shade"));
    EXPECT_TRUE(second.ambiguous().empty());
}

}  // namespace
