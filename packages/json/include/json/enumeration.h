// Enumerations declared as tables of texts, in declaration order.
//
//   enum class GameChannel { stable, beta, internal };
//   template <> inline constexpr auto json::enumeration<GameChannel> =
//       json::closed_enum<GameChannel>("GameChannel", {"stable", "beta", "internal"});
//
// A closed enumeration refuses an unknown text with the unknown-variant message; an open one
// reads it as its catch-all value. Both read a string, or an object whose one key is the text
// and whose value is null; both are written as the text.
#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <optional>
#include <string_view>
#include <type_traits>

#include "json/codec.h"

namespace json {

template <class E, std::size_t N>
struct Enumeration {
    std::string_view name;
    std::array<std::string_view, N> texts;
    std::optional<E> catch_all;  // open enumerations only
};

struct NotAnEnumeration {};

template <class E>
inline constexpr auto enumeration = NotAnEnumeration{};

template <class E>
concept DeclaredEnumeration = std::is_enum_v<E> &&
    !std::is_same_v<std::remove_cvref_t<decltype(enumeration<E>)>, NotAnEnumeration>;

template <class E, std::size_t N>
constexpr Enumeration<E, N> closed_enum(std::string_view name, const std::string_view (&texts)[N]) {
    Enumeration<E, N> e{name, {}, std::nullopt};
    for (std::size_t i = 0; i < N; ++i) {
        e.texts[i] = texts[i];
    }
    return e;
}

template <class E, std::size_t N>
constexpr Enumeration<E, N> open_enum(std::string_view name, const std::string_view (&texts)[N],
                                      E catch_all) {
    Enumeration<E, N> e = closed_enum<E, N>(name, texts);
    e.catch_all = catch_all;
    return e;
}

template <DeclaredEnumeration E>
constexpr std::string_view enum_text(E value) {
    return enumeration<E>.texts[static_cast<std::size_t>(value)];
}

// The value whose text equals `text` byte for byte; the catch-all, or the unknown-variant
// message, otherwise.
template <DeclaredEnumeration E>
std::expected<E, std::string> enum_variant(std::string_view text) {
    const auto& table = enumeration<E>;
    for (std::size_t i = 0; i < table.texts.size(); ++i) {
        if (table.texts[i] == text) {
            return static_cast<E>(i);
        }
    }
    if (table.catch_all) {
        return *table.catch_all;
    }
    return std::unexpected(message::unknown_variant(text, table.texts.data(), table.texts.size()));
}

template <DeclaredEnumeration E>
std::expected<E, Error> enum_from_text(std::string_view text) {
    auto v = enum_variant<E>(text);
    if (!v) {
        return std::unexpected(Error(std::move(v.error())));
    }
    return *v;
}

template <DeclaredEnumeration E>
struct Codec<E> {
    static bool lookup(Reader& r, const std::string& text, E& out) {
        auto v = enum_variant<E>(text);
        if (!v) {
            return r.fail_here(v.error());
        }
        out = *v;
        return true;
    }

    static bool read(Reader& r, E& out) {
        int c = r.skip_whitespace();
        if (c < 0) {
            return r.fail_peek(message::eof_value);
        }
        std::string text;
        if (c == '"') {
            r.eat();
            return r.parse_string(text) && lookup(r, text, out);
        }
        if (c != '{') {
            return r.fail_peek(message::expected_value);
        }
        // The one-key object form: {"text": null}.
        if (!r.enter()) {
            return false;
        }
        r.eat();
        c = r.skip_whitespace();
        if (c < 0) {
            return r.fail_peek(message::eof_object);
        }
        if (c == '}') {
            return r.fail_peek(message::expected_value);
        }
        if (c != '"') {
            return r.fail_peek(message::key_must_be_a_string);
        }
        r.eat();
        if (!r.parse_string(text) || !lookup(r, text, out) || !r.object_colon()) {
            return false;
        }
        c = r.skip_whitespace();
        if (c < 0) {
            return r.fail_peek(message::eof_value);
        }
        if (c != 'n') {
            return r.fail_invalid_type(message::unit);
        }
        r.eat();
        if (!r.parse_ident("ull")) {
            return false;
        }
        r.leave();
        c = r.skip_whitespace();
        if (c == '}') {
            r.eat();
            return true;
        }
        return r.fail_here(c < 0 ? message::eof_object : message::expected_value);
    }

    static bool read_value(const Value& v, E& out, ValueErrors& e) {
        if (v.is_string()) {
            auto found = enum_variant<E>(v.as_string());
            if (!found) {
                return e.fail(std::move(found.error()));
            }
            out = *found;
            return true;
        }
        if (!v.is_object()) {
            return e.fail(message::invalid_type(Found::of(v), message::string_or_map));
        }
        const Object& object = v.as_object();
        if (object.size() != 1) {
            return e.fail(message::invalid_value(Found::map(), message::map_with_a_single_key));
        }
        const Member& only = *object.begin();
        auto found = enum_variant<E>(only.name());
        if (!found) {
            return e.fail(std::move(found.error()));
        }
        if (!only.value.is_null()) {
            return e.fail(message::invalid_type(Found::of(only.value), message::unit));
        }
        out = *found;
        return true;
    }

    static void write(Writer& w, E v) { w.string(enum_text(v)); }
    static Value to_value(E v) { return Value(enum_text(v)); }
};

}  // namespace json
