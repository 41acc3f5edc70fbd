// Tagged variants: a record whose first field is a `Tag` is one variant of a `std::variant`,
// written as an object whose first key (`type`, `kind`) names the variant. The tag's key and
// text come from each variant's record declaration, so a tag is declared exactly once.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "json/codec.h"
#include "json/record.h"

namespace ipc {

template <std::size_t N>
struct FixedText {
    char chars[N] = {};
    constexpr FixedText(const char (&text)[N]) {
        for (std::size_t i = 0; i < N; ++i) {
            chars[i] = text[i];
        }
    }
    constexpr std::string_view view() const { return {chars, N - 1}; }
};

// An empty member that is always written as its text and reads only that text.
template <FixedText Text>
struct Tag {
    static constexpr std::string_view text = Text.view();
    bool operator==(const Tag&) const = default;
};

// The tag field (the first field) of a variant's record declaration.
template <class T>
constexpr const auto& tag_field() {
    return json::get<0>(json::record<T>.fields);
}

template <class T>
inline constexpr std::string_view tag_text =
    std::remove_cvref_t<decltype(tag_field<T>())>::Member::text;

// Codec of a variant of tagged records; `Name` names the variant in read errors.
template <class Variant, FixedText Name>
struct TaggedCodec;

template <class... Alternatives, FixedText Name>
struct TaggedCodec<std::variant<Alternatives...>, Name> {
    using Variant = std::variant<Alternatives...>;
    using First = std::variant_alternative_t<0, Variant>;
    static constexpr std::string_view name = Name.view();
    static constexpr std::string_view key = tag_field<First>().key;
    static constexpr std::array<std::string_view, sizeof...(Alternatives)> texts{
        tag_text<Alternatives>...};

    static_assert(((tag_field<Alternatives>().key == key) && ...),
                  "every variant is tagged under the same key");

    static bool read_value(const json::Value& v, Variant& out, json::ValueErrors& e) {
        if (!v.is_object()) {
            return e.fail(json::message::invalid_type(
                json::Found::of(v),
                std::string("internally tagged enum ") + std::string(Name.view())));
        }
        const json::Value* tag = v.find(key);
        if (tag == nullptr) {
            return e.fail(json::message::missing_field(key));
        }
        if (!tag->is_string()) {
            return e.fail(json::message::invalid_type(json::Found::of(*tag), "a string"));
        }
        bool matched = false;
        bool ok = false;
        (
            [&] {
                if (!matched && tag_text<Alternatives> == tag->as_string()) {
                    matched = true;
                    ok = json::Codec<Alternatives>::read_value(
                        v, out.template emplace<Alternatives>(), e);
                }
            }(),
            ...);
        if (!matched) {
            return e.fail(
                json::message::unknown_variant(tag->as_string(), texts.data(), texts.size()));
        }
        return ok;
    }

    // Reads the object as a value first: the tag may stand anywhere in it.
    static bool read(json::Reader& r, Variant& out) {
        json::Value value;
        if (!r.parse_value(value)) {
            return false;
        }
        json::ValueErrors errors;
        if (!read_value(value, out, errors)) {
            return r.fail_here(errors.error->reason());
        }
        return true;
    }

    static void write(json::Writer& w, const Variant& v) {
        std::visit(
            [&](const auto& alt) {
                json::Codec<std::remove_cvref_t<decltype(alt)>>::write(w, alt);
            },
            v);
    }

    static json::Value to_value(const Variant& v) {
        return std::visit(
            [](const auto& alt) {
                return json::Codec<std::remove_cvref_t<decltype(alt)>>::to_value(alt);
            },
            v);
    }
};

}  // namespace ipc

template <ipc::FixedText Text>
struct json::Codec<ipc::Tag<Text>> {
    static std::string expectation() { return "`" + std::string(Text.view()) + "`"; }
    static bool read(Reader& r, ipc::Tag<Text>&) {
        std::string text;
        if (!Codec<std::string>::read(r, text)) {
            return false;
        }
        if (text != Text.view()) {
            return r.fail_here(message::invalid_value(Found::string(text), expectation()));
        }
        return true;
    }
    static bool read_value(const Value& v, ipc::Tag<Text>&, ValueErrors& e) {
        if (!v.is_string()) {
            return e.fail(message::invalid_type(Found::of(v), expectation()));
        }
        if (v.as_string() != Text.view()) {
            return e.fail(message::invalid_value(Found::string(v.as_string()), expectation()));
        }
        return true;
    }
    static void write(Writer& w, const ipc::Tag<Text>&) { w.string(Text.view()); }
    static Value to_value(const ipc::Tag<Text>&) { return Value(Text.view()); }
};
